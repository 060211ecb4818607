#include "outline/route_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <set>
#include <unordered_set>

#include "outline/segment_containment.hpp"
#include "outline/stone_kd_tree.hpp"

namespace corv {

namespace {

struct LinkHash {
    std::size_t operator()(const RouteLink& l) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(l.first) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(l.second) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

bool segment_link_inside(const OutlineShape& shape, OutlinePoint a, OutlinePoint b, double p) {
    return segment_inside_shape(shape, a.x, a.y, b.x, b.y, p);
}

}  // namespace

LinkGraph build_route_links(OutlineRunContext& ctx, std::span<const OutlinePoint> points, RingView ring,
                            RingsView holes, double p) {
    LinkGraph out;
    const std::size_t n = points.size();
    if (n == 0) {
        out.topology_type = "empty";
        out.connected = true;
        out.links_verified = true;
        return out;
    }
    if (n == 1) {
        out.topology_type = "small_feature_dot";
        out.component_count = 1;
        out.connected = true;
        out.links_verified = true;
        return out;
    }
    const OutlineShape shape = build_shape_index(ctx, ring, holes);
    const double forest_reach = 2.4 * p;
    const double rejected_reach = 4 * p;

    // A spanning forest, Prim's way with a reach: a point joins the tree of the nearest taken point
    // whose link to it stays inside the shape.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<double> best(n, INFINITY);
    std::vector<std::size_t> parent(n, kNone);
    std::vector<std::uint8_t> visited(n, 0);
    std::unordered_set<RouteLink, LinkHash> linked;
    std::vector<RouteLink> links;
    std::size_t remaining = n;
    std::size_t next_root = 0;
    while (remaining > 0) {
        while (visited[next_root]) ++next_root;
        best[next_root] = 0;
        for (;;) {
            std::size_t take = kNone;
            double take_d = INFINITY;
            for (std::size_t j = 0; j < n; ++j) {
                if (!visited[j] && best[j] < take_d) {
                    take = j;
                    take_d = best[j];
                }
            }
            if (take == kNone) break;
            visited[take] = 1;
            --remaining;
            if (parent[take] != kNone) {
                const RouteLink l{std::min(parent[take], take), std::max(parent[take], take)};
                linked.insert(l);
                links.push_back(l);
            }
            for (std::size_t j = 0; j < n; ++j) {
                if (visited[j]) continue;
                const double d = point_distance(points[take], points[j]);
                if (std::isnan(d)) continue;
                if (d <= forest_reach && segment_link_inside(shape, points[take], points[j], p)) {
                    if (d < best[j]) {
                        best[j] = d;
                        parent[j] = take;
                    }
                } else if (d <= rejected_reach) {
                    ++out.rejected_links;
                }
            }
        }
    }

    // Relative-neighbour links: short pairs whose lune holds no third stone.
    const double lune_reach = 1.65 * p;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (linked.contains({i, j})) continue;
            const double d = point_distance(points[i], points[j]);
            if (!(d <= lune_reach)) continue;  // NaN never links
            if (!segment_link_inside(shape, points[i], points[j], p)) {
                ++out.rejected_links;
                continue;
            }
            const double limit = d - 1e-6;
            bool blocked = false;
            for (std::size_t k = 0; k < n && !blocked; ++k) {
                if (k == i || k == j) continue;
                blocked = point_distance(points[i], points[k]) < limit && point_distance(points[j], points[k]) < limit;
            }
            if (blocked) continue;
            linked.insert({i, j});
            links.push_back({i, j});
        }
    }

    std::sort(links.begin(), links.end());
    out.component_count = count_graph_components(n, links);
    std::vector<std::size_t> degree(n, 0);
    for (const RouteLink& l : links) {
        ++degree[l.first];
        ++degree[l.second];
    }
    if (out.component_count == 1) {
        const bool all_two = std::all_of(degree.begin(), degree.end(), [](std::size_t d) { return d == 2; });
        const auto ends = std::count(degree.begin(), degree.end(), std::size_t{1});
        const bool branched = std::any_of(degree.begin(), degree.end(), [](std::size_t d) { return d >= 3; });
        if (links.size() == n && all_two) {
            out.topology_type = "closed_loop";
        } else if (links.size() == n - 1 && ends == 2 && !branched) {
            out.topology_type = "open_medial_chain";
        } else {
            out.topology_type = "branched_medial_graph";
        }
    } else {
        out.topology_type = "disconnected_foreground_forest";
    }
    out.connected = out.component_count == 1;
    out.links_verified = true;
    for (const RouteLink& l : links) {
        const double d = point_distance(points[l.first], points[l.second]);
        if (!(d <= forest_reach + 1e-6) || !segment_link_inside(shape, points[l.first], points[l.second], p)) {
            out.links_verified = false;
            break;
        }
    }
    out.links = std::move(links);
    return out;
}

bool edges_are_valid(std::size_t n, std::span<const RouteLink> links, std::string_view topology_type) {
    if (n <= 1) return links.empty();
    std::set<RouteLink> seen;
    std::vector<std::size_t> degree(n, 0);
    for (const RouteLink& l : links) {
        if (l.first == l.second || l.first >= n || l.second >= n) return false;
        if (!seen.insert({std::min(l.first, l.second), std::max(l.first, l.second)}).second) return false;
        ++degree[l.first];
        ++degree[l.second];
    }
    if (!graph_is_connected(n, links)) return false;
    if (topology_type == "closed_loop" || topology_type == "closed_medial_ring") {
        return links.size() == n && std::all_of(degree.begin(), degree.end(), [](std::size_t d) { return d == 2; });
    }
    if (topology_type == "open_medial_chain") {
        const auto ends = std::count(degree.begin(), degree.end(), std::size_t{1});
        const bool branched = std::any_of(degree.begin(), degree.end(), [](std::size_t d) { return d >= 3; });
        return links.size() == n - 1 && ends == 2 && !branched;
    }
    return links.size() + 1 >= n;
}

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
        const double m = std::fmod(r, static_cast<double>(n));
        k = static_cast<std::size_t>(m < 0 ? m + static_cast<double>(n) : m) % n;
    }
    const OutlinePoint nk = samples.normals[k];
    std::optional<OppositeSample> best;
    double best_d = 999;
    for (std::size_t i = 0; i < n; ++i) {
        const OutlinePoint ni = samples.normals[i];
        if (ni.x * nk.x + ni.y * nk.y > -0.35) continue;
        const OutlinePoint q = samples.points[i];
        const double d = point_distance(P, q);
        if (!(d < best_d) || !(d < max_distance)) continue;
        const double gap = std::fabs(samples.arcs[i] - s);
        const double arc_gap = std::min(gap, L - gap);
        if (std::max(1.25 * d, 0.8) > arc_gap) continue;
        const double mx = (P.x + q.x) / 2;
        const double my = (P.y + q.y) / 2;
        const bool inside = rows ? point_in_ring_indexed(*rows, mx, my, ring, 0.01001) : ring_contains(ring, mx, my);
        if (!inside) continue;
        best = OppositeSample{q, d};
        best_d = d;
    }
    return best;
}

}  // namespace corv
