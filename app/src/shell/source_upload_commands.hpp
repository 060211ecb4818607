#pragma once
// The source upload commands: declare an upload, append base64 chunks, large base64 chunks or raw
// bodies, and abort. The registries are `FilledJobs` (taken first) and `SourceUploads`.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/command_table.hpp"
#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::size_t kMaxFilledJobsForUploadBegin = 4;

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

// Headers x-qms-source-job and x-qms-source-offset, then the body.
std::expected<void, std::string> append_source_upload_binary(FilledJobs& jobs, SourceUploads& uploads,
                                                             const CommandHeaders& headers, bool raw_body,
                                                             std::span<const std::uint8_t> body,
                                                             MonotonicInstant now);

// True when a pending upload was removed. The job's flag is raised whenever it is listed.
std::expected<bool, std::string> abort_source_upload(FilledJobs& jobs, SourceUploads& uploads, std::uint64_t job_id);

// The sweep set of the five upload registries swept at every upload begin, from the managed states.
StaleUploadSweepSet stale_upload_sweep_set(const StateRegistry& states);

// Rows: native_source_upload_begin, native_source_upload_chunk, native_source_upload_binary,
// native_source_upload_abort and native_source_upload_preview_chunk. A begin keeps the declared
// SourcePreparationRequest whole as the upload's declaration.
std::expected<void, std::string> register_source_upload_commands(CommandTable& table);

}  // namespace corv
