/*
 * Carries a bounds upload from its declaration through its chunks to the hand-over, using the
 * shared upload helpers with the wording of this feature. Begin lists a job and a pending upload
 * under one id, chunks fill the buffer, and take removes the upload and returns its request, bytes
 * and cancel flag. Abort can end it in between.
 */
#include "artwork/bounds_uploads.hpp"

#include <utility>

#include "artwork/upload_taking.hpp"
#include "common/base64.hpp"
#include "common/failure.hpp"

namespace corv {
namespace {

constexpr std::string_view kUnknown = "Unknown native bounds upload";
constexpr std::string_view kExpired = "Bounds upload expired; review again";

}  // namespace

std::expected<void, std::string> begin_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads,
                                                     const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                     const BoundsDeclaration& declaration, MonotonicInstant now) {
    auto pixels = check_bounds_request(declaration.request);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    if (!declaration.rgba.empty()) return fail("Bounds upload must begin without pixels");
    // The gate has capped the pixel count at 2,560,000, so four bytes per pixel come to at most
    // 10,240,000 and the product cannot overflow.
    PendingUpload upload = new_pending_upload(*pixels * 4, now, true);
    // Stored type-erased; take_bounds_upload must cast back to exactly BoundsRequest, so both
    // places change together.
    upload.declaration = declaration.request;

    return list_pending_upload(jobs, uploads, sweep, job_id, std::move(upload), now, kMaxFilledJobsForBoundsBegin,
                               "Native bounds job limit or duplicate ID");
}

std::expected<void, std::string> append_bounds_chunk(FilledJobs& jobs, BoundsUploads& uploads, std::uint64_t job_id,
                                                     std::uint64_t offset, std::string_view chunk,
                                                     MonotonicInstant now) {
    return with_listed_upload(jobs, uploads, job_id, {kUnknown, kBoundsAnalysisCancelled}, [&](PendingUpload& upload) {
        return append_upload_chunk(upload, offset, chunk, now,
                                   {kExpired, "Invalid bounds upload offset/chunk",
                                    "Bounds upload exceeds declared dimensions"});
    });
}

std::expected<void, std::string> abort_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads, std::uint64_t job_id) {
    auto aborted = abort_listed_upload(jobs, uploads, job_id);
    if (!aborted) return std::unexpected(std::move(aborted.error()));
    return {};
}

std::expected<TakenBoundsUpload, std::string> take_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads,
                                                                 std::uint64_t job_id, MonotonicInstant now) {
    // From here the upload is held by this call alone. A later failure return destroys its bytes,
    // so the client has to begin again rather than retry the finish.
    auto taken = take_pending_upload(uploads, job_id, kUnknown);
    if (!taken) return std::unexpected(std::move(taken.error()));
    PendingUpload& upload = *taken;
    if (auto checked = check_taken_upload(jobs, job_id, upload, now,
                                          {kExpired, "Incomplete bounds upload", kBoundsAnalysisCancelled});
        !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // The pointer form of any_cast gives null for another stored type instead of throwing, and
    // that case is answered like an unknown id.
    const auto* request = std::any_cast<BoundsRequest>(&upload.declaration);
    if (request == nullptr) return fail(kUnknown);
    return TakenBoundsUpload{*request, std::move(upload.bytes), std::move(upload.cancel)};
}

}  // namespace corv
