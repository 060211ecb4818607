/*
 * Carries a source upload from registration through its chunks to the moment it is taken out for
 * preparation. The three append functions share one path: with_listed_upload finds the upload by
 * job id and runs the given lambda on it, so they differ in the sentence for an unknown id and in
 * the append routine called. Registration has to come first, and once the upload is taken, further
 * chunks find nothing to append to.
 */
#include "jobs/source_uploads.hpp"

#include <utility>

namespace corv {
std::expected<void, std::string> register_source_upload(FilledJobs& jobs, SourceUploads& uploads,
                                                        const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                        PendingUpload upload, MonotonicInstant now) {
    // The upload is moved on, so a caller that moved it in has nothing left to retry with after a
    // refusal.
    return list_pending_upload(jobs, uploads, sweep, job_id, std::move(upload), now, kFilledJobLimit,
                               "Native upload job limit or duplicate ID");
}

std::expected<void, std::string> append_source_upload_chunk(FilledJobs& jobs, SourceUploads& uploads,
                                                            std::uint64_t job_id, std::uint64_t offset,
                                                            std::string_view chunk, MonotonicInstant now) {
    return with_listed_upload(jobs, uploads, job_id, {kUnknownSourceUpload, kPreparationCancelled},
                              [&](PendingUpload& upload) { return append_upload_chunk(upload, offset, chunk, now); });
}

std::expected<void, std::string> append_source_upload_preview_chunk(FilledJobs& jobs, SourceUploads& uploads,
                                                                    std::uint64_t job_id, std::uint64_t offset,
                                                                    std::string_view chunk, MonotonicInstant now) {
    // Works on the same SourceUploads entry as the plain chunks; an id without one gets the
    // preview sentence instead.
    return with_listed_upload(jobs, uploads, job_id, {kUnknownPreviewUpload, kPreparationCancelled},
                              [&](PendingUpload& upload) {
                                  return append_bounded_preview_chunk(upload, offset, chunk, now);
                              });
}

std::expected<void, std::string> append_source_upload_binary(FilledJobs& jobs, SourceUploads& uploads,
                                                             std::uint64_t job_id, std::uint64_t offset,
                                                             bool raw_body, std::span<const std::uint8_t> body,
                                                             MonotonicInstant now) {
    // Tested before the body's length, so a call using the wrong transport hears about the
    // transport even when its body is empty.
    if (!raw_body) {
        return std::unexpected(
            "Binary source transport requires a raw body; accepted base64 transport remains available");
    }
    // A body of exactly kMaxRawChunkBytes passes; one byte more, or none at all, is refused
    // without looking up the job.
    if (body.empty() || body.size() > kMaxRawChunkBytes) return std::unexpected("Invalid binary source body length");
    return with_listed_upload(jobs, uploads, job_id, {"Unknown native binary source upload", kPreparationCancelled},
                              [&](PendingUpload& upload) {
                                  return append_bounded_binary_chunk(upload, offset, body, now);
                              });
}

std::expected<TakenSourceUpload, std::string> take_listed_source_upload(FilledJobs& jobs, SourceUploads& uploads,
                                                                        std::uint64_t job_id,
                                                                        std::string_view unknown) {
    // The upload leaves its registry here, so a second take for the same id answers `unknown`, in
    // the words the caller chose.
    return take_listed_upload(jobs, uploads, job_id, unknown);
}

// Lists a job with no upload behind it, so chunks sent to this id are answered as unknown. Uploads
// list their ids in the same FilledJobs, so an id still held by one is refused here as a
// duplicate.
std::expected<CancelFlag, std::string> register_preparation_job(FilledJobs& jobs, std::uint64_t job_id) {
    return list_filled_job(jobs, job_id, "Native preparation job limit or duplicate job ID");
}

}  // namespace corv
