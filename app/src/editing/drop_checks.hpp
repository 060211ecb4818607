#pragma once
// Whether a set of dropped, moved or added stones may stand where the page put them, and the offer
// to put a rigidly moved group back on its generated positions. Every change must lie inside the
// design frame and clear of the context's stones and of the earlier changes of its set, under the
// exact clearance rule. A misplaced change is a false answer, never a failure.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "editing/drop_clearance.hpp"
#include "editing/drop_context.hpp"

namespace corv {

inline constexpr std::size_t kMaxDropChanges = 50'000;
inline constexpr double kMaxDropZoom = 1'000'000;
inline constexpr std::string_view kDropSelectionLimitText = "Native drop selection limit exceeded";
inline constexpr std::string_view kUnsupportedDropZoomText = "Unsupported drop zoom";

// True when every change is admissible (an empty list passes). `work`, when given, receives the
// call's work counts.
std::expected<bool, std::string> check_drop_selection(const OrdinaryDropContext& context,
                                                      std::span<const nlohmann::json> changes,
                                                      DropWorkCounter* work = nullptr);

// The snap radius: 8 screen pixels in mm, held between a quarter and a half of the stone diameter;
// a zoom below 0.15 counts as 0.15.
double drop_snap_radius(double diameter, double zoom);

// Copies with "x" and "y" set to copies of "homeX" and "homeY" (null where missing).
std::vector<nlohmann::json> place_changes_at_home(std::span<const nlohmann::json> changes);

// {kind "home", changes at home, offset {x, y} from the current centres, radius} when every change
// carries a generated home, the set moved by one common offset no longer than the snap radius and
// fits at home; null otherwise. Also called `restore_drop_home`.
std::expected<nlohmann::json, std::string> propose_drop_home(const OrdinaryDropContext& context,
                                                             std::span<const nlohmann::json> changes, double zoom);

// check_drop_selection over bare centres (non-finite values become null and fail).
std::expected<bool, std::string> check_drop_points(const OrdinaryDropContext& context,
                                                   std::span<const std::pair<double, double>> centres);

// check_drop_selection of copies displaced by (dx, dy), with no limit on the number of changes and
// a single change tested against the context only. The copies stand at their judged centres
// (judged_drop_change): a search's answer is kept there, so each moved stone is met by the later
// ones where it will be kept, not at the plain sum.
std::expected<bool, std::string> check_translated_drop(const OrdinaryDropContext& context,
                                                       std::span<const nlohmann::json> changes, double dx, double dy);

}  // namespace corv
