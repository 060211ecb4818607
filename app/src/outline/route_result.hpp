#pragma once
// The route format of the outline engine: the in-memory route record every solver builds, the one
// writer that turns it into the route result object (stones rounded to 0.0001 mm, gaps, links,
// topology, source and meta), the small-feature writers that decide the interior flags, the readers
// of a route's links and of a whole record, and the accumulator into which the layout run records
// each route with its diagnostics and counters.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "outline/ring.hpp"
#include "outline/ring_helpers.hpp"
#include "outline/route_graph.hpp"

namespace corv {

struct RouteRecord {
    std::vector<OutlinePoint> points;  // stone centres in route order
    std::vector<RouteLink> edges;      // indices into points (not range-checked)
    std::string topologyType;
    std::string source;
    nlohmann::json meta = nlohmann::json::object();
    std::uint64_t perimeterCount = 0;  // leading points on the perimeter file; the rest are medial
};

// The route result object, or null when the record has no points.
nlohmann::json write_route_result_v26(const RouteRecord& record, double arc_length);

// A small feature's stones written as a route: the label stays and "strictlyInteriorVerified" is
// true when every stone lies inside the outer ring and neither inside nor within 1e-8 of a hole;
// otherwise the label gets "_boundary_fallback". The source is "p2_v26_" and the label.
nlohmann::json write_small_feature_result_v26(RingView outer, std::span<const BoundedRing> holes, double arc_length,
                                              std::span<const OutlinePoint> stones, std::span<const RouteLink> edges,
                                              std::string_view topology, std::string_view label);

// The same with the interior test on the outer ring alone; `outer_length` (closing edge included)
// is the arc length written.
nlohmann::json write_small_feature_result_v262(RingView outer, double outer_length, std::span<const OutlinePoint> stones,
                                               std::span<const RouteLink> edges, std::string_view topology,
                                               std::string_view label);

// The links of a route over n points: its "explicitGraphEdges" pairs in range (no fallback when the
// array is there, even empty), else the closed ring over the n points.
std::vector<RouteLink> route_graph_edges(const nlohmann::json& route, std::uint64_t n);

// The record a route result holds, unrounded; none for null, a non-object or a route without
// points. Missing links close the ring; a missing source takes `default_source`.
std::optional<RouteRecord> route_record_from_json(const nlohmann::json& route, std::string_view default_source);

struct OutlineAccumulator {
    std::vector<OutlinePoint> points;               // every recorded stone, rounded, in recording order
    std::vector<std::vector<OutlinePoint>> rings;   // per recorded route, its rounded points
    std::vector<std::string> ringRoles;
    std::vector<nlohmann::json> ringDiagnostics;
    std::vector<nlohmann::json> stones;             // parallel to points
    std::map<std::string, std::uint64_t> routeCounts;  // by label, in byte order
    std::uint64_t twinForks = 0;
    std::uint64_t fallbackCount = 0;
    std::uint64_t initialBaseFailureRecoveries = 0;
    std::uint64_t medialContoursActivated = 0;
    std::uint64_t prunedUnnecessaryStones = 0;
    std::uint64_t bridgeRescuedStones = 0;
    std::uint64_t hardSymmetryGroupsLocked = 0;
    std::uint64_t invalidEdgesRejected = 0;
    std::uint64_t smallFeatureStrictlyInteriorCount = 0;
    std::uint64_t smallFeatureBoundaryFallbackCount = 0;
};

// Adds one route (a result object of the writers above) under `role` ("perimeter" or
// "smallFeature"): its rounded stones, its diagnostics and its meta counters.
void record_route_result(OutlineAccumulator& acc, const nlohmann::json& route, std::string_view role);

}  // namespace corv
