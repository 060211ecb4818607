#pragma once
// The artwork quality check reached from the page: the preview arrives as RGBA bytes through a
// chunked upload of its own (begin, chunk, abort), and a finish runs the source preparation of the
// preview and then the measurements on a blocking worker. Advice only: nothing is changed.
//
// Each quality job is listed in FilledJobs under the page's job id with its own cancel flag. That
// id space is shared with every other command and chosen by the page: a finish removes a listing
// only while it still holds the job's own flag, while an abort ends whatever job is listed under
// the id. FilledJobs is always locked before QualityUploads.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/byte_buffer.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::size_t kMaxFilledJobsForQualityBegin = 4;

// The `request` of a quality begin, later the input of the check: every member required.
struct QualityRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    ByteBuffer rgba;  // empty at begin: the pixels come in chunks
    SharedJson options;              // the project options as the page holds them
    SharedJson config;               // the source colour settings, or null
};

std::expected<QualityRequest, std::string> read_quality_request(const nlohmann::json& v, RepeatCursor at = {});

// The preview size ("Quality check uses the existing preview, up to one million pixels."), then
// the contract ("Unsupported quality upload contract"); sweeps stale uploads, then lists the job
// and its upload unless four jobs are listed or the id is in use ("Native quality job limit or
// duplicate ID"). The buffer for all the pixels is reserved here.
std::expected<void, std::string> begin_quality_upload(FilledJobs& jobs, QualityUploads& uploads,
                                                      const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                      QualityRequest request, MonotonicInstant now);

// Appends one base64 piece at `offset` (the bytes received so far). A failure changes nothing.
std::expected<void, std::string> append_quality_chunk(FilledJobs& jobs, QualityUploads& uploads, std::uint64_t job_id,
                                                      std::uint64_t offset, std::string_view chunk,
                                                      MonotonicInstant now);

// Raises the flag of the job listed under the id, whichever command listed it, and unlists it;
// then drops the id's pending quality upload. An id neither registry knows changes nothing.
std::expected<void, std::string> abort_quality_upload(FilledJobs& jobs, QualityUploads& uploads, std::uint64_t job_id);

// A finished upload ready to be checked.
struct TakenQualityUpload {
    QualityRequest request;  // rgba holds exactly width x height x 4 bytes, in upload order
    CancelFlag cancel;
};

// The steps of a finish before the check: the upload leaves the registry ("Unknown quality
// upload"); an expired or incomplete one also unlists its job ("Quality upload expired; check
// again", "Incomplete quality upload"); a job no longer listed with its own flag answers "Native
// quality check cancelled".
std::expected<TakenQualityUpload, std::string> take_quality_upload(FilledJobs& jobs, QualityUploads& uploads,
                                                                   std::uint64_t job_id, MonotonicInstant now);

// The check of one preview: contract, size, pixels, physical and sensitivity settings, the
// preparation of the retained foreground, then the measurements and, with a stone list, the layout
// comparison. The QualityResult, or one sentence.
std::expected<nlohmann::json, std::string> run_quality_check70z(QualityRequest request, const CancelFlag& cancel);

// {schema 1, jobId, algorithm, nativeMS (null when not finite), result}.
nlohmann::json quality_finish_reply(std::uint64_t job_id, double native_ms, nlohmann::json result);

}  // namespace corv
