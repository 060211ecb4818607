/*
 * Lays a stone route along a closed loop pulled from the outer ring halfway towards nearby hole
 * edges. The ring is sampled evenly, samples with a close hole edge move to the midpoint, the loop
 * is smoothed and passed to the route layout, and the links between the resulting stones are
 * settled last. The result is empty when the ring or the loop is too short, when too few samples
 * find a hole edge, or when the layout yields no route.
 */
#include "outline/closed_medial_ring.hpp"

#include <cmath>

#include "outline/nearest_boundary.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/route_layout.hpp"
#include "outline/segment_containment.hpp"
#include "outline/stone_kd_tree.hpp"

namespace corv {

namespace {

// One sample per 0.85 of length, held within 32 to 360: a length of 100 gives 118, one of 10 gives
// 32. The negated test also sends a NaN to 32, before the cast could meet it.
std::size_t loop_sample_count(double L) {
    const double r = std::round(L / 0.85);
    if (!(r >= 32)) return 32;
    if (r >= 360) return 360;
    return static_cast<std::size_t>(r);
}

// Indexes the points unchecked; both callers compare the link's ends with the point count first.
bool route_link_inside(const RouteLink& l, std::span<const OutlinePoint> points, const OutlineShape& shape, double p) {
    const OutlinePoint a = points[l.first];
    const OutlinePoint b = points[l.second];
    return segment_inside_shape(shape, a.x, a.y, b.x, b.y, p);
}

std::string medial_topology(std::string t) { return t == "closed_loop" ? "closed_medial_ring" : t; }

}  // namespace

// The modulo closes the loop: (0, 3, 3) gives 0-1, 1-2 and 2-0. An n of 0 is allowed only with an
// empty range, as for a route without points.
std::vector<RouteLink> ring_edge_pairs(std::size_t start, std::size_t end, std::size_t n) {
    std::vector<RouteLink> out;
    for (std::size_t i = start; i < end; ++i) out.push_back({i, (i + 1) % n});
    return out;
}

// An empty link list passes, so a caller that needs links has to test for them itself.
bool check_medial_link_inside(std::span<const RouteLink> links, std::span<const OutlinePoint> points,
                              const OutlineShape& shape, double p) {
    for (const RouteLink& l : links) {
        if (l.first >= points.size() || l.second >= points.size()) return false;
        if (!route_link_inside(l, points, shape, p)) return false;
    }
    return true;
}

bool check_medial_chord_inside(std::span<const RouteLink> links, std::size_t n, std::span<const OutlinePoint> points,
                               const OutlineShape& shape, double p) {
    for (const RouteLink& l : links) {
        if (l.first >= n || l.second >= n || l.first >= points.size() || l.second >= points.size()) return false;
        if (!route_link_inside(l, points, shape, p)) return false;
    }
    return true;
}

std::optional<RouteRecord> solve_closed_medial_ring(OutlineRunContext& ctx, RingView ring, RingsView holes,
                                                    const RouteLayoutFrame& frame, std::span<const OutlinePoint> placed) {
    const double p = frame.pitch;
    const OutlineShape contour = build_shape_index(ctx, ring, holes);
    // With an empty outer ring the nearest-boundary search can meet hole edges only, not the
    // outline on which the samples themselves lie.
    const OutlineShape holes_only = build_shape_index(ctx, RingView{}, holes);
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double L = ring.empty() ? 0.0 : cumulative.back();
    // Negated so that a NaN length or pitch ends here too.
    if (!(2.4 * p <= L)) return std::nullopt;

    // The loop halfway to the nearest hole edge, where one lies within 1.15 p.
    const std::size_t n = loop_sample_count(L);
    const double reach = 1.15 * p;
    std::vector<OutlinePoint> loop;
    loop.reserve(n);
    std::size_t partners = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // i stays below n, so s stops short of L and the start point is not sampled twice.
        const double s = static_cast<double>(i) * L / static_cast<double>(n);
        const OutlinePoint P = point_at_ring_length(ring, cumulative, s);
        OutlinePoint use = P;
        const auto q = nearest_boundary_point_within(ctx, holes_only, P.x, P.y, reach);
        if (q && q->distance < reach) {
            ++partners;
            const OutlinePoint M{(P.x + q->point.x) / 2, (P.y + q->point.y) / 2};
            // A midpoint outside the stroke leaves the sample on the outline, though it has
            // already counted as a partner.
            if (point_in_shape(contour, M.x, M.y).in_region()) use = M;
        }
        loop.push_back(use);
    }
    // Of 100 samples, 55 with a partner go on and 54 do not.
    if (static_cast<double>(partners) / static_cast<double>(n) < 0.55) return std::nullopt;
    for (int pass = 0; pass < 4; ++pass) {
        // Each pass reads a copy, so a point is averaged with its neighbours' old positions and
        // the result does not depend on where the walk starts.
        const std::vector<OutlinePoint> prev = loop;
        for (std::size_t j = 0; j < n; ++j) {
            const OutlinePoint a = prev[(j + n - 1) % n];
            const OutlinePoint b = prev[(j + 1) % n];
            const OutlinePoint c{0.25 * a.x + 0.5 * prev[j].x + 0.25 * b.x, 0.25 * a.y + 0.5 * prev[j].y + 0.25 * b.y};
            // A point whose average would leave the region keeps its place for this pass.
            if (point_in_shape(contour, c.x, c.y).in_region()) loop[j] = c;
        }
    }
    const std::vector<double> loop_cum = cumulative_ring_lengths(loop);
    // Moving inwards and averaging can shorten the loop, so the length rule is tested again on the
    // loop itself.
    if (!(2.4 * p <= loop_cum.back())) return std::nullopt;

    std::optional<RouteRecord> R = build_route_layout(ctx, {.route_ring = loop,
                                                            .shape_ring = ring,
                                                            .holes = holes,
                                                            .frame = frame,
                                                            .placed = placed,
                                                            .label = "p2_v26_closed_medial_ring"});
    if (!R) return std::nullopt;

    // The route's links: the first rule that holds.
    const std::size_t count = R->points.size();
    const std::vector<RouteLink> closing = ring_edge_pairs(0, count, count);
    if (count > 2 && check_medial_link_inside(closing, R->points, contour, p) &&
        edges_are_valid(count, closing, "closed_medial_ring")) {
        R->edges = closing;
        R->topologyType = "closed_medial_ring";
    } else if (!R->edges.empty() && edges_are_valid(count, R->edges, R->topologyType) &&
               graph_is_connected(count, R->edges) && check_medial_chord_inside(R->edges, count, R->points, contour, p)) {
        R->topologyType = medial_topology(R->topologyType);
    } else if (const LinkGraph g = build_route_links(ctx, R->points, ring, holes, p);
               g.connected && g.links_verified && edges_are_valid(count, g.links, g.topology_type)) {
        R->edges = g.links;
        R->topologyType = medial_topology(g.topology_type);
    } else {
        R->edges = closing;
        R->topologyType = "closed_medial_ring";
    }
    // Indexing a JSON value that is neither null nor an object by key throws, so such a meta is
    // replaced first.
    if (!R->meta.is_object()) R->meta = nlohmann::json::object();
    R->meta["selectedRoute"] = "closed_medial_ring";
    R->meta["medialActivated"] = true;
    return R;
}

}  // namespace corv
