#pragma once
// The bounds review upload: a small chunked upload of an imported raster's pixels (begin, chunk,
// abort) and the hand-over of a finished upload to the analysis. The registries are `FilledJobs`
// (taken first whenever both are held) and `BoundsUploads`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/bounds_analysis.hpp"
#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::size_t kMaxFilledJobsForBoundsBegin = 4;

// Checks the declaration, sweeps stale uploads of every registry, then lists the job and its
// upload unless four jobs are listed or the id is in use in either registry.
std::expected<void, std::string> begin_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads,
                                                     const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                     const BoundsDeclaration& declaration, MonotonicInstant now);

// Appends one base64 chunk at `offset` (the bytes received so far). A failure changes nothing.
std::expected<void, std::string> append_bounds_chunk(FilledJobs& jobs, BoundsUploads& uploads, std::uint64_t job_id,
                                                     std::uint64_t offset, std::string_view chunk,
                                                     MonotonicInstant now);

// Raises the flag listed under the id and drops the pending upload, with its listing, if there is
// one. While a finish runs the upload is already out of the registry: the flag is raised and the
// finish unlists its own job when it ends.
std::expected<void, std::string> abort_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads, std::uint64_t job_id);

struct TakenBoundsUpload {
    BoundsRequest request;
    ByteBuffer pixels;
    CancelFlag cancel;
};

// The steps of a finish before the analysis: the upload leaves the registry; an expired or
// incomplete one also unlists its job; a job no longer listed answers "Native bounds analysis
// cancelled".
std::expected<TakenBoundsUpload, std::string> take_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads,
                                                                 std::uint64_t job_id, MonotonicInstant now);


}  // namespace corv
