/*
 * Takes a pending upload out of its registry and then checks that it may still run as its job. The
 * first step hands the upload to the caller, who passes it by reference to the second. Each step
 * locks its own registry, and the upload registry's lock is released before the job check begins.
 */
#include "artwork/upload_taking.hpp"

#include <utility>

#include "common/failure.hpp"

namespace corv {

std::expected<PendingUpload, std::string> take_pending_upload(UploadRegistry& uploads, std::uint64_t job_id,
                                                              std::string_view unknown) {
    auto guard = uploads.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto pending = uploads.uploads.find(job_id);
    if (pending == uploads.uploads.end()) return fail(unknown);
    // Moved out first, since the erase destroys the element and leaves pending invalid.
    PendingUpload upload = std::move(pending->second);
    uploads.uploads.erase(pending);
    return upload;
}

std::expected<void, std::string> check_taken_upload(FilledJobs& jobs, std::uint64_t job_id, const PendingUpload& upload,
                                                    MonotonicInstant now, const TakenUploadTexts& texts) {
    const bool expired = upload_expired(upload, now);
    if (expired || upload.bytes.size() != upload.declared_total) {
        remove_job_if_current(jobs, job_id, upload.cancel);
        return fail(expired ? texts.expired : texts.incomplete);
    }
    auto guard = jobs.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto listed = jobs.jobs.find(job_id);
    if (listed == jobs.jobs.end() || listed->second != upload.cancel) return fail(texts.cancelled);
    return {};
}

}  // namespace corv
