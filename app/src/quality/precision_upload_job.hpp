#pragma once
// The precision contract reached from the page: a request of up to 32,000,000 bytes of UTF-8 JSON
// arrives in base64 chunks under a job id, then runs on a blocking worker as one operation. The job
// is listed in FilledJobs (always locked first) and its upload in PrecisionUploads. It sits with the
// validation packet because "validationPacket" is one of the operations it runs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"
#include "outline/precision_request.hpp"

namespace corv {

inline constexpr std::uint64_t kMaxPrecisionUploadBytes = 32'000'000;
// Jobs of every kind listed in FilledJobs, at most, when a precision job is registered.
inline constexpr std::size_t kMaxJobsForPrecisionUpload = 4;

// "Unsupported precision upload length" (0 or above 32,000,000 bytes); sweeps stale uploads, then
// "Native precision job limit or duplicate ID" when 4 jobs are listed or the id is in use.
std::expected<void, std::string> begin_precision_upload(FilledJobs& jobs, PrecisionUploads& uploads,
                                                        const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                        std::uint64_t bytes, MonotonicInstant now);

// Appends one base64 chunk at `offset` (the bytes received so far). A refused chunk leaves the
// upload as it was, so the page may send the same offset again.
std::expected<void, std::string> append_precision_upload_chunk(FilledJobs& jobs, PrecisionUploads& uploads,
                                                               std::uint64_t job_id, std::uint64_t offset,
                                                               std::string_view chunk, MonotonicInstant now);

// Raises the job's flag (a running finish stops at its next work charge) and drops an unfinished
// upload; true when one was dropped.
std::expected<bool, std::string> abort_precision_upload(FilledJobs& jobs, PrecisionUploads& uploads,
                                                        std::uint64_t job_id);

// The upload leaves its registry; the job stays listed until its task ends.
std::expected<TakenUpload, std::string> take_precision_upload(FilledJobs& jobs, PrecisionUploads& uploads,
                                                              std::uint64_t job_id);

// The uploaded document {"operation", "request", "mirror"} (or [operation, request, mirror]);
// unknown keys refused, "mirror" false when absent. A failure is the reader's text with
// " at line L column C".
struct PrecisionUploadDocument {
    std::string operation;
    PrecisionRequest request;
    bool mirror = false;
};
std::expected<PrecisionUploadDocument, std::string> read_precision_upload_document(std::string_view text);

// The blocking work of a finish: expiry, completeness, the document, then the operation
// ("validationPacket", or "inspect", "finalize", "serialize", "canPlaceAt", "individualBounds"
// through the precision contract; any other name "Unsupported precision operation").
std::expected<nlohmann::json, std::string> run_precision_job_task(TakenUpload taken, MonotonicInstant now);

}  // namespace corv
