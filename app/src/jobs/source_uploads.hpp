#pragma once
// The source upload protocol on its registries: declare an upload, append base64 chunks, large
// base64 chunks or raw bodies (an abort is abort_listed_upload's). The registries are `FilledJobs`
// (taken first) and `SourceUploads`.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {

// A chunk or a finish for an id with no source upload (or preview upload) listed; a preparation
// whose flag is raised.
inline constexpr std::string_view kUnknownSourceUpload = "Unknown native upload";
inline constexpr std::string_view kUnknownPreviewUpload = "Unknown native preview upload";
inline constexpr std::string_view kPreparationCancelled = "Native preparation cancelled";

// The locked part of native_source_upload_begin, after the declaration passed its contract:
// sweeps stale uploads, then lists the job and inserts the upload under `job_id` unless four jobs
// are listed already or the id is in use in either registry.
std::expected<void, std::string> register_source_upload(FilledJobs& jobs, SourceUploads& uploads,
                                                        const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                        PendingUpload upload, MonotonicInstant now);

std::expected<void, std::string> append_source_upload_chunk(FilledJobs& jobs, SourceUploads& uploads,
                                                            std::uint64_t job_id, std::uint64_t offset,
                                                            std::string_view chunk, MonotonicInstant now);

std::expected<void, std::string> append_source_upload_preview_chunk(FilledJobs& jobs, SourceUploads& uploads,
                                                                    std::uint64_t job_id, std::uint64_t offset,
                                                                    std::string_view chunk, MonotonicInstant now);

// A raw body at `offset` (the job and offset come from the call's headers); a call that is not a raw
// body is refused before any registry is locked.
std::expected<void, std::string> append_source_upload_binary(FilledJobs& jobs, SourceUploads& uploads,
                                                             std::uint64_t job_id, std::uint64_t offset,
                                                             bool raw_body, std::span<const std::uint8_t> body,
                                                             MonotonicInstant now);

using TakenSourceUpload = TakenUpload;  // cancel: the flag listed for the job in FilledJobs

// Under FilledJobs and then SourceUploads: the job's listed flag and its upload, which leaves the
// registry. A job that is not listed, or listed without a source upload (another kind of job under
// the same id, whose listing stays), answers `unknown`.
std::expected<TakenSourceUpload, std::string> take_listed_source_upload(FilledJobs& jobs, SourceUploads& uploads,
                                                                        std::uint64_t job_id,
                                                                        std::string_view unknown);

// Lists a fresh flag under `job_id` unless four jobs are listed already or the id is in use:
// "Native preparation job limit or duplicate job ID".
std::expected<CancelFlag, std::string> register_preparation_job(FilledJobs& jobs, std::uint64_t job_id);

}  // namespace corv
