#pragma once
// The hand-over of a finished pixel upload to its job, shared by the bounds review, the quality
// check and the local detail: the upload leaves its registry first, and only then is it checked,
// so that an abort meanwhile finds no upload and raises the job's flag, which the last check reads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {

// Under the registry's lock alone: the job's pending upload, which leaves the registry; `unknown`
// when there is none.
std::expected<PendingUpload, std::string> take_pending_upload(UploadRegistry& uploads, std::uint64_t job_id,
                                                              std::string_view unknown);

// The sentences of one upload kind when its taken upload cannot run.
struct TakenUploadTexts {
    std::string_view expired;
    std::string_view incomplete;
    std::string_view cancelled;
};

// An expired upload (checked first) or one short of its declared length unlists its job while the
// listing holds the upload's own flag; then the job must still be listed with that flag (not
// aborted, swept or begun again under the same id).
std::expected<void, std::string> check_taken_upload(FilledJobs& jobs, std::uint64_t job_id, const PendingUpload& upload,
                                                    MonotonicInstant now, const TakenUploadTexts& texts);

}  // namespace corv
