#pragma once
// The linking of a route's stones, one rule for every route builder whichever test says that a link
// stays inside its figure: a spanning forest whose links reach at most 2.4 p, then every pair within
// 1.65 p with no third stone in its lune; the topology the links make, and whether every link is
// short enough and inside.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_set>
#include <vector>

#include "outline/ring.hpp"
#include "outline/route_graph.hpp"

namespace corv {

struct RouteLinkHash {
    std::size_t operator()(const RouteLink& l) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(l.first) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(l.second) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

// The graph of no stone ("empty") or of one ("small_feature_dot").
LinkGraph few_route_links(std::size_t n);

// The links of `points` at pitch p, where inside(i, j) says whether the link of points i and j stays
// inside the figure (asked only of links within reach). Fewer than two points: few_route_links.
template <class Inside>
LinkGraph link_route_points(std::span<const OutlinePoint> points, double p, Inside&& inside) {
    const std::size_t n = points.size();
    if (n < 2) return few_route_links(n);
    LinkGraph out;
    const double forest_reach = 2.4 * p;
    const double rejected_reach = 4 * p;

    // A spanning forest, Prim's way with a reach: a point joins the tree of the nearest taken point
    // whose link to it stays inside.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<double> best(n, INFINITY);
    std::vector<std::size_t> parent(n, kNone);
    std::vector<std::uint8_t> visited(n, 0);
    std::unordered_set<RouteLink, RouteLinkHash> linked;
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
                if (d <= forest_reach && inside(take, j)) {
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
            if (!inside(i, j)) {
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
        if (!(d <= forest_reach + 1e-6) || !inside(l.first, l.second)) {
            out.links_verified = false;
            break;
        }
    }
    out.links = std::move(links);
    return out;
}

}  // namespace corv
