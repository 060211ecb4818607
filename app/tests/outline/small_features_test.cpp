/*
 * Runs the raw exact rescue and the v26 and v262 solvers on tiny contours and checks the JSON they
 * return: null is a refusal, an object carries the points, the route and the links. The rescue
 * learns of stones already placed from a grid that each case fills before the call, the two
 * solvers from a plain list of points. Many fixtures are sized in multiples of the pitch, so the
 * limits they probe move with it. The remaining tests call the helpers directly: the sampled
 * segment test, the v262 writer and the v262 link builder.
 */
#include "outline/small_features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "outline/exact_grid.hpp"
#include "outline/raw_exact_rescue.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::kP;
// The solver fixtures sit around (40..60, 50), far from the edges of this frame, so the frame does
// not influence their results.
const SmallFeatureFrame kFeatureFrame{100, 100, 2.0, kP};

// Call it on an object result only: a null result has no "meta" to index, so the test would end in
// an exception instead of a readable failure.
std::string label(const nlohmann::json& r) { return r["meta"]["selectedRoute"].get<std::string>(); }

// The centre of the square is (11, 11), but the expected stone is 0.0078 short of it on both axes:
// the answer is a sampled candidate, not a computed centre. A change to the sampling or to the
// choice among equally deep candidates shows up here.
TEST(RawExactRescue, SmallSquareGetsItsFirstDeepestCandidate) {
    const ExactStoneGrid grid = new_exact_grid(100, 100, 2.0, 3.0);
    const nlohmann::json r = solve_raw_exact_rescue(test::rect(10, 10, 12, 12), 2.0, 3.0, grid);
    ASSERT_TRUE(r.is_object());
    ASSERT_EQ(r["points"].size(), 1u);
    EXPECT_EQ(r["points"][0]["x"], 10.9922);
    EXPECT_EQ(r["points"][0]["y"], 10.9922);
    EXPECT_EQ(r["perimeterCount"], 1u);
    EXPECT_EQ(r["source"], "p2_v265_raw_exact_rescue");
    EXPECT_EQ(r["topologyType"], "small_feature_dot");
    EXPECT_EQ(r["meta"], nlohmann::json::parse(R"({"medialActivated":false,"selectedRoute":"raw_exact_rescue",
        "strictlyInteriorVerified":true,"usedBoundaryFallback":false})"));
    // This is the perimeter of the contour, 4 sides of 2, although the route holds a single stone.
    EXPECT_DOUBLE_EQ(r["arcLength"].get<double>(), 8.0);
}

TEST(RawExactRescue, RefusesLargeDegenerateOrCoveredContours) {
    const ExactStoneGrid empty = new_exact_grid(100, 100, 2.0, 3.0);
    EXPECT_TRUE(solve_raw_exact_rescue(test::rect(10, 10, 17.6, 11), 2.0, 3.0, empty).is_null());  // wider than 2.5 p
    // The outline is 7 wide, under the limit of 2.5 x 3 = 7.5, but its folded sides add up to 28,
    // well over 5 x 3 = 15. The length therefore refuses it, not the width.
    const Ring zigzag = {{10, 10}, {17, 10}, {17, 11}, {10, 11}, {10, 10.5}, {16, 10.5}, {16, 10.2}, {10, 10.2}};
    EXPECT_TRUE(solve_raw_exact_rescue(zigzag, 2.0, 3.0, empty).is_null());  // longer than 5 p
    EXPECT_TRUE(solve_raw_exact_rescue(Ring{{10, 10}, {11, 11}, {12, 12}}, 2.0, 3.0, empty).is_null());  // no area
    EXPECT_TRUE(solve_raw_exact_rescue(test::rect(10, 10, 12, 12), 0.0, 3.0, empty).is_null());
    // Inserting changes the grid, so each case starts from a new one and holds exactly one stone.
    ExactStoneGrid inside = new_exact_grid(100, 100, 2.0, 3.0);
    insert_stone_fixed4(inside, 11, 11);
    EXPECT_TRUE(solve_raw_exact_rescue(test::rect(10, 10, 12, 12), 2.0, 3.0, inside).is_null());
    ExactStoneGrid near = new_exact_grid(100, 100, 2.0, 3.0);
    insert_stone_fixed4(near, 13.9, 11);  // 1.9 from the right edge, within 0.65 p = 1.95
    EXPECT_TRUE(solve_raw_exact_rescue(test::rect(10, 10, 12, 12), 2.0, 3.0, near).is_null());
    ExactStoneGrid far = new_exact_grid(100, 100, 2.0, 3.0);
    insert_stone_fixed4(far, 14.5, 11);  // clear of the outline, but it pushes the stone left
    const nlohmann::json r = solve_raw_exact_rescue(test::rect(10, 10, 12, 12), 2.0, 3.0, far);
    ASSERT_TRUE(r.is_object());
    // One pitch left of the inserted stone, at its own height, is 14.5 - 3.0 = 11.5. The 10.9922
    // found on an empty grid meets this bound too.
    EXPECT_LE(r["points"][0]["x"].get<double>(), 11.5);
}

