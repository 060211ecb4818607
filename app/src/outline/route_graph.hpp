#pragma once
// The graph questions every route builder asks of its stones: which stones to link (a reach-limited
// spanning forest plus the short links no third stone sits between), whether a route's links form
// the graph its topology promises, how many pieces a link set leaves, and, on a ring's width
// profile, the sample on the far side of the stroke from a boundary point.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outline/ring.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"

namespace corv {

// A link between two stones of a route, as indices into its points.
using RouteLink = std::pair<std::size_t, std::size_t>;

struct LinkGraph {
    std::vector<RouteLink> links;  // each (i, j) with i < j, ascending
    std::string topology_type;
    std::size_t component_count = 0;
    std::size_t rejected_links = 0;  // links within reach refused by the shape (or beyond 2.4 pitch)
    bool connected = false;          // exactly one component
    bool links_verified = false;     // every link at most 2.4 pitch + 1e-6 long and inside the shape
};

// Links the stones inside the region (ring with holes) at pitch p: a spanning forest whose links
// reach at most 2.4 p, then every pair within 1.65 p with no third stone in its lune; a link must
// stay inside the shape at tolerance p. The topology is "empty", "small_feature_dot", "closed_loop",
// "open_medial_chain", "branched_medial_graph" or "disconnected_foreground_forest".
LinkGraph build_route_links(OutlineRunContext& ctx, std::span<const OutlinePoint> points, RingView ring,
                            RingsView holes, double p);

// True when the links form one connected graph of n points without self, out-of-range or repeated
// links, shaped as the topology type demands: a simple cycle for "closed_loop" and
// "closed_medial_ring", a simple path for "open_medial_chain", at least n - 1 links otherwise.
bool edges_are_valid(std::size_t n, std::span<const RouteLink> links, std::string_view topology_type);

// Connected components of n points under the links; links naming an index of n or more are ignored.
std::size_t count_graph_components(std::size_t n, std::span<const RouteLink> links);

struct OppositeSample {
    OutlinePoint point;
    double distance = 0;
};

// The width-profile samples of a ring: arc positions, points and outward unit normals (one each).
struct RingSamples {
    std::span<const double> arcs;
    std::span<const OutlinePoint> points;
    std::span<const OutlinePoint> normals;
};

// The nearest sample across the stroke from point P at arc position s on a ring of length L: its
// normal faces against P's sample normal, it lies closer than `max_distance`, farther along the ring
// than a neighbour on P's side could be, and the middle of P and it lies inside the ring (through
// `rows` when given). Nothing with fewer than 8 samples.
std::optional<OppositeSample> find_opposite_sample(double s, OutlinePoint P, double L, double max_distance,
                                                   RingView ring, const RingSamples& samples,
                                                   const RingRowIndex* rows = nullptr);

}  // namespace corv
