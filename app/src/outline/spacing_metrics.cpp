/*
 * Pools link lengths over the rings of two or more points and reduces them to one JSON object of
 * counts, flags and ratios. Each such ring feeds two separate lists: the links of a minimum
 * spanning tree, which depend on point positions alone, and the edges of the route graph read from
 * that ring's diagnostics. Connectivity, validity, long edges and step jumps are gathered ring by
 * ring, while medians, maximum and spread are taken once at the end. The lists must be sorted
 * before a median or the largest link is read.
 */
#include "outline/spacing_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "outline/route_graph.hpp"
#include "outline/route_result.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Euclidean length without intermediate overflow; NaN when a difference is NaN.
double hypot_link_length(OutlinePoint a, OutlinePoint b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    // The test comes first because std::hypot returns infinity for an infinite and a NaN argument,
    // which would hide the NaN.
    if (std::isnan(dx) || std::isnan(dy)) return NAN;
    return std::hypot(dx, dy);
}

// Ascending, NaN last (their place changes no member).
void sort_lengths(std::vector<double>& v) {
    // A plain less-than is no strict weak ordering once NaN is present, and std::sort needs one.
    std::sort(v.begin(), v.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
}

// Prim's spanning tree over the ring's points, appending every link but the first pick's.
void spanning_links(std::span<const OutlinePoint> pts, std::vector<double>& links) {
    // Needs at least one point, since dist[0] is written unconditionally; the caller skips rings
    // below two.
    const std::size_t n = pts.size();
    std::vector<double> dist(n, INFINITY);
    std::vector<char> visited(n, 0);
    dist[0] = 0;
    for (std::size_t round = 0; round < n; ++round) {
        std::size_t best = n;
        double best_d = INFINITY;
        for (std::size_t i = 0; i < n; ++i) {
            if (visited[i] || !std::isfinite(dist[i])) continue;
            if (best == n || dist[i] < best_d) {
                best = i;
                best_d = dist[i];
            }
        }
        // Points left over have no finite distance to the tree, for instance because of a NaN
        // coordinate, so they add no link.
        if (best == n) break;
        visited[best] = 1;
        // Round 0 takes the start point at distance 0, which is no link. Points (0,0), (3,0),
        // (3,4) append 3 and 4.
        if (round > 0) links.push_back(best_d);
        for (std::size_t i = 0; i < n; ++i) {
            if (visited[i]) continue;
            const double dx = pts[i].x - pts[best].x;
            const double dy = pts[i].y - pts[best].y;
            if (std::isnan(dx) || std::isnan(dy)) continue;
            const double d = std::hypot(dx, dy);
            if (d < dist[i]) dist[i] = d;
        }
    }
}

}  // namespace

json outline_spacing_metrics(std::span<const std::vector<OutlinePoint>> rings, std::span<const json> diagnostics,
                             double pitch) {
    std::vector<double> links;
    std::vector<double> edges;
    std::uint64_t long_edges = 0;
    std::uint64_t disconnected = 0;
    double max_jump = 0;
    bool all_connected = true;
    bool all_valid = true;
    const json empty = json::object();

    for (std::size_t r = 0; r < rings.size(); ++r) {
        const std::vector<OutlinePoint>& pts = rings[r];
        const std::size_t n = pts.size();
        if (n < 2) continue;
        const json& diag = r < diagnostics.size() ? diagnostics[r] : empty;
        std::string topology = "closed_loop";
        if (diag.is_object()) {
            const auto it = diag.find("topologyType");
            if (it != diag.end() && it->is_string()) topology = it->get<std::string>();
        }
        const std::vector<RouteLink> graph = route_graph_edges(diag, n);
        if (count_graph_components(n, graph) != 1) {
            all_connected = false;
            ++disconnected;
        }
        if (!edges_are_valid(n, graph, topology)) all_valid = false;

        spanning_links(pts, links);

        std::vector<std::vector<double>> incident(n);
        for (const auto& [a, b] : graph) {
            const double l = hypot_link_length(pts[a], pts[b]);
            edges.push_back(l);
            // Strictly greater: at pitch 3 an edge of 7.5 is not counted. A NaN length compares
            // false and is not counted either.
            if (l > 2.5 * pitch) ++long_edges;
            incident[a].push_back(l);
            incident[b].push_back(l);
        }
        for (const std::vector<double>& ls : incident) {
            // A step jump compares the two edges meeting at a stone, so chain ends and branch
            // points are left out.
            if (ls.size() != 2) continue;
            const double l1 = ls[0];
            const double l2 = ls[1];
            // Dividing by the shorter edge makes the jump independent of edge order: 2 and 3 give
            // 0.5 either way.
            const double m = (std::isnan(l2) || l1 < l2) ? l1 : l2;
            // Keeps coincident stones from causing a division by zero.
            if (m > 1e-9) {
                const double jump = std::fabs(l1 - l2) / m;
                if (jump > max_jump) max_jump = jump;
            }
        }
    }

    // Keeps the ratios below from dividing by a zero or negative pitch; the reported minPitch and
    // the long-edge limit use the raw value.
    const double pitch_floor = std::max(pitch, 1e-6);
    json out = json::object();
    out["allRingsConnected"] = all_connected;
    out["allTopologyInvariantsOk"] = all_valid;
    out["disconnectedRingsCount"] = disconnected;
    out["longEdgeOver2_5xCount"] = long_edges;
    out["maxStepJump"] = finite_or_null(round_product_to_4_decimals(max_jump));
    out["minPitch"] = finite_or_null(round_product_to_4_decimals(pitch));

    sort_lengths(links);
    if (links.empty()) {
        out["mstMaxLinkMm"] = nullptr;
        out["mstMaxRatioToMinPitch"] = nullptr;
        out["mstMedianLinkMm"] = nullptr;
        out["mstMedianRatioToMinPitch"] = nullptr;
    } else {
        // For an even count this is the upper of the two middle values: four links give index 2.
        const double median = links[links.size() / 2];
        const double largest = links.back();
        out["mstMaxLinkMm"] = finite_or_null(round_product_to_4_decimals(largest));
        out["mstMaxRatioToMinPitch"] = finite_or_null(std::round(10000.0 * (largest / pitch_floor)) / 10000.0);
        out["mstMedianLinkMm"] = finite_or_null(round_product_to_4_decimals(median));
        out["mstMedianRatioToMinPitch"] = finite_or_null(std::round(10000.0 * (median / pitch_floor)) / 10000.0);
    }

    sort_lengths(edges);
    if (edges.empty()) {
        out["graphEdgeCv"] = nullptr;
        out["medianEdgeRatioToMinPitch"] = nullptr;
    } else {
        const double n = static_cast<double>(edges.size());
        double sum = -0.0;
        for (const double l : edges) sum += l;
        const double mean = sum / n;
        double squares = -0.0;
        for (const double l : edges) squares += (l - mean) * (l - mean);
        // Population deviation over mean: edges 2 and 4 have mean 3 and deviation 1, giving
        // 0.3333. A mean of 1e-9 or less yields 0 instead of a division, and a NaN mean stays NaN.
        const double cv = std::isnan(mean) ? NAN : mean > 1e-9 ? std::round(10000.0 * std::sqrt(squares / n) / mean) / 10000.0 : 0.0;
        out["graphEdgeCv"] = finite_or_null(cv);
        const double median = edges[edges.size() / 2];
        out["medianEdgeRatioToMinPitch"] = finite_or_null(std::round((median / pitch_floor) * 10000.0) / 10000.0);
    }
    return out;
}

}  // namespace corv
