/*
 * Tests the JSON form of a route in both directions and what is collected from it. Records built
 * by record_of go through write_route_result_v26, are read back by route_record_from_json or
 * route_graph_edges, and are fed to record_route_result, which adds stones, counters and one
 * diagnostics entry per ring to an OutlineAccumulator. Calls on the same accumulator add up, so
 * later expectations depend on the order of the earlier calls. Much of the input has wrong types
 * or links out of range, to pin down which values are dropped, kept or replaced by a default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "outline/route_result.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Fills the fields that most tests don't vary. perimeter is taken as given and need not match the
// number of points, which the branch count test uses.
RouteRecord record_of(std::vector<OutlinePoint> points, std::vector<RouteLink> edges, std::uint64_t perimeter) {
    RouteRecord r;
    r.points = std::move(points);
    r.edges = std::move(edges);
    r.topologyType = "closed_loop";
    r.source = "p2_b_smooth";
    r.meta = json::object({{"selectedRoute", "smooth"}});
    r.perimeterCount = perimeter;
    return r;
}

// The record still has a link and a perimeter count, so the null result follows from the empty
// point list alone.
TEST(WriteRouteResult, RecordWithoutPointsIsNull) {
    RouteRecord r = record_of({}, {{0, 1}}, 3);
    EXPECT_TRUE(write_route_result_v26(r, 12.5).is_null());
}

// The link {2, 5} points past the three nodes: it stays in explicitGraphEdges but yields no gap.
// gaps can therefore be shorter than the link list, and the two can't be paired by index once a
// link is out of range. The other two give 5 (a 3-4-5 triangle) and 4.
TEST(WriteRouteResult, WritesEveryKeyWithGapsOnlyForLinksInRange) {
    const RouteRecord r = record_of({{0, 0}, {3, 4}, {3, 0}}, {{0, 1}, {1, 2}, {2, 5}}, 3);
    const json out = write_route_result_v26(r, 12.5);
    ASSERT_TRUE(out.is_object());
    EXPECT_EQ(out.size(), 9u);
    EXPECT_EQ(out["gaps"], json::array({5.0, 4.0}));
    EXPECT_EQ(out["explicitGraphEdges"], json::parse("[[0,1],[1,2],[2,5]]"));
    // The JSON library treats signed and unsigned numbers of equal value as equal, so the
    // comparison above would not notice a change of type.
    EXPECT_TRUE(out["explicitGraphEdges"][2][1].is_number_unsigned());
    EXPECT_EQ(out["arcLength"], 12.5);
    EXPECT_EQ(out["topologyType"], "closed_loop");
    EXPECT_EQ(out["source"], "p2_b_smooth");
    EXPECT_EQ(out["meta"], r.meta);
    EXPECT_TRUE(out["perimeterCount"].is_number_unsigned());
    // The keys come out in byte order.
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"arcLength", "explicitGraphEdges", "gaps", "medialBranchCount", "meta",
                                              "perimeterCount", "points", "source", "topologyType"}));
}

// The branch count is the number of points less perimeterCount, held at zero. Five points with a
// perimeter of 3 give 2; with 7 the unsigned difference would wrap round to a huge number.
TEST(WriteRouteResult, MedialBranchCountSaturates) {
    std::vector<OutlinePoint> five = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
    EXPECT_EQ(write_route_result_v26(record_of(five, {}, 7), 0)["medialBranchCount"], 0u);
    EXPECT_EQ(write_route_result_v26(record_of(five, {}, 3), 0)["medialBranchCount"], 2u);
}

// 0.03125 is exact in binary and falls midway between two 4-decimal values, so it shows that ties
// go away from zero on both sides. The gap comes from the raw points: 0.0625, where the rounded
// ones would give 0.0626.
TEST(WriteRouteResult, PointsAreRoundedButGapsAreNot) {
    const json out = write_route_result_v26(record_of({{0.03125, 0}, {-0.03125, 0}}, {{0, 1}}, 2), 1);
    EXPECT_EQ(out["points"][0]["x"].get<double>(), 0.0313);
    EXPECT_EQ(out["points"][1]["x"].get<double>(), -0.0313);
    EXPECT_EQ(out["gaps"][0].get<double>(), 0.0625);
}

// JSON has no notation for NaN or infinity. The gap between these two points is non-finite as
// well, whichever of the two the distance works out to, so it becomes null too.
TEST(WriteRouteResult, NonFiniteValuesAreNull) {
    const json out = write_route_result_v26(record_of({{NAN, 1}, {2, INFINITY}}, {{0, 1}}, 2), NAN);
    EXPECT_TRUE(out["points"][0]["x"].is_null());
    EXPECT_TRUE(out["points"][1]["y"].is_null());
    EXPECT_TRUE(out["gaps"][0].is_null());
    EXPECT_TRUE(out["arcLength"].is_null());
}

// A missing or non-array link list falls back to the closed ring, but an empty array is taken at
// its word as no links. Two points give one link, not a link there and back, and one point gives
// none.
TEST(RouteGraphEdges, ExplicitPairsInRangeOrTheClosedRing) {
    EXPECT_EQ(route_graph_edges(json::object(), 2), (std::vector<RouteLink>{{0, 1}}));
    EXPECT_EQ(route_graph_edges(json::object(), 1), (std::vector<RouteLink>{}));
    EXPECT_EQ(route_graph_edges(json::object(), 3), (std::vector<RouteLink>{{0, 1}, {1, 2}, {2, 0}}));
    EXPECT_EQ(route_graph_edges(json(nullptr), 3), (std::vector<RouteLink>{{0, 1}, {1, 2}, {2, 0}}));
    // Only [0, 1] and [1, 2] survive with three points. The others fail in turn for an index past
    // the end, a single element, a negative index, a fractional number type and an entry that is
    // no array.
    const json route = {{"explicitGraphEdges", json::parse("[[0, 1], [1, 9], [2], [-1, 0], [1, 2], [0.0, 1], \"x\"]")}};
    EXPECT_EQ(route_graph_edges(route, 3), (std::vector<RouteLink>{{0, 1}, {1, 2}}));
    EXPECT_EQ(route_graph_edges(json{{"explicitGraphEdges", json::array()}}, 4), (std::vector<RouteLink>{}));
    EXPECT_EQ(route_graph_edges(json{{"explicitGraphEdges", "none"}}, 2), (std::vector<RouteLink>{{0, 1}}));
}

// The round trip is exact except for the points, which the writer rounds: 1.23456 comes back as
// 1.2346. The stored source wins over the default passed as second argument.
TEST(RouteRecordFromJson, ReadsWhatTheWriterWrote) {
    RouteRecord r = record_of({{1.23456, 2}, {3, 4}, {5, 6}}, {{0, 1}, {1, 2}, {2, 9}}, 2);
    r.topologyType = "open_medial_chain";
    const auto back = route_record_from_json(write_route_result_v26(r, 9), "p2_b_corner_dp");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->points[0].x, 1.2346);
    EXPECT_EQ(back->edges, r.edges);  // out-of-range links are kept
    EXPECT_EQ(back->topologyType, "open_medial_chain");
    EXPECT_EQ(back->source, "p2_b_smooth");
    EXPECT_EQ(back->meta, r.meta);
    EXPECT_EQ(back->perimeterCount, 2u);
}

TEST(RouteRecordFromJson, DefaultsAndRefusals) {
    EXPECT_FALSE(route_record_from_json(json(nullptr), "d").has_value());
    EXPECT_FALSE(route_record_from_json(json::array(), "d").has_value());
    EXPECT_FALSE(route_record_from_json(json{{"points", json::array()}}, "d").has_value());
    EXPECT_FALSE(route_record_from_json(json{{"points", "many"}}, "d").has_value());

    // Each wrongly typed field falls back separately: perimeterCount 1.0 is a float, so the number
    // of points is used; topologyType 3 and the null source are no strings. The points are still
    // read.
    const json two = {{"points", json::parse(R"([{"x": 1, "y": 2}, {"x": 3.5, "y": 4}])")},
                      {"perimeterCount", 1.0},
                      {"topologyType", 3},
                      {"source", nullptr}};
    const auto r = route_record_from_json(two, "p2_b_corner_dp");
    ASSERT_TRUE(r.has_value());
    // The default here is the plain ring i to (i + 1) % n, so two points are linked both ways,
    // whereas route_graph_edges gives a single link for the same count.
    EXPECT_EQ(r->edges, (std::vector<RouteLink>{{0, 1}, {1, 0}}));
    EXPECT_EQ(r->perimeterCount, 2u);
    EXPECT_EQ(r->topologyType, "closed_loop");
    EXPECT_EQ(r->source, "p2_b_corner_dp");
    EXPECT_EQ(r->meta, json::object());

    const json one = {{"points", json::parse(R"([{"x": 1, "y": 2}])")}, {"meta", 5}};
    const auto single = route_record_from_json(one, "d");
    ASSERT_TRUE(single.has_value());
    // With one point the same ring rule gives (0 + 1) % 1 = 0, a link from the point to itself.
    EXPECT_EQ(single->edges, (std::vector<RouteLink>{{0, 0}}));
    // A meta value that is present is kept whatever its type; the empty object stands in only when
    // the key is missing.
    EXPECT_EQ(single->meta, 5);
}

// One stone that is not strictly inside turns the whole result into a boundary fallback, and a
// stone on a hole's edge counts as not inside. The fallback shows in the route name, the source
// and two opposite flags, so these have to change together.
TEST(WriteSmallFeatureResult, InteriorFlagsAndBoundaryFallback) {
    const Ring outer = test::rect(0, 0, 10, 10);
    const Ring hole = test::rect(4, 4, 6, 6);
    const std::vector<BoundedRing> holes = {{hole, ring_box(hole)}};
    struct Case {
        const char* name;
        std::vector<OutlinePoint> stones;
        bool interior;
    };
    const std::vector<Case> cases = {
        {"inside", {{2, 2}, {8, 8}}, true},
        {"one stone outside", {{2, 2}, {12, 2}}, false},
        {"in the hole", {{5, 5}}, false},
        {"on the hole's edge", {{6, 5}}, false},
        {"no stones", {}, false},
    };
    for (const Case& c : cases) {
        const json out = write_small_feature_result_v26(outer, holes, 40, c.stones, std::vector<RouteLink>{},
                                                        "small_feature_pair", "small_feature_2_interior");
        // The null result has no keys to look into, so this case ends here and its interior flag
        // is not used.
        if (c.stones.empty()) {
            EXPECT_TRUE(out.is_null()) << c.name;
            continue;
        }
        const std::string selected =
            c.interior ? "small_feature_2_interior" : "small_feature_2_interior_boundary_fallback";
        EXPECT_EQ(out["meta"]["selectedRoute"], selected) << c.name;
        EXPECT_EQ(out["source"], "p2_v26_" + selected) << c.name;
        EXPECT_EQ(out["meta"]["strictlyInteriorVerified"], c.interior) << c.name;
        EXPECT_EQ(out["meta"]["usedBoundaryFallback"], !c.interior) << c.name;
        EXPECT_EQ(out["meta"]["medialActivated"], false) << c.name;
        EXPECT_EQ(out["perimeterCount"], c.stones.size()) << c.name;
        EXPECT_EQ(out["topologyType"], "small_feature_pair") << c.name;
    }
    // The v2.6.2 writer ignores holes and writes the ring length it is given.
    const json v262 = write_small_feature_result_v262(outer, 40, std::vector<OutlinePoint>{{5, 5}},
                                                      std::vector<RouteLink>{}, "small_feature_dot",
                                                      "small_feature_1_pole");
    EXPECT_EQ(v262["meta"]["selectedRoute"], "small_feature_1_pole");
    EXPECT_EQ(v262["arcLength"], 40.0);
}

// Writes a closed ring whose perimeterCount equals its number of points. One point gets no links,
// as the loop needs at least two. For two points the loop yields {0, 1} and {1, 0}, and the second
// is removed so that the pair is linked once.
json route_with(std::vector<OutlinePoint> points, json meta, const char* topology = "closed_loop") {
    RouteRecord r = record_of(std::move(points), {}, 0);
    r.meta = std::move(meta);
    r.topologyType = topology;
    r.perimeterCount = r.points.size();
    for (std::size_t i = 0; i < r.points.size() && r.points.size() >= 2; ++i) {
        r.edges.push_back({i, (i + 1) % r.points.size()});
    }
    if (r.points.size() == 2) r.edges.pop_back();
    return write_route_result_v26(r, 10);
}

TEST(RecordRouteResult, DiagnosticsOfLinkGraphs) {
    OutlineAccumulator acc;
    json four = route_with({{0, 0}, {3, 0}, {3, 3}, {0, 3}}, json::object());
    // Replaces the ring links written by route_with with an empty list, which leaves four separate
    // stones: four components, not connected, and so a failed invariant. The single stone below
    // has no links either, but one component counts as connected.
    four["explicitGraphEdges"] = json::array();
    record_route_result(acc, four, "perimeter");
    record_route_result(acc, route_with({{7, 7}}, json::object()), "perimeter");
    record_route_result(acc, route_with({{0, 0}, {3, 0}, {3, 3}}, json::object()), "perimeter");
    ASSERT_EQ(acc.ringDiagnostics.size(), 3u);
    const json& d0 = acc.ringDiagnostics[0];
    EXPECT_EQ(d0["componentCount"], 4u);
    EXPECT_EQ(d0["connected"], false);
    EXPECT_EQ(d0["edgeCount"], 0u);
    EXPECT_EQ(d0["invariantsOk"], false);
    EXPECT_EQ(d0["explicitGraphEdges"], json::array());
    const json& d1 = acc.ringDiagnostics[1];
    EXPECT_EQ(d1["componentCount"], 1u);
    EXPECT_EQ(d1["connected"], true);
    EXPECT_EQ(d1["invariantsOk"], true);
    const json& d2 = acc.ringDiagnostics[2];
    EXPECT_EQ(d2["edgeCount"], 3u);
    EXPECT_EQ(d2["invariantsOk"], true);
    EXPECT_EQ(d2["totalCount"], 3u);
    EXPECT_EQ(d2["role"], "perimeter");
    EXPECT_TRUE(d2["strictlyInteriorVerified"].is_null());

    // Without "explicitGraphEdges" the closed ring is assumed and the copy is null.
    json bare = {{"points", json::parse(R"([{"x": 0, "y": 0}, {"x": 1, "y": 0}, {"x": 0, "y": 1}])")},
                 {"gaps", json::array()}};
    // This call appends to ringDiagnostics and may move its elements, so the references d0 to d2
    // are not read after it, and d3 is bound only afterwards.
    record_route_result(acc, bare, "perimeter");
    const json& d3 = acc.ringDiagnostics[3];
    EXPECT_EQ(d3["edgeCount"], 3u);
    EXPECT_TRUE(d3["explicitGraphEdges"].is_null());
    EXPECT_EQ(d3["topologyType"], "closed_loop");
    EXPECT_EQ(d3["perimeterCount"], 3u);

    // Stones and points always match the rings.
    std::size_t total = 0;
    for (const auto& r : acc.rings) total += r.size();
    EXPECT_EQ(acc.points.size(), total);
    EXPECT_EQ(acc.stones.size(), total);
    EXPECT_EQ(acc.ringRoles.size(), acc.rings.size());
    // The first ring supplied stones 0 to 3, so index 4 is the single stone of the second ring.
    EXPECT_EQ(acc.stones[4], json::parse(R"({"x": 7.0, "y": 7.0, "color": 0, "placementRole": "perimeter"})"));
}

TEST(RecordRouteResult, MetaCountersTakeOnlyTheirOwnTypes) {
    OutlineAccumulator acc;
    const std::vector<OutlinePoint> pts = {{0.00005, 0}, {3, 0}, {3, 3}};
    // Counters skip a value of another type instead of converting it: the float 2.0 and the
    // negative -1 add nothing, and the number 1 is not taken as true for medialActivated. The
    // integers and booleans of the proper type are counted.
    record_route_result(acc, route_with(pts, {{"twinForks", 2.0}, {"prunedUnnecessary", -1}, {"bridgeRescued", 3},
                                              {"hardSymmetryGroupsLocked", 2}, {"invalidEdgesRejected", 1},
                                              {"medialActivated", 1}, {"fallbackTriggered", true},
                                              {"recoveredAfterBaseFailure", true},
                                              {"selectedRoute", "p2_v26_corner_sym"}}),
                        "perimeter");
    // Here twinForks is an integer and brings the total to 2, while the repeated route name raises
    // its count to 2. strictlyInteriorVerified is true but the role is perimeter, so neither the
    // small feature counter nor the diagnostics take it up.
    record_route_result(acc, route_with(pts, {{"twinForks", 2}, {"selectedRoute", "p2_v26_corner_sym"},
                                              {"strictlyInteriorVerified", true}}),
                        "perimeter");
    EXPECT_EQ(acc.twinForks, 2u);
    EXPECT_EQ(acc.prunedUnnecessaryStones, 0u);
    EXPECT_EQ(acc.bridgeRescuedStones, 3u);
    EXPECT_EQ(acc.hardSymmetryGroupsLocked, 2u);
    EXPECT_EQ(acc.invalidEdgesRejected, 1u);
    EXPECT_EQ(acc.medialContoursActivated, 0u);
    EXPECT_EQ(acc.fallbackCount, 1u);
    EXPECT_EQ(acc.initialBaseFailureRecoveries, 1u);
    EXPECT_EQ(acc.routeCounts, (std::map<std::string, std::uint64_t>{{"p2_v26_corner_sym", 2}}));
    EXPECT_EQ(acc.smallFeatureStrictlyInteriorCount, 0u);
    EXPECT_EQ(acc.smallFeatureBoundaryFallbackCount, 0u);
    EXPECT_TRUE(acc.ringDiagnostics[1]["strictlyInteriorVerified"].is_null());
    EXPECT_EQ(acc.points[0].x, 0.0001);  // rounded again on recording
}

// A verified interior wins over the fallback flag, so one feature is not counted twice. In the
// second call the string "yes" is not a boolean and counts as unverified, which lets the fallback
// flag count instead.
TEST(RecordRouteResult, SmallFeatureFlags) {
    OutlineAccumulator acc;
    const std::vector<OutlinePoint> one = {{1, 1}};
    record_route_result(acc, route_with(one, {{"strictlyInteriorVerified", true}, {"usedBoundaryFallback", true}}),
                        "smallFeature");
    EXPECT_EQ(acc.smallFeatureStrictlyInteriorCount, 1u);
    EXPECT_EQ(acc.smallFeatureBoundaryFallbackCount, 0u);
    record_route_result(acc, route_with(one, {{"strictlyInteriorVerified", "yes"}, {"usedBoundaryFallback", true}}),
                        "smallFeature");
    EXPECT_EQ(acc.smallFeatureStrictlyInteriorCount, 1u);
    EXPECT_EQ(acc.smallFeatureBoundaryFallbackCount, 1u);
    EXPECT_TRUE(acc.ringDiagnostics[1]["strictlyInteriorVerified"].is_null());
    EXPECT_EQ(acc.ringDiagnostics[1]["usedBoundaryFallback"], true);
    EXPECT_EQ(acc.ringDiagnostics[0]["strictlyInteriorVerified"], true);
    EXPECT_EQ(acc.stones[1]["placementRole"], "smallFeature");
}

}  // namespace
}  // namespace corv