TEST(RawExactRescue, FrameEdgeAndThinSlivers) {
    const ExactStoneGrid grid = new_exact_grid(100, 100, 2.0, 3.0);
    // The square spans 0.2 to 2.2, so points between 0.2 and 1.0 are inside the contour, yet a
    // disc of radius 2.0 / 2 = 1.0 around them would cross the frame edge.
    const nlohmann::json r = solve_raw_exact_rescue(test::rect(0.2, 0.2, 2.2, 2.2), 2.0, 3.0, grid);
    ASSERT_TRUE(r.is_object());
    EXPECT_GE(r["points"][0]["x"].get<double>(), 1.0);  // the hole disc stays in the frame
    EXPECT_GE(r["points"][0]["y"].get<double>(), 1.0);
    // A triangle 6 long and only 0.004 high at its wide end. It passes both size limits (6 < 7.5,
    // perimeter about 12.65 < 15), and the containment check below uses the coordinates as
    // reported, so even a small rounding step could push the stone out.
    const Ring sliver = {{10, 10}, {16, 12}, {16, 12.004}};
    const nlohmann::json s = solve_raw_exact_rescue(sliver, 2.0, 3.0, grid);
    ASSERT_TRUE(s.is_object());
    EXPECT_TRUE(ring_contains(sliver, s["points"][0]["x"].get<double>(), s["points"][0]["y"].get<double>()));
}

TEST(SmallFeatures, PatternsBySize) {
    OutlineRunContext ctx;
    // One row serves both solvers. A row that leaves out the last two fields expects the same
    // answer from v262, and its stones_v262 is then not read.
    struct Case {
        std::string name;
        Ring outer;
        std::string route;
        std::size_t stones;
        std::string route_v262 = "";  // when the coarser lattice decides otherwise
        std::size_t stones_v262 = 0;
    };
    const std::vector<Case> cases = {
        {"dot", test::circle(50, 50, 0.6 * kP, 24), "small_feature_1_pole", 1},
        {"bar", test::rect(40, 50, 40 + 2 * kP, 50 + 0.5 * kP), "small_feature_2_interior", 2},
        // The three stones are chosen among the 40 deepest candidates: a round blob's lie within a
        // millimetre of its centre and no two are a pitch apart, so the feature is a long bar.
        {"long bar", test::rect(40, 50, 40 + 3.2 * kP, 50 + 0.7 * kP), "small_feature_3_interior", 3},
        // The 17 x 17 lattice spreads its 36 deepest samples wider: a pair fits.
        {"round blob", test::circle(50, 50, 1.5 * kP, 48), "small_feature_1_pole", 1, "small_feature_2_interior", 2},
    };
    for (const Case& c : cases) {
        for (const bool v262 : {false, true}) {
            const nlohmann::json r = v262 ? solve_small_feature_v262(ctx, c.outer, kFeatureFrame, {})
                                          : solve_small_feature_v26(ctx, c.outer, {}, kFeatureFrame, {});
            ASSERT_TRUE(r.is_object()) << c.name;
            const bool other = v262 && !c.route_v262.empty();
            const std::string route = other ? c.route_v262 : c.route;
            // The flag printed after the name tells the solvers apart: "bar0" is v26, "bar1" is
            // v262.
            EXPECT_EQ(label(r), route) << c.name << v262;
            EXPECT_EQ(r["points"].size(), other ? c.stones_v262 : c.stones) << c.name << v262;
            // Results of v262 carry the "p2_v26_" prefix as well, so the source does not tell
            // which solver ran.
            EXPECT_EQ(r["source"], "p2_v26_" + route);
            EXPECT_EQ(r["meta"]["strictlyInteriorVerified"], true);
        }
    }
    // Two points enclose no area, so both solvers refuse the ring.
    EXPECT_TRUE(solve_small_feature_v26(ctx, Ring{{1, 1}, {2, 2}}, {}, kFeatureFrame, {}).is_null());
    EXPECT_TRUE(solve_small_feature_v262(ctx, Ring{{1, 1}, {2, 2}}, kFeatureFrame, {}).is_null());
}

