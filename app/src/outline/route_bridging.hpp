#pragma once
// Repair of a route whose stones fall apart into several groups once links that leave the shape are
// forbidden: while there are several groups, the largest is joined to the nearest other one by
// nudging one stone, then both nearest stones, then by laying one to three bridge stones between
// them; after at most 12 repairs the whole route is linked again and returned only when it forms a
// valid connected graph.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "outline/ring.hpp"
#include "outline/route_graph.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"

namespace corv {

struct BridgedRoute {
    std::vector<OutlinePoint> points;  // the input stones (some moved), then the bridge stones
    LinkGraph graph;
};

using BridgeFrame = OutlineRunFrame;

// Nothing when there is nothing to repair, no repair succeeds, the relinked graph is not valid, or the
// run is cancelled. `pinned` holds one flag per point (another length pins nothing); a pinned stone
// moves at most 0.34 pitch on its own.
std::optional<BridgedRoute> bridge_route_components(OutlineRunContext& ctx, std::span<const OutlinePoint> points,
                                                    std::span<const std::uint8_t> pinned, RingView ring,
                                                    RingsView holes, const OutlineShape& shape,
                                                    const BridgeFrame& frame, std::span<const OutlinePoint> placed);

}  // namespace corv
