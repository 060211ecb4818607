#pragma once
// Even Spacing: whether a short, nearly straight run of selected stones qualifies, and the plan that
// puts the free stones between every two fixed ones at equal steps on the 0.0001 mm grid. The plan
// only proposes positions; the editor's proposal and exact checks, or the owned stones job, apply
// them. One planner serves the page's command and the owned stones job's "even" intent.
//
// The request is also called "EvenRequest" by the command and the owned stones job; the page's
// bridge script that builds it is native-even70z.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "editing/drop_records.hpp"

namespace corv {

inline constexpr std::string_view kEvenAlgorithm = "repair70s-even70w-v1";
inline constexpr std::size_t kMinEvenStones = 3;
inline constexpr std::size_t kMaxEvenStones = 32;
inline constexpr double kMaxEvenCoordinateMM = 1200.0;
inline constexpr double kMaxEvenRadiusMM = 7.0;
// A stone counts as on the stroke within this share of its own radius from the stroke line.
inline constexpr double kEvenStraightness = 0.25;

// "struct EvenRequest with 4 elements": an object with exactly these keys or an array of the four
// values in this order.
struct EvenRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string operation;  // "eligible" or "plan"
    std::vector<EditPoint> points;
};
std::expected<EvenRequest, std::string> read_even_request(const nlohmann::json& v, RepeatCursor at = {});

// "eligible": the JSON boolean; "plan": {"changes": [{"i", "x", "y"}, ...]} in stroke order. The
// flag is only read, at the start and before each run between two fixed stones.
std::expected<nlohmann::json, std::string> plan_even_spacing(const EvenRequest& request, const CancelFlag& cancel);

// True when some point breaks the point rules: a repeated `i`, a coordinate or radius that is not
// finite, a radius outside (0, 7] or a coordinate beyond 1200 mm.
bool check_even_points(std::span<const EditPoint> points);

// The eligibility form: every point within tolerance of the line through points a and b, whose
// distance is `distance` (> 0).
bool stroke_is_straight(std::span<const EditPoint> points, std::size_t a, std::size_t b, double distance);

// The plan form: some point, in stroke order, lies farther than tolerance from the line through
// `base` along the unit direction (ux, uy).
bool stroke_deviates(std::span<const EditPoint* const> ordered, const EditPoint& base, double ux, double uy);

}  // namespace corv
