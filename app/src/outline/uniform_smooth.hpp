#pragma once
// The uniform smoothing route of a closed ring: one ring of stones at one even arc spacing, started
// at the part of the ring farthest from its centre, the best of 24 start phases kept for the largest
// stone count whose stones all fit, then relaxed so that the straight gaps between neighbours even
// out.

#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "outline/ring.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"

namespace corv {

using UniformSmoothFrame = OutlineRunFrame;

// The stones of the route in ring order (on the 0.0001 mm grid), or nothing when no count from
// max(3, floor(L / pitch)) down to 3 has a phase whose stones all fit before the spacing passes
// 1.38 pitch.
std::optional<std::vector<OutlinePoint>> uniform_smooth_stones(OutlineRunContext& ctx, RingView ring,
                                                               std::span<const double> cumulative, double length,
                                                               const UniformSmoothFrame& frame,
                                                               std::span<const OutlinePoint> placed);

// The route of those stones: closed ring links, topology "closed_loop", `label` as source, meta
// {"medialActivated": false, "pinnedTips": 0, "selectedRoute": "uniform_smooth_24", "twinForks": 0}.
std::optional<RouteRecord> solve_uniform_smooth(OutlineRunContext& ctx, RingView ring, std::span<const double> cumulative,
                                                double length, const UniformSmoothFrame& frame,
                                                std::span<const OutlinePoint> placed, std::string_view label);

// The score of one phase: the spread of its gaps plus 0.02 for every unit by which the nearest
// placed stone (distance `nearest`) comes closer than 1.25 pitch.
double uniform_phase_score(std::span<const OutlinePoint> stones, double nearest, double pitch);

}  // namespace corv
