#pragma once
// The exact check and the file products of a mixed-size layout (stones of several named sizes,
// each with its own cutting hole): the frame and pair-clearance inspection, the effective size of
// every stone, the materials list and the cutting preview SVG. Every decision is made in integers:
// 64-bit units of 0.0001 mm when all centres have at most four decimals, big integers at a common
// decimal scale otherwise.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "spacing/radius_request.hpp"

namespace corv {

inline constexpr std::string_view kRadiusAlgorithm = "radius70a-v1";
inline constexpr std::size_t kMaxRadiusPoints = 100'000;
inline constexpr std::size_t kMaxRadiusLayers = 256;
inline constexpr std::uint64_t kMixedComparisonBudget = 10'000'000;
// The units path stops once this many violating pairs or outside stones are found.
inline constexpr std::size_t kMixedUnitsFindingLimit = 32;
inline constexpr std::size_t kMixedDecimalFindingBudget = 100'000;
// Smallest hole diameter (0.0001 mm) used for the cell size of the neighbour grid.
inline constexpr std::int64_t kMixedMinimumCellHoleUnits = 68'000;

// The operations "inspect" (the report of check_mixed_size_layout), "effective", "materials" and
// "svg" (a JSON string). Failures: "Unsupported mixed-size contract", "Native mixed-size validation
// cancelled", "Unknown mixed-size operation", and those of the operation.
std::expected<nlohmann::json, std::string> run_mixed_size_validation(const RadiusRequest& request,
                                                                     const CancelFlag& cancel);

// The request of an "inspect" of this contract for `points` under the frame `options` and the mixed
// `model`, with no colour layers, as read_radius_request reads it (its failure passes through). An
// empty `points` serves run_mixed_size_inspection, which reads the stones where they are held.
std::expected<RadiusRequest, std::string> read_mixed_inspect_request(const nlohmann::json& points,
                                                                     const nlohmann::json& options,
                                                                     const nlohmann::json& model);

// run_mixed_size_validation's "inspect" on stones held elsewhere: `points` stands for the request's
// own points, which are not read; the same report and failures ("Unknown mixed-size operation"
// for any other operation).
std::expected<nlohmann::json, std::string> run_mixed_size_inspection(const RadiusRequest& request,
                                                                     std::span<const nlohmann::json* const> points,
                                                                     const CancelFlag& cancel);

// Whether run_mixed_size_validation gives `b` the report it gave `a`: both are the operation
// "inspect" with the same contract, the same stones and model, options that agree on the frame
// members the check reads (width, height, gap) and layers on the same side of the layer limit.
// Stones shared by both requests are not compared element by element.
bool same_mixed_inspection(const RadiusRequest& a, const RadiusRequest& b);

// The report {"pass", "violations", "pairs", "outside", "comparisons", "count", "checked",
// "truncated"} (plus "coordinatePolicy" and "decimalPrecision" on the decimal path).
std::expected<nlohmann::json, std::string> check_mixed_size_layout(const RadiusRequest& request,
                                                                   const CancelFlag& cancel);

// The user's text of a report that does not pass: the first pair's distances, or the sentence on
// holes outside the frame.
std::string mixed_report_failure_text(const nlohmann::json& report);

// One {"size", "hole", "radius"} entry per stone, or the first size failure.
std::expected<nlohmann::json, std::string> collect_sized_stones(const nlohmann::json& stones,
                                                                const nlohmann::json& model);

// Copies of the stones that are objects with a valid layer index and whose layer does not hide them.
nlohmann::json collect_visible_stones(const nlohmann::json& stones, const nlohmann::json& layers);

// Rows {"color", "size", "holeMM", "quantity"} in order of first appearance, or the first failure
// ("Invalid mixed-size color layer" or a size sentence).
std::expected<nlohmann::json, std::string> build_mixed_materials(const nlohmann::json& stones,
                                                                 const nlohmann::json& layers,
                                                                 const nlohmann::json& model);

// The SVG text of the visible stones, grouped by materials row. Assumes the layout has passed the
// check. Fails with "No visible stones." or a reading sentence.
std::expected<std::string, std::string> build_cutting_preview(const RadiusRequest& request);

}  // namespace corv
