#pragma once
// The route layout: one complete route candidate along a closed ring of a contour. Sharp corners are
// pinned, spikes get tip spines and twin forks, spans between pins get counts that keep equal spans
// equal, are filled and relaxed, then pruned, bridged and redistributed, stones are moved onto the
// middle of narrow bars, and the stones are assembled into the route's graph (relinked or bridged
// when a link leaves the contour). A ring without sharp convex corners takes the uniform smoothing
// route instead.

#include <optional>
#include <span>
#include <string_view>

#include "outline/ring.hpp"
#include "outline/route_layout_stages.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"

namespace corv {

struct RouteLayoutRequest {
    RingView route_ring;
    std::optional<RingView> shape_ring;  // the route ring when absent
    RingsView holes;
    RouteLayoutFrame frame;
    std::span<const OutlinePoint> placed;
    bool tips = false;         // tip spines and twin forks
    bool medial_bar = false;   // the medial bar pass, and no pruning
    std::string_view label;    // the result's source
};

std::optional<RouteRecord> build_route_layout(OutlineRunContext& ctx, const RouteLayoutRequest& request);

// The medial bar pass over the route of `st`: stones moved onto the middle of bars narrower than a
// pitch, the moved ones smoothed, and stones added in narrow stretches the route does not cover.
void medial_bar_pass(RouteLayoutState& st);

// The route's graph and record from the route stones and tip spines; nothing below 3 nodes.
std::optional<RouteRecord> assemble_route_graph(RouteLayoutState& st, std::string_view label);

}  // namespace corv
