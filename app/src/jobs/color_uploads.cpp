#include "jobs/color_uploads.hpp"

#include <utility>
#include <vector>

#include "common/color_bytes.hpp"
#include "common/failure.hpp"

namespace corv {
namespace {

// A colour chunk is decoded with the colour field's own sentences, onto a buffer that grows as the
// chunks arrive.
std::expected<std::size_t, std::string> append_color_chunk(ByteBuffer& bytes, std::string_view chunk) {
    auto decoded = decode_color_base64(chunk);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    bytes.insert(bytes.end(), decoded->begin(), decoded->end());
    return decoded->size();
}

}  // namespace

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
    return with_listed_upload(jobs, uploads, job_id, {"Unknown native color upload", "Native colors cancelled"},
                              [&](PendingUpload& upload) {
                                  return append_upload_chunk(upload, offset, chunk, now,
                                                             {kUploadExpired,
                                                              "Invalid native color upload offset/chunk",
                                                              "Native color upload exceeds declared length"},
                                                             append_color_chunk);
                              });
}

std::expected<bool, std::string> abort_color_upload(FilledJobs& jobs, ColorUploads& uploads, std::uint64_t job_id) {
    return abort_listed_upload(jobs, uploads, job_id);
}

}  // namespace corv
