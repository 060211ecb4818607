/*
 * Turns route records into JSON route objects and back, and folds finished routes into the run's
 * accumulator. Both small-feature writers settle one interior flag and pass through a shared
 * helper to write_route_result_v26, so each route object gets its fields in one place. Reading is
 * lenient: malformed links are dropped and absent fields take defaults, with a closed ring
 * standing in for absent links. record_route_result reads the JSON form, not the record, so the
 * key names written and read here have to stay the same. Its diagnostics are computed from the
 * points and links that could be read.
 */
#include "outline/route_result.hpp"

#include <cmath>

#include "common/exact_rounding.hpp"
#include "common/json_fields.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"

namespace corv {

using nlohmann::json;

namespace {

// A link as written: the first two entries of an array, both non-negative integers.
std::optional<RouteLink> link_from_json(const json& e) {
    // Entries past the second are ignored, so [3, 7, "x"] reads as 3-7. The indices are not
    // compared with a point count here; a caller that needs them in range filters them itself, as
    // route_graph_edges does.
    if (!e.is_array() || e.size() < 2) return std::nullopt;
    const auto a = unsigned_value(&e[0]);
    const auto b = unsigned_value(&e[1]);
    if (!a || !b) return std::nullopt;
    return RouteLink{*a, *b};
}

// Links each point to the next and the last back to the first: n = 4 gives 0-1, 1-2, 2-3, 3-0. Two
// points get the single link 0-1, because a closing link would only repeat it, and fewer than two
// get none.
std::vector<RouteLink> closed_ring_edges(std::uint64_t n) {
    std::vector<RouteLink> out;
    if (n == 2) {
        out.push_back({0, 1});
    } else if (n >= 3) {
        for (std::uint64_t i = 0; i + 1 < n; ++i) out.push_back({i, i + 1});
        out.push_back({n - 1, 0});
    }
    return out;
}

// Reads the points unrounded, an empty list when the route has no "points". The cursor carries the
// reading position between calls, and the loop ends at the first call that yields no point.
std::vector<OutlinePoint> read_points(const json& route) {
    std::vector<OutlinePoint> out;
    const json* pts = member(route, "points");
    if (pts == nullptr) return out;
    std::size_t cursor = 0;
    while (const auto p = read_route_points(*pts, cursor)) out.push_back(*p);
    return out;
}

// Common end of both small-feature writers, which differ only in how they find `interior`. For a
// label "dot" that fails the test, the selected route becomes "dot_boundary_fallback" and the
// source "p2_v26_dot_boundary_fallback".
json small_feature_result(bool interior, double arc_length, std::span<const OutlinePoint> stones,
                          std::span<const RouteLink> edges, std::string_view topology, std::string_view label) {
    std::string selected(label);
    if (!interior) selected += "_boundary_fallback";
    RouteRecord r;
    r.points.assign(stones.begin(), stones.end());
    r.edges.assign(edges.begin(), edges.end());
    r.topologyType = topology;
    r.source = "p2_v26_" + selected;
    r.meta["selectedRoute"] = selected;
    // The two flags are always opposites, which lets record_route_result put each small feature
    // under one of its two counters.
    r.meta["strictlyInteriorVerified"] = interior;
    r.meta["usedBoundaryFallback"] = !interior;
    r.meta["medialActivated"] = false;
    // Every stone counts as perimeter, so the writer gives a medialBranchCount of 0. With no
    // stones at all the result is null.
    r.perimeterCount = stones.size();
    return write_route_result_v26(r, arc_length);
}

}  // namespace

json write_route_result_v26(const RouteRecord& record, double arc_length) {
    if (record.points.empty()) return nullptr;
    const std::size_t n = record.points.size();
    json out = json::object();
    json points = json::array();
    // Only the written coordinates are rounded. The gaps below are measured on the record's
    // full-precision points, so they can differ slightly from distances taken between the written
    // ones.
    for (const OutlinePoint& p : record.points) points.push_back(point_json(round_to_4_decimals(p.x), round_to_4_decimals(p.y)));
    json gaps = json::array();
    json edges = json::array();
    for (const RouteLink& e : record.edges) {
        edges.push_back(json::array({static_cast<std::uint64_t>(e.first), static_cast<std::uint64_t>(e.second)}));
        // A link with an index out of range is still written but has no gap, since there are no
        // two points to measure. Entries of "gaps" therefore match "explicitGraphEdges" by
        // position only while every link is in range.
        if (e.first >= n || e.second >= n) continue;
        const OutlinePoint a = record.points[e.first];
        const OutlinePoint b = record.points[e.second];
        gaps.push_back(finite_or_null(safe_hypot(a.x - b.x, a.y - b.y)));
    }
    out["points"] = std::move(points);
    out["gaps"] = std::move(gaps);
    out["arcLength"] = finite_or_null(arc_length);
    out["perimeterCount"] = record.perimeterCount;
    // The comparison comes before the subtraction because both counts are unsigned: 10 points with
    // a perimeter of 8 give 2, while a perimeter of 12 gives 0 instead of wrapping to a huge
    // number.
    out["medialBranchCount"] = static_cast<std::uint64_t>(n > record.perimeterCount ? n - record.perimeterCount : 0);
    out["topologyType"] = record.topologyType;
    out["explicitGraphEdges"] = std::move(edges);
    out["source"] = record.source;
    out["meta"] = record.meta;
    return out;
}

json write_small_feature_result_v26(RingView outer, std::span<const BoundedRing> holes, double arc_length,
                                    std::span<const OutlinePoint> stones, std::span<const RouteLink> edges,
                                    std::string_view topology, std::string_view label) {
    // Without stones, or with an outer ring of fewer than three points, nothing can be verified
    // and the flag starts false. Otherwise it starts true and the loop stops at the first stone
    // that fails.
    bool interior = !stones.empty() && outer.size() >= 3;
    for (std::size_t i = 0; interior && i < stones.size(); ++i) {
        const OutlinePoint s = stones[i];
        interior = ring_contains(outer, s.x, s.y) && !point_in_any_ring_or_edge(holes, s.x, s.y);
    }
    return small_feature_result(interior, arc_length, stones, edges, topology, label);
}

json write_small_feature_result_v262(RingView outer, double outer_length, std::span<const OutlinePoint> stones,
                                     std::span<const RouteLink> edges, std::string_view topology,
                                     std::string_view label) {
    // No holes are passed in, so a stone lying in a hole still counts as interior here, unlike in
    // write_small_feature_result_v26.
    bool interior = !stones.empty() && outer.size() >= 3;
    for (std::size_t i = 0; interior && i < stones.size(); ++i) interior = ring_contains(outer, stones[i].x, stones[i].y);
    return small_feature_result(interior, outer_length, stones, edges, topology, label);
}

// Unreadable or out-of-range pairs are dropped one by one without affecting the others: with n =
// 3, [[0,1],[1,5],"x"] gives just 0-1. Repeated links are kept as they come.
std::vector<RouteLink> route_graph_edges(const json& route, std::uint64_t n) {
    const json* explicit_edges = member(route, "explicitGraphEdges");
    if (explicit_edges == nullptr || !explicit_edges->is_array()) return closed_ring_edges(n);
    std::vector<RouteLink> out;
    for (const json& e : *explicit_edges) {
        const auto l = link_from_json(e);
        if (l && l->first < n && l->second < n) out.push_back(*l);
    }
    return out;
}

// Unlike route_graph_edges, this keeps links whose indices exceed the point count, as RouteRecord
// allows; code that indexes points through them has to check the range first.
std::optional<RouteRecord> route_record_from_json(const json& route, std::string_view default_source) {
    if (!route.is_object()) return std::nullopt;
    const json* pts = member(route, "points");
    if (pts == nullptr || !pts->is_array() || pts->empty()) return std::nullopt;
    RouteRecord r;
    r.points = read_points(route);
    // Points that are not objects with numeric coordinates are a writer's fault; with none left
    // there is no route to read.
    if (r.points.empty()) return std::nullopt;
    const std::size_t n = r.points.size();
    const json* edges = member(route, "explicitGraphEdges");
    if (edges != nullptr && edges->is_array()) {
        for (const json& e : *edges) {
            if (const auto l = link_from_json(e)) r.edges.push_back(*l);
        }
    } else {
        // The modulo makes the closing link: three points give 0-1, 1-2, 2-0.
        for (std::size_t i = 0; i < n; ++i) r.edges.push_back({i, (i + 1) % n});
    }
    // Without a readable count all points are taken as perimeter, so writing the record again
    // reports no medial points.
    r.perimeterCount = unsigned_value(member(route, "perimeterCount")).value_or(n);
    const json* topology = member(route, "topologyType");
    r.topologyType = topology != nullptr && topology->is_string() ? topology->get<std::string>() : "closed_loop";
    const json* source = member(route, "source");
    r.source = source != nullptr && source->is_string() ? source->get<std::string>() : std::string(default_source);
    const json* meta = member(route, "meta");
    // The value is copied whatever its JSON type, so a reader of meta has to check that it is an
    // object, as record_route_result does.
    r.meta = meta != nullptr ? *meta : json::object();
    return r;
}

// Each call appends one entry to rings, ringRoles and ringDiagnostics, so one index names the same
// route in all three. points and stones grow together by the number of stones read.
void record_route_result(OutlineAccumulator& acc, const json& route, std::string_view role) {
    std::vector<OutlinePoint> pts = read_points(route);
    // Rounding happens before anything is stored, so points, stones and rings hold identical
    // coordinates.
    for (OutlinePoint& p : pts) p = {round_to_4_decimals(p.x), round_to_4_decimals(p.y)};
    const std::size_t n = pts.size();

    if (const json* meta = member(route, "meta"); meta != nullptr && meta->is_object()) {
        // Adds the value itself, so a route with "twinForks" 3 raises the counter by 3; a missing
        // or unreadable value adds nothing. add_flag below adds one per route instead.
        const auto add_count = [&](std::string_view key, std::uint64_t& counter) {
            if (const auto v = unsigned_value(member(*meta, key))) counter += *v;
        };
        add_count("twinForks", acc.twinForks);
        add_count("prunedUnnecessary", acc.prunedUnnecessaryStones);
        add_count("bridgeRescued", acc.bridgeRescuedStones);
        add_count("hardSymmetryGroupsLocked", acc.hardSymmetryGroupsLocked);
        add_count("invalidEdgesRejected", acc.invalidEdgesRejected);
        const auto add_flag = [&](std::string_view key, std::uint64_t& counter) {
            const json* v = member(*meta, key);
            if (is_true_boolean(v)) ++counter;
        };
        add_flag("medialActivated", acc.medialContoursActivated);
        add_flag("fallbackTriggered", acc.fallbackCount);
        add_flag("recoveredAfterBaseFailure", acc.initialBaseFailureRecoveries);
        if (const json* label = member(*meta, "selectedRoute"); label != nullptr && label->is_string()) {
            ++acc.routeCounts[label->get<std::string>()];
        }
        if (role == "smallFeature") {
            const json* strict = member(*meta, "strictlyInteriorVerified");
            const json* fallback = member(*meta, "usedBoundaryFallback");
            // The strict flag is tested first, so a route counts once at most even if both flags
            // are true.
            if (is_true_boolean(strict)) {
                ++acc.smallFeatureStrictlyInteriorCount;
            } else if (is_true_boolean(fallback)) {
                ++acc.smallFeatureBoundaryFallbackCount;
            }
        }
    }

    for (const OutlinePoint& p : pts) {
        acc.points.push_back(p);
        json stone = point_json(p.x, p.y);
        stone["color"] = std::uint64_t{0};
        stone["placementRole"] = std::string(role);
        acc.stones.push_back(std::move(stone));
    }

    const std::uint64_t perimeter = unsigned_value(member(route, "perimeterCount")).value_or(n);
    const json* topology_value = member(route, "topologyType");
    const std::string topology =
        topology_value != nullptr && topology_value->is_string() ? topology_value->get<std::string>() : "closed_loop";
    const json* explicit_edges = member(route, "explicitGraphEdges");
    const std::vector<RouteLink> edges = route_graph_edges(route, n);
    const std::size_t components = count_graph_components(n, edges);

    json diag = json::object();
    diag["role"] = std::string(role);
    diag["topologyType"] = topology;
    diag["perimeterCount"] = perimeter;
    diag["totalCount"] = static_cast<std::uint64_t>(n);
    diag["edgeCount"] = static_cast<std::uint64_t>(edges.size());
    // A component count of zero passes as connected too.
    diag["connected"] = components < 2;
    diag["componentCount"] = static_cast<std::uint64_t>(components);
    diag["invariantsOk"] = edges_are_valid(n, edges, topology);
    // Null means that the role is different or the meta holds no boolean, which keeps "not known"
    // apart from a false that was actually written.
    const auto small_feature_flag = [&](std::string_view key) -> json {
        if (role != "smallFeature") return nullptr;
        const json* meta = member(route, "meta");
        const json* v = meta != nullptr ? member(*meta, key) : nullptr;
        return v != nullptr && v->is_boolean() ? *v : json(nullptr);
    };
    diag["strictlyInteriorVerified"] = small_feature_flag("strictlyInteriorVerified");
    diag["usedBoundaryFallback"] = small_feature_flag("usedBoundaryFallback");
    // The links go in as the route gave them, while edgeCount covers the usable ones: three points
    // with [[0,1],[1,9]] show both pairs but an edgeCount of 1.
    diag["explicitGraphEdges"] = explicit_edges != nullptr ? *explicit_edges : json(nullptr);
    acc.ringDiagnostics.push_back(std::move(diag));
    // pts is moved from here, so this has to stay after the loop that copies its stones; the count
    // n was taken earlier.
    acc.rings.push_back(std::move(pts));
    acc.ringRoles.emplace_back(role);
}

}  // namespace corv
