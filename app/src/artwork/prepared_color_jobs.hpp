#pragma once
// The colour work of prepared sources: the original colours of a retained source (its pixels lent to
// the analysis under the registry lock) and the final colour policies on a layout attributed to the
// source's colours; and the small helpers the prepared road uses around its colour steps.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "color/color_policies.hpp"
#include "color/original_colors.hpp"
#include "filled/lattice_fill.hpp"

namespace corv {

inline constexpr std::chrono::seconds kPreparedFinalColorJobLimit{120};

// The blocking step of the prepared original colours: the reply of analyze_original_colors on the
// retained pixels, or a failure text. The request must carry no pixels and match the source's domain
// and the identity's colour profile.
std::expected<nlohmann::json, std::string> run_prepared_original_job(PreparedSourceRegistry& registry,
                                                                     std::uint64_t handle, const Identity& identity,
                                                                     OriginalColorRequest request);

// The blocking step of the prepared configured colours: the attributed value whose "result" is
// replaced by the final colour policies' output. `now` reads the clock the job's start was taken on.
std::expected<nlohmann::json, std::string> run_prepared_configured_job(PreparedSourceRegistry& registry,
                                                                       std::uint64_t handle, const Identity& identity,
                                                                       const nlohmann::json& result,
                                                                       const PreparedJobRecord& job,
                                                                       const MonotonicClock& now);

// The final colour policies in their configured mode over a prepared layout: the one request both
// prepared roads (the configured colour job and the prepared generation) make of them.
std::expected<nlohmann::json, std::string> apply_configured_color_policies(nlohmann::json layout,
                                                                           const std::string& math_profile,
                                                                           const nlohmann::json& physical,
                                                                           const nlohmann::json& settings,
                                                                           bool enabled57b, bool enabled60,
                                                                           CancelFlag cancel);

// The filled engine's result as the prepared road reports it: schema, jobId, kernel, points
// ({x, y}, null when not finite), candidateTests, relaxations, repairAdded, cleanup, nativeMs (null
// when not finite) and trace ({name, points}).
nlohmann::json serialize_prepared_layout_report(const FilledResult& result);

// Puts the two buffers back into the retained request, dropping what it held in their place.
void restore_color_request_buffers(ColorAnalysisRequest& request, ByteBuffer rgba,
                                   std::vector<std::uint8_t> mask);

// (B * 0.0722) + ((G * 0.7152) + (R * 0.2126)) of a validated "#rrggbb" text.
double source_hex_luma(std::string_view hex);
// The "color" member of each value, null for a value that is no object or has none.
std::vector<nlohmann::json> collect_color_members(const std::vector<nlohmann::json>& values);
// {"color": 0, "placementRole": "packed", "x", "y"} per value; x and y null when missing.
std::vector<nlohmann::json> encode_prepared_points_xy(const std::vector<nlohmann::json>& values);

}  // namespace corv
