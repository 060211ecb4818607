#pragma once
// The open medial chain route of a thin stroke without holes: one open row of stones along the
// middle of the stroke instead of a ring along its outline. The stroke's two ends (its sharp caps,
// or the two farthest outline samples) split the outline into two comparable sides; the longer side
// is paired with the opposite one into a middle line, which is smoothed, spaced at the pitch and
// evened out, and kept only when its stones cover the outline.

#include <optional>
#include <span>

#include "outline/ring.hpp"
#include "outline/ring_profile.hpp"
#include "outline/route_layout_stages.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"

namespace corv {

std::optional<RouteRecord> build_open_medial_chain(OutlineRunContext& ctx, RingView ring,
                                                   std::span<const double> cumulative, double L,
                                                   const RingWidthProfile& profile, const RouteLayoutFrame& frame,
                                                   std::span<const OutlinePoint> placed);

}  // namespace corv