TEST(SmallFeatures, ThePairKeepsThePitch) {
    OutlineRunContext ctx;
    const nlohmann::json r = solve_small_feature_v26(ctx, test::rect(40, 50, 40 + 2 * kP, 50 + 0.5 * kP), {}, kFeatureFrame, {});
    ASSERT_EQ(r["points"].size(), 2u);
    const double dx = r["points"][0]["x"].get<double>() - r["points"][1]["x"].get<double>();
    const double dy = r["points"][0]["y"].get<double>() - r["points"][1]["y"].get<double>();
    // The bar is two pitches long, which leaves room for two interior points a full pitch apart;
    // the slack covers floating-point error only.
    EXPECT_GE(std::hypot(dx, dy), kP - 1e-9);
    EXPECT_EQ(r["explicitGraphEdges"], nlohmann::json::parse("[[0,1]]"));
    EXPECT_EQ(r["topologyType"], "small_feature_pair");
}

TEST(SmallFeatures, PlacedStonesPushTheStones) {
    OutlineRunContext ctx;
    const Ring dot = test::circle(50, 50, 0.6 * kP, 24);
    // The dot reaches to 1.5 - 0.6 = 0.9 pitch from this stone, inside the required 1.0005. At y =
    // 50 candidates are clear only up to 1.5 - 1.0005 = 0.4995 pitch right of the centre.
    const std::vector<OutlinePoint> placed = {{50 + 1.5 * kP, 50}};
    const nlohmann::json r = solve_small_feature_v26(ctx, dot, {}, kFeatureFrame, placed);
    ASSERT_TRUE(r.is_object());
    const double x = r["points"][0]["x"].get<double>();
    const double y = r["points"][0]["y"].get<double>();
    EXPECT_GE(std::hypot(x - placed[0].x, y - placed[0].y), 1.0005 * kP - 1e-4);
}

TEST(SmallFeatures, V262IgnoresHolesV26DoesNot) {
    OutlineRunContext ctx;
    const Ring outer = test::circle(50, 50, 0.6 * kP, 24);
    // The hole shares the centre of the dot, so it covers the very place where a stone would go
    // without it.
    const std::vector<Ring> holes = {test::circle(50, 50, 0.3 * kP, 24)};
    const nlohmann::json a = solve_small_feature_v26(ctx, outer, holes, kFeatureFrame, {});
    ASSERT_TRUE(a.is_object());
    const double ax = a["points"][0]["x"].get<double>() - 50;
    const double ay = a["points"][0]["y"].get<double>() - 50;
    EXPECT_GT(std::hypot(ax, ay), 0.3 * kP);  // not in the hole
    const nlohmann::json b = solve_small_feature_v262(ctx, outer, kFeatureFrame, {});
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(label(b), "small_feature_1_pole");  // no fallback mark whatever the hole holds
}

