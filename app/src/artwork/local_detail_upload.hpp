#pragma once
// Local detail repair reaches the host as a chunked upload: the request (the current layout, the
// area and the wanted local stones) with the size of the page's own preview of the whole design,
// then the preview's RGBA bytes in base64 chunks, then a finish that runs the repair engine, and an
// abort the page always sends last. The job is listed in FilledJobs (always locked first) under the
// upload's own cancel flag, and its upload waits in LocalDetailUploads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::string_view kLocalDetailAlgorithm = "local-detail-l02-v1";
inline constexpr std::uint64_t kMaxLocalDetailPixels = 1'000'000;
inline constexpr std::size_t kMaxLocalDetailPoints = 50'000;
inline constexpr std::size_t kMaxLocalDetailLayers = 8;
// Jobs of every kind listed in FilledJobs, at most, when a local detail job is registered.
inline constexpr std::size_t kMaxJobsForLocalDetail = 4;

// The layout a repair starts from: "struct State with 4 elements", all required, as an object or as
// the array [points, layers, model, options].
struct LocalDetailState {
    SharedJson points;   // array
    SharedJson layers;   // array
    SharedJson model;    // any value, null included
    SharedJson options;  // any value, null included
};

// The request of a begin, fourteen keys, every one but `previous` required.
struct LocalDetailRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    LocalDetailState state;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgba;  // must be empty: the pixels come in chunks
    std::array<double, 4> region{};  // x, y, w, h in millimetres of the design frame
    double scale = 1;
    double offset_x = 0;
    double offset_y = 0;
    std::string size;
    std::string id_prefix;
    bool require_smaller = false;
    SharedJson previous;  // the saved recipe; null when absent or null
};

std::expected<LocalDetailState, std::string> read_local_detail_state(const nlohmann::json& v, RepeatCursor at = {});
std::expected<LocalDetailRequest, std::string> read_local_detail_request(const nlohmann::json& v,
                                                                         RepeatCursor at = {});

// The preview size and the contract, then the stale-upload sweep, the job limit and the listing:
// "Local detail uses the existing preview, up to one million pixels.", "Unsupported local detail
// upload contract", "Native local detail job limit or duplicate ID".
std::expected<void, std::string> begin_local_detail_upload(FilledJobs& jobs, LocalDetailUploads& uploads,
                                                           const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                           LocalDetailRequest request, MonotonicInstant now);

// Appends one base64 chunk at `offset` (the bytes received so far). A refused chunk leaves the
// upload as it was.
std::expected<void, std::string> append_local_detail_chunk(FilledJobs& jobs, LocalDetailUploads& uploads,
                                                           std::uint64_t job_id, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now);

// A complete upload taken out of its registry with the job's own flag. An expired or incomplete
// upload also unlists its job (while the listing is still its own), so a page that never aborts
// holds no job slot; a job whose listing is gone or belongs to a newer job is cancelled.
std::expected<TakenUpload, std::string> take_local_detail_upload(FilledJobs& jobs, LocalDetailUploads& uploads,
                                                                 std::uint64_t job_id, MonotonicInstant now);

// Raises and unlists whatever job is listed under the id (the page's only way to stop a running
// finish), then drops the pending upload. An unknown id is no error.
std::expected<void, std::string> abort_local_detail_upload(FilledJobs& jobs, LocalDetailUploads& uploads,
                                                           std::uint64_t job_id);

}  // namespace corv
