/*
 * Binds the shared listed-upload routines to colour uploads: begin and append pass kColorUpload,
 * which carries the limits, the refusal sentences and the chunk decoder. Bytes gather in the
 * pending upload's buffer through append_color_chunk, while abort needs none of those settings and
 * goes by the job id alone.
 */
#include "jobs/color_uploads.hpp"

#include <utility>
#include <vector>

#include "common/color_bytes.hpp"

namespace corv {
namespace {

// A colour chunk is decoded with the colour field's own sentences, onto a buffer that grows as the
// chunks arrive.
std::expected<std::size_t, std::string> append_color_chunk(ByteBuffer& bytes, std::string_view chunk) {
    // Each chunk carries its own padding, so it is decoded alone: "QQ==" then "Qg==" add one byte
    // each, giving "AB". Decoding finishes before the buffer is touched, so a refused chunk leaves
    // the earlier bytes as they were.
    auto decoded = decode_color_base64(chunk);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    bytes.insert(bytes.end(), decoded->begin(), decoded->end());
    // The count is of decoded bytes, not base64 characters: "QUJD" returns 3.
    return decoded->size();
}

// The declared length only grows the buffer as the chunks arrive.
const ListedUploadKind kColorUpload{
    .max_bytes = kMaxColorUploadBytes,
    .unsupported_length = "Unsupported native color upload length",
    .max_jobs = kMaxJobsForColorUpload,
    .refused = "Native color job limit or duplicate ID",
    .reserve_all = false,
    .listed = {kUnknownColorUpload, kColorsCancelled},
    .chunk = {kUploadExpired, "Invalid native color upload offset/chunk",
              "Native color upload exceeds declared length"},
    .decode = append_color_chunk,
};

}  // namespace

std::expected<void, std::string> begin_color_upload(FilledJobs& jobs, ColorUploads& uploads,
                                                    const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                    std::uint64_t bytes, MonotonicInstant now) {
    return begin_listed_upload(jobs, uploads, sweep, kColorUpload, job_id, bytes, now);
}

std::expected<void, std::string> append_color_upload_chunk(FilledJobs& jobs, ColorUploads& uploads,
                                                           std::uint64_t job_id, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now) {
    return append_listed_upload_chunk(jobs, uploads, kColorUpload, job_id, offset, chunk, now);
}

std::expected<bool, std::string> abort_color_upload(FilledJobs& jobs, ColorUploads& uploads, std::uint64_t job_id) {
    return abort_listed_upload(jobs, uploads, job_id);
}

}  // namespace corv
