/*
 * Builds and checks the link graph of a route, and finds the point across a stroke from a boundary
 * point. Building and checking are separate steps: the builder supplies links with a topology
 * name, and the validity test holds a link set to what its name promises, whoever made it. The
 * functions share no state and work from their arguments.
 */
#include "outline/route_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <set>

#include "outline/route_link_graph.hpp"
#include "outline/segment_containment.hpp"
#include "outline/stone_kd_tree.hpp"

namespace corv {

// With zero or one stone there is no link to test, so the result counts as connected and verified
// without a shape.
LinkGraph few_route_links(std::size_t n) {
    LinkGraph out;
    out.topology_type = n == 0 ? "empty" : "small_feature_dot";
    out.component_count = n == 0 ? 0 : 1;
    out.connected = true;
    out.links_verified = true;
    return out;
}

LinkGraph build_route_links(OutlineRunContext& ctx, std::span<const OutlinePoint> points, RingView ring,
                            RingsView holes, double p) {
    if (points.size() < 2) return few_route_links(points.size());
    const OutlineShape shape = build_shape_index(ctx, ring, holes);
    return link_route_points(points, p, [&](std::size_t i, std::size_t j) {
        return segment_inside_shape(shape, points[i].x, points[i].y, points[j].x, points[j].y, p);
    });
}

bool edges_are_valid(std::size_t n, std::span<const RouteLink> links, std::string_view topology_type) {
    if (n <= 1) return links.empty();
    std::set<RouteLink> seen;
    std::vector<std::size_t> degree(n, 0);
    for (const RouteLink& l : links) {
        if (l.first == l.second || l.first >= n || l.second >= n) return false;
        // Ordering the pair makes (5, 2) a repeat of (2, 5).
        if (!seen.insert({std::min(l.first, l.second), std::max(l.first, l.second)}).second) return false;
        ++degree[l.first];
        ++degree[l.second];
    }
    if (!graph_is_connected(n, links)) return false;
    if (topology_type == "closed_loop" || topology_type == "closed_medial_ring") {
        // As the graph is known to be connected, degree 2 everywhere means one single cycle.
        return links.size() == n && std::all_of(degree.begin(), degree.end(), [](std::size_t d) { return d == 2; });
    }
    if (topology_type == "open_medial_chain") {
        const auto ends = std::count(degree.begin(), degree.end(), std::size_t{1});
        const bool branched = std::any_of(degree.begin(), degree.end(), [](std::size_t d) { return d >= 3; });
        // A connected graph with n - 1 links is a tree; two ends and no branch make it a path.
        return links.size() == n - 1 && ends == 2 && !branched;
    }
    return links.size() + 1 >= n;
}

// Starts a breadth-first search at each point no earlier search reached, so the number of searches
// is the number of components. Five points with links (0, 1) and (1, 2) give 3.
std::size_t count_graph_components(std::size_t n, std::span<const RouteLink> links) {
    if (n == 0) return 0;
    std::vector<std::vector<std::size_t>> adjacency(n);
    for (const RouteLink& l : links) {
        if (l.first >= n || l.second >= n) continue;
        adjacency[l.first].push_back(l.second);
        adjacency[l.second].push_back(l.first);
    }
    std::vector<std::uint8_t> reached(n, 0);
    std::deque<std::size_t> queue;
    std::size_t searches = 0;
    for (std::size_t start = 0; start < n; ++start) {
        if (reached[start]) continue;
        ++searches;
        reached[start] = 1;
        queue.push_back(start);
        while (!queue.empty()) {
            const std::size_t u = queue.front();
            queue.pop_front();
            for (const std::size_t v : adjacency[u]) {
                if (!reached[v]) {
                    reached[v] = 1;
                    queue.push_back(v);
                }
            }
        }
    }
    return searches;
}

std::optional<OppositeSample> find_opposite_sample(double s, OutlinePoint P, double L, double max_distance,
                                                   RingView ring, const RingSamples& samples,
                                                   const RingRowIndex* rows) {
    const std::size_t n = std::min({samples.arcs.size(), samples.points.size(), samples.normals.size()});
    if (n < 8) return std::nullopt;
    // The sample nearest P's arc position; a position that is not a number starts from sample 0.
    const double at = static_cast<double>(n) * s / L;
    std::size_t k = 0;
    if (std::isfinite(at)) {
        const double r = std::round(at);  // halves away from zero
        // fmod keeps the sign, so a negative result is lifted by n. With 100 samples, L = 50 and s
        // = 49.9, 99.8 rounds to 100 and wraps to sample 0.
        const double m = std::fmod(r, static_cast<double>(n));
        k = static_cast<std::size_t>(m < 0 ? m + static_cast<double>(n) : m) % n;
    }
    const OutlinePoint nk = samples.normals[k];
    std::optional<OppositeSample> best;
    // Also a ceiling: a sample 999 or more away is not taken, whatever max_distance is.
    double best_d = 999;
    for (std::size_t i = 0; i < n; ++i) {
        const OutlinePoint ni = samples.normals[i];
        // Keeps samples whose normal is turned about 110 degrees or more from P's.
        if (ni.x * nk.x + ni.y * nk.y > -0.35) continue;
        const OutlinePoint q = samples.points[i];
        const double d = point_distance(P, q);
        if (!(d < best_d) || !(d < max_distance)) continue;
        const double gap = std::fabs(samples.arcs[i] - s);
        const double arc_gap = std::min(gap, L - gap);
        // A sample 2 away must be at least 2.5 along the ring, measured the shorter way round.
        if (std::max(1.25 * d, 0.8) > arc_gap) continue;
        const double mx = (P.x + q.x) / 2;
        const double my = (P.y + q.y) / 2;
        // The two sides of a notch have opposed normals too, but the middle between them lies
        // outside the ring.
        const bool inside = rows ? point_in_ring_indexed(*rows, mx, my, ring, 0.01001) : ring_contains(ring, mx, my);
        if (!inside) continue;
        best = OppositeSample{q, d};
        best_d = d;
    }
    return best;
}

}  // namespace corv
