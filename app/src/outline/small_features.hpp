#pragma once
// Routes of one to three stones for contours too small or compact for a ring (dots, short dashes,
// small blobs): candidate centres are sampled inside the contour, the placeable ones kept, and the
// largest pattern the feature's size and spread allow is chosen: three interior stones, a pair, or a
// single stone at the deepest point. The v2.6.2 form works on the outer ring alone with a fixed
// lattice and its own sampled link test.

#include <span>

#include <nlohmann/json_fwd.hpp>

#include "outline/ring.hpp"
#include "outline/route_graph.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"

namespace corv {

using SmallFeatureFrame = OutlineRunFrame;

// The route result (through write_small_feature_result_v26) or JSON null.
nlohmann::json solve_small_feature_v26(OutlineRunContext& ctx, RingView outer, RingsView holes,
                                       const SmallFeatureFrame& frame, std::span<const OutlinePoint> placed);

// The v2.6.2 form: no holes, a 17 x 17 lattice, the three-stone route whatever its graph says.
nlohmann::json solve_small_feature_v262(OutlineRunContext& ctx, RingView outer, const SmallFeatureFrame& frame,
                                        std::span<const OutlinePoint> placed);

// The link builder's construction with segment_inside_ring_sampled against the outer ring.
LinkGraph build_route_links_v262(std::span<const OutlinePoint> points, RingView outer, double pitch);

// True when the points at 1/4, 1/2 and 3/4 from a to b each lie inside the ring (3 points or more)
// or within 0.55 pitch of it.
bool segment_inside_ring_sampled(OutlinePoint a, OutlinePoint b, RingView ring, double pitch);

// The same writer as write_route_result_v26.
nlohmann::json write_route_result_v262(const RouteRecord& record, double arc_length);

}  // namespace corv