TEST(SmallFeatures, SampledSegmentTest) {
    const Ring square = test::rect(0, 0, 10, 10);
    // Both segments run outside the square, parallel to its edge at y = 10. With a last argument
    // of 1.0, a distance of 0.5 is still accepted and 0.6 is not.
    EXPECT_FALSE(segment_inside_ring_sampled({4, 10 + 0.6}, {6, 10 + 0.6}, square, 1.0));
    EXPECT_TRUE(segment_inside_ring_sampled({4, 10 + 0.5}, {6, 10 + 0.5}, square, 1.0));
    EXPECT_TRUE(segment_inside_ring_sampled({1, 1}, {9, 9}, square, 1.0));
    // The end points are not tested.
    EXPECT_TRUE(segment_inside_ring_sampled({5, 5}, {5, 11.2}, square, 1.0));
}

TEST(SmallFeatures, V262WriterKeepsOutOfRangeLinksWithoutGaps) {
    RouteRecord r;
    r.points = {{1, 1}, {2, 1}, {3, 1}};
    // Index 5 does not exist among three points. The link is written as given but has no length,
    // so "gaps" can be shorter than "explicitGraphEdges" and the two must not be paired by
    // position.
    r.edges = {{0, 1}, {0, 5}};
    r.topologyType = "t";
    r.source = "s";
    r.perimeterCount = 3;
    const nlohmann::json j = write_route_result_v262(r, 4.0);
    EXPECT_EQ(j["explicitGraphEdges"], nlohmann::json::parse("[[0,1],[0,5]]"));
    EXPECT_EQ(j["gaps"].size(), 1u);
    RouteRecord none;
    EXPECT_TRUE(write_route_result_v262(none, 1.0).is_null());
}

TEST(SmallFeatures, V262LinkBuilderTopologies) {
    const Ring square = test::rect(0, 0, 20, 20);
    const std::vector<OutlinePoint> line = {{2, 5}, {4.5, 5}, {7, 5}};
    LinkGraph g = build_route_links_v262(line, square, kP);
    EXPECT_EQ(g.topology_type, "open_medial_chain");
    EXPECT_TRUE(g.connected);
    EXPECT_TRUE(g.links_verified);
    // The points are about 20.6 apart (16 across, 13 up). The straight line between them stays in
    // the convex square, so it is the distance that leaves them unlinked.
    const std::vector<OutlinePoint> apart = {{2, 5}, {18, 18}};
    g = build_route_links_v262(apart, square, kP);
    EXPECT_EQ(g.topology_type, "disconnected_foreground_forest");
    EXPECT_EQ(build_route_links_v262({}, square, kP).topology_type, "empty");
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(SmallFeatures, V262BoundaryFallbackWhenEveryLatticeSampleIsBlocked) {
    // A bar 2.1 P long and 0.05 P high with a placed stone at its centre: every lattice sample lies
    // within 1.0005 P of it, the bar's end points do not.
    OutlineRunContext ctx;
    // The corners are hypot(1.05, 0.025) = 1.0503 pitches from the centre, just past the required
    // 1.0005, and the two ends are 2.1 pitches apart, enough for a pair.
    const Ring bar = test::rect(50 - 1.05 * kP, 50 - 0.025 * kP, 50 + 1.05 * kP, 50 + 0.025 * kP);
    const std::vector<OutlinePoint> placed = {{50, 50}};
    const nlohmann::json r = solve_small_feature_v262(ctx, bar, kFeatureFrame, placed);
    ASSERT_TRUE(r.is_object());
    // The pair is made of ring points (whether a vertex counts as inside the ring, and so whether
    // the name gets "_boundary_fallback", is the even-odd rule's choice at that vertex).
    EXPECT_EQ(label(r).rfind("small_feature_2_interior", 0), 0u);
    ASSERT_EQ(r["points"].size(), 2u);
    for (const auto& q : r["points"]) {
        const OutlinePoint c{q["x"].get<double>(), q["y"].get<double>()};
        EXPECT_GE(std::hypot(c.x - 50, c.y - 50), 1.0005 * kP);
        // The absolute value accepts either end, since the order of the pair is not fixed here.
        EXPECT_NEAR(std::fabs(c.x - 50), 1.05 * kP, 1e-3);
    }
}

}  // namespace
}  // namespace corv
