#include "jobs/color_uploads.hpp"

#include <utility>
#include <vector>

#include "common/color_bytes.hpp"
#include "common/failure.hpp"

namespace corv {

std::expected<void, std::string> begin_color_upload(FilledJobs& jobs, ColorUploads& uploads,
                                                    const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                    std::uint64_t bytes, MonotonicInstant now) {
    if (bytes == 0 || bytes > kMaxColorUploadBytes) return fail("Unsupported native color upload length");
    return list_pending_upload(jobs, uploads, sweep, job_id, new_pending_upload(bytes, now, false), now,
                               kMaxJobsForColorUpload,
                               "Native color job limit or duplicate ID");
}

std::expected<void, std::string> append_color_upload_chunk(FilledJobs& jobs, ColorUploads& uploads,
                                                           std::uint64_t job_id, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now) {
    return with_listed_upload(
        jobs, uploads, job_id, {"Unknown native color upload", "Native colors cancelled"},
        [&](PendingUpload& upload) -> std::expected<void, std::string> {
            if (upload_expired(upload, now)) return fail("Native upload expired; prepare again");
            if (chunk.size() > kMaxBase64ChunkChars || offset != upload.bytes.size())
                return fail("Invalid native color upload offset/chunk");
            auto decoded = decode_color_base64(chunk);
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            const std::size_t length = decoded->size();
            if (length == 0 || length > kMaxBase64ChunkBytes || offset + length > upload.declared_total)
                return fail("Native color upload exceeds declared length");
            upload.bytes.insert(upload.bytes.end(), decoded->begin(), decoded->end());
            upload.last_activity = now;
            return {};
        });
}

std::expected<bool, std::string> abort_color_upload(FilledJobs& jobs, ColorUploads& uploads, std::uint64_t job_id) {
    return abort_listed_upload(jobs, uploads, job_id);
}

}  // namespace corv
