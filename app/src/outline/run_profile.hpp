#pragma once
// The diagnostic lines an outline run writes at its end when profiling is switched on, and the
// tear-down that puts the previous route state and trial profile back into the run context.

#include <optional>
#include <string>

#include "outline/run_context.hpp"

namespace corv {

// "KV_REGION_PROFILE " and one JSON object without spaces: the 19 route counters,
// "p0c_gate_active", "p0c_max_child_holes", "small_span_pairs", "small_span_skipped",
// "small_medoid_hypot" (no line feed).
std::string region_profile_line(const RouteState& state);

// Puts `saved` back as the context's route state and drops the run's, writing its profile line
// first when the run's state counts its profile.
void dump_region_profile(OutlineRunContext& ctx, std::optional<RouteState> saved);

// Puts `saved` back as the context's trial profile, writing the run's line first when it counted.
void dump_grid_profile(OutlineRunContext& ctx, TrialGridProfile saved);

}  // namespace corv
