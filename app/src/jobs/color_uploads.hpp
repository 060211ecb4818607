#pragma once
// The pending colour uploads: a colour job's request document declared with its length, received in
// base64 chunks of at most 65,536 bytes each (every chunk padded on its own), and dropped by abort.
// Every upload is also listed in FilledJobs under its id with its own cancel flag; FilledJobs is
// always locked first, then ColorUploads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::uint64_t kMaxColorUploadBytes = 32'000'000;
// A chunk or a finish for an id with no colour upload listed; a colour job whose flag is raised.
inline constexpr std::string_view kUnknownColorUpload = "Unknown native color upload";
inline constexpr std::string_view kColorsCancelled = "Native colors cancelled";
// A colour upload begins only while FilledJobs lists at most three jobs of any kind.
inline constexpr std::size_t kMaxJobsForColorUpload = 4;

std::expected<void, std::string> begin_color_upload(FilledJobs& jobs, ColorUploads& uploads,
                                                    const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                    std::uint64_t bytes, MonotonicInstant now);

std::expected<void, std::string> append_color_upload_chunk(FilledJobs& jobs, ColorUploads& uploads,
                                                           std::uint64_t job_id, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now);

// Raises the job's flag; true when a pending upload was removed (its listing goes too while it still
// holds the upload's own flag).
std::expected<bool, std::string> abort_color_upload(FilledJobs& jobs, ColorUploads& uploads, std::uint64_t job_id);

}  // namespace corv
