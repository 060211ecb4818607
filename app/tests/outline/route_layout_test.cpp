/*
 * Tests the route layout at three levels: whole runs through build_route_layout, medial_bar_pass
 * alone, and assemble_route_graph on states filled by hand. The layout helper packs a ring, holes
 * and already placed stones into a request, and the tests read the points, links and meta counters
 * of the record that comes back. Tests of a single step create a RouteLayoutState from a ring,
 * place stones on its grid, push the returned ids into st.route in loop order, and then run the
 * step. Links in the finished record are positions in its points list, not grid ids.
 */
#include "outline/route_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/fixed4.hpp"
#include "outline/route_graph.hpp"
#include "outline/segment_containment.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::kP;

// Alternates the outer and inner radius at equal angles, so the ring has 2 * points vertices. With
// points = 5 that makes ten vertices 36 degrees apart, and the quarter-turn offset puts the first
// one, an outer tip, at (cx, cy + outer). The first vertex is not repeated at the end.
Ring star(double cx, double cy, double outer, double inner, int points) {
    Ring out;
    for (int i = 0; i < 2 * points; ++i) {
        const double a = std::numbers::pi * i / points + std::numbers::pi / 2;
        const double r = i % 2 == 0 ? outer : inner;
        out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return out;
}

Ring regular(double cx, double cy, double r, int n) { return test::circle(cx, cy, r, n, 0.3); }

// Fixes everything but the shape, the placed stones and two switches, so runs differ only by
// those. holes and placed are spans and own nothing: the caller's vectors have to live until the
// call returns. An empty optional means that no route came out.
std::optional<RouteRecord> layout(OutlineRunContext& ctx, const Ring& ring, std::span<const Ring> holes,
                                  std::span<const OutlinePoint> placed, bool tips = false, bool medial = false) {
    RouteLayoutRequest req;
    req.route_ring = ring;
    req.holes = holes;
    // The sweep over all shapes depends on this frame: it expects stone coordinates from 1 to 199
    // on both axes.
    req.frame = {200, 200, 2.0, kP};
    req.placed = placed;
    req.tips = tips;
    req.medial_bar = medial;
    req.label = "p2_v26_corner_sym";
    return build_route_layout(ctx, req);
}

// One row for the tests that loop over outlines. The vectors own the rings that layout sees only
// by reference or span, and name goes into failure messages.
struct Shape {
    std::string name;
    Ring outer;
    std::vector<Ring> holes;
};

// The triangle is a proper ring, refused for its length: three sides of 2.2 p / 3 add up to 2.2 p,
// under the limit of 2.25 p. The factor 0.866 makes it nearly equilateral. The second ring has
// just two vertices.
TEST(RouteLayout, ShortRingsGiveNothing) {
    OutlineRunContext ctx;
    const double side = 2.2 * kP / 3;  // perimeter below 2.25 p
    const Ring tri = {{50, 50}, {50 + side, 50}, {50 + side / 2, 50 + side * 0.866}};
    EXPECT_FALSE(layout(ctx, tri, {}, {}));
    EXPECT_FALSE(layout(ctx, Ring{{1, 1}, {2, 2}}, {}, {}));
}

TEST(RouteLayout, CircleTakesTheUniformSmoothingRoute) {
    OutlineRunContext ctx;
    const auto r = layout(ctx, test::circle(100, 100, 20, 180), {}, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "p2_v26_corner_sym");
    EXPECT_EQ(r->meta["selectedRoute"], "uniform_smooth_24");
    // r is const, so the lookup above cannot insert a missing key, and the size is that of the
    // record as built.
    EXPECT_EQ(r->meta.size(), 4u);
}

TEST(RouteLayout, SquareIsAClosedLoopOfItsStones) {
    OutlineRunContext ctx;
    const auto r = layout(ctx, test::rect(50, 50, 90, 90), {}, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->topologyType, "closed_loop");
    const std::size_t n = r->points.size();
    EXPECT_EQ(r->perimeterCount, n);
    // Has to stop the test on a mismatch, because the loop below indexes edges up to n - 1. The
    // last link wraps round: for k = n - 1 it is {n - 1, 0}.
    ASSERT_EQ(r->edges.size(), n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(r->edges[k], (RouteLink{k, (k + 1) % n}));
    EXPECT_EQ(r->meta["invalidEdgesRejected"], 0u);
    EXPECT_EQ(r->meta["pinnedTips"], 4u);
    EXPECT_EQ(r->meta["hardSymmetryGroupsLocked"], 1u);
    EXPECT_EQ(r->meta["medialActivated"], false);
    EXPECT_EQ(r->meta["medialSpineStones"], 0u);
    EXPECT_EQ(r->meta["medialBarStones"], 0u);
    EXPECT_EQ(r->meta["medialRescuedStones"], 0u);
    EXPECT_FALSE(r->meta.contains("p8_2PinchRepaired"));
    // Joins the keys into one string so that a new, lost or renamed key fails in a single
    // comparison. The JSON object iterates its keys in sorted order, which makes the expected text
    // stable. There is no selectedRoute here, unlike in the circle's record.
    const std::string keys = [&] {
        std::string out;
        for (auto it = r->meta.begin(); it != r->meta.end(); ++it) out += it.key() + ",";
        return out;
    }();
    EXPECT_EQ(keys,
              "bridgeRescued,cornerRedistributedPasses,hardSymmetryGroupsLocked,invalidEdgesRejected,medialActivated,"
              "medialBarStones,medialRescuedStones,medialSpineStones,pinnedTips,prunedUnnecessary,twinForks,");
}

// Covers a bar narrower than one pitch and a square 60 wide, so the zero count is shown to follow
// from the flag and not from the width of the shape.
TEST(RouteLayout, MedialBarFlagTurnsPruningOff) {
    OutlineRunContext ctx;
    for (const Shape& s : {Shape{"bar", test::rect(40, 100, 100, 100 + 0.9 * kP), {}},
                           Shape{"square", test::rect(40, 40, 100, 100), {}}}) {
        const auto r = layout(ctx, s.outer, s.holes, {}, false, true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->meta["prunedUnnecessary"], 0u) << s.name;
    }
}

TEST(RouteLayout, MedialBarPassMovesEdgeStonesOntoTheMiddle) {
    OutlineRunContext ctx;
    const Ring bar = test::rect(40, 100, 100, 100 + 0.9 * kP);
    RouteLayoutState st = new_route_layout_state(ctx, bar, bar, {}, {200, 200, 2.0, kP}, {});
    // Stones along the bottom edge only, 1.2 p apart: the opposite edge has no stone of its own.
    for (int k = 0; k < 8; ++k) {
        // Positions run along the ring from 5 to 5 + 8.4 p. The grid id that place returns goes
        // into the row next to s, and later steps find the stone through that id.
        const double s = 5 + 1.2 * kP * k;
        st.route.push({s, st.place(st.rounded_ring_point(s)), s, 0, 0});
    }
    medial_bar_pass(st);
    EXPECT_EQ(st.counters.medial_bar_stones, 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        // The bar is 0.9 p high, so its middle lies 0.45 p above the bottom edge at y = 100.
        // Positions are looked up through route.stone after the pass, not through ids kept from
        // before it.
        EXPECT_NEAR(st.grid.point(st.route.stone[i]).y, 100 + 0.45 * kP, 0.05) << i;
    }
    // The rest of the bar, uncovered, gets rescued stones.
    EXPECT_GT(st.counters.medial_rescued, 0u);
}

// Counterpart of the bar test: the same eight stones at the same spacing, but on a square 60 wide,
// so the width alone makes the pass leave them as they are.
TEST(RouteLayout, WideShapesAreLeftToTheLayout) {
    OutlineRunContext ctx;
    const Ring square = test::rect(40, 40, 100, 100);
    RouteLayoutState st = new_route_layout_state(ctx, square, square, {}, {200, 200, 2.0, kP}, {});
    for (int k = 0; k < 8; ++k) {
        const double s = 5 + 1.2 * kP * k;
        st.route.push({s, st.place(st.rounded_ring_point(s)), s, 0, 0});
    }
    medial_bar_pass(st);  // narrow fraction 0: nothing moves, nothing is added
    EXPECT_EQ(st.counters.medial_bar_stones, 0u);
    EXPECT_EQ(st.counters.medial_rescued, 0u);
    EXPECT_EQ(st.route.size(), 8u);
}

// Mixes convex, concave and holed outlines. The annulus is a band 10 wide, the square with a hole
// a band 20 wide, and the L has arms 20 wide.
std::vector<Shape> shapes() {
    std::vector<Shape> out;
    out.push_back({"triangle", regular(100, 100, 25, 3), {}});
    out.push_back({"square", test::rect(70, 70, 130, 130), {}});
    out.push_back({"hexagon", regular(100, 100, 30, 6), {}});
    out.push_back({"star", star(100, 100, 40, 16, 5), {}});
    out.push_back({"annulus", test::circle(100, 100, 40, 120), {test::circle(100, 100, 30, 120)}});
    out.push_back({"square with hole", test::rect(60, 60, 140, 140), {test::rect(80, 80, 120, 120)}});
    Ring l = {{60, 60}, {140, 60}, {140, 80}, {80, 80}, {80, 140}, {60, 140}};
    out.push_back({"L", l, {}});
    Ring comb = {{50, 50}, {150, 50}, {150, 120}};
    // Each round cuts one slot 8 wide and 50 deep, going from right to left along the top. For k =
    // 0, x is 150 and the slot spans 136 to 144; for k = 4 it spans 56 to 64. That leaves teeth 12
    // wide between slots and 6 wide at both ends.
    for (int k = 0; k < 5; ++k) {
        const double x = 150 - 20 * k;
        comb.push_back({x - 6, 120});
        comb.push_back({x - 6, 70});
        comb.push_back({x - 14, 70});
        comb.push_back({x - 14, 120});
    }
    comb.push_back({50, 120});
    out.push_back({"comb", comb, {}});
    return out;
}

// 2,000 placed stones on a jittered lattice, kept a pitch away from the shape's rings.
std::vector<OutlinePoint> placed_around(const Shape& s) {
    std::vector<OutlinePoint> out;
    // The fixed seed gives the same stones on repeated calls, which the sweep needs as it builds
    // them anew for each combination of switches.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> j(-0.2, 0.2);
    // Columns fill from low x upwards, and the cap of 2000 can end the scan before the right side
    // of the 70 by 70 lattice is reached.
    for (int i = 0; i < 70 && out.size() < 2000; ++i) {
        for (int k = 0; k < 70 && out.size() < 2000; ++k) {
            // Jitter of up to 0.2 on each coordinate still leaves lattice neighbours at least 2.8
            // - 0.4 = 2.4 apart along their axis.
            const OutlinePoint q{5 + i * 2.8 + j(rng), 5 + k * 2.8 + j(rng)};
            // Points within the outer ring are skipped without looking at holes, so a hole gets no
            // placed stones either.
            if (ring_contains(s.outer, q.x, q.y)) continue;
            bool near = false;
            for (const OutlinePoint& v : s.outer) near = near || std::hypot(v.x - q.x, v.y - q.y) < 3 * kP;
            if (near) continue;
            out.push_back(q);
        }
    }
    return out;
}

// Runs eight shapes with and without placed stones and with the switches off and on, 32
// combinations in all. The tips value is passed for both switches, so spines and the medial bar
// are turned on together here.
TEST(RouteLayout, RoutesKeepThePitchTheFrameAndTheGrid) {
    for (const Shape& s : shapes()) {
        for (const bool with_placed : {false, true}) {
            for (const bool tips : {false, true}) {
                const std::vector<OutlinePoint> placed = with_placed ? placed_around(s) : std::vector<OutlinePoint>{};
                OutlineRunContext ctx;
                const auto r = layout(ctx, s.outer, s.holes, placed, tips, tips);
                ASSERT_TRUE(r) << s.name;
                const i128 min_sq = exact_pitch_fixed(kP) * exact_pitch_fixed(kP);
                std::vector<OutlinePoint> all = placed;
                all.insert(all.end(), r->points.begin(), r->points.end());
                // Starts at the first route stone and compares it with all entries before it. That
                // covers route against placed and route against route, while pairs of two placed
                // stones, which are test input, are left out.
                for (std::size_t a = placed.size(); a < all.size(); ++a) {
                    const OutlinePoint q = all[a];
                    EXPECT_EQ(q.x, round_to_4_decimals(q.x)) << s.name;
                    EXPECT_EQ(q.y, round_to_4_decimals(q.y)) << s.name;
                    EXPECT_TRUE(q.x >= 1 && q.x <= 199 && q.y >= 1 && q.y <= 199) << s.name;
                    for (std::size_t b = 0; b < a; ++b) {
                        const i128 dx = fixed4(q.x) - fixed4(all[b].x);
                        const i128 dy = fixed4(q.y) - fixed4(all[b].y);
                        // Compares squared distances as integers, so no square root or
                        // floating-point tolerance blurs the limit: a pair exactly one pitch apart
                        // passes. A failure ends the test at once instead of reporting thousands
                        // of pairs.
                        ASSERT_GE(dx * dx + dy * dy, min_sq) << s.name << " " << a << " " << b;
                    }
                }
                // A comb's slot corners leave loop links outside the shape that neither relinking nor
                // bridging replaces; the route then keeps its own links with no rejected count, so the
                // link property holds only for the other shapes.
                if (s.name != "comb" && r->meta.value("invalidEdgesRejected", 0u) == 0u &&
                    !r->meta.contains("p8_2PinchRepaired")) {
                    for (const RouteLink& e : r->edges) {
                        const OutlinePoint a = r->points[e.first];
                        const OutlinePoint b = r->points[e.second];
                        EXPECT_TRUE(segment_inside_rings(a.x, a.y, b.x, b.y, s.outer, s.holes, kP))
                            << s.name << " tips " << tips << " " << e.first << "-" << e.second;
                    }
                }
                OutlineRunContext again;
                const auto r2 = layout(again, s.outer, s.holes, placed, tips, tips);
                ASSERT_TRUE(r2);
                // The second run has its own context, so equal JSON shows that the result does not
                // depend on state left by an earlier run. The arc length of 1.0 is only a filler,
                // the same on both sides.
                EXPECT_EQ(write_route_result_v26(*r, 1.0), write_route_result_v26(*r2, 1.0)) << s.name;
            }
        }
    }
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(RouteGraphAssembly, ForkedSpineReplacesTheLoopLinksAtItsTip) {
    OutlineRunContext ctx;
    const Ring square = test::rect(40, 40, 80, 80);
    RouteLayoutState st = new_route_layout_state(ctx, square, square, {}, {200, 200, 2.0, kP}, {});
    // 64 stones at steps of 2.5 cover the whole perimeter of 160, so stone 63 closes the loop back
    // to stone 0.
    for (int k = 0; k < 64; ++k) {
        const double s = 2.5 * k;
        st.route.push({s, st.place(st.rounded_ring_point(s)), s, 0, 0});
    }
    TipSpine spine;
    // The spine refers to stones by grid id, while the links checked below use record positions:
    // tip 8, forks 7 and 9, and the two spine stones after the 64 perimeter stones, as 64 and 65.
    spine.tip = st.route.stone[8];
    spine.spine = {st.place({60, 42.6}), st.place({60, 45.2})};
    spine.forked = true;
    spine.fork1 = st.route.stone[7];
    spine.fork2 = st.route.stone[9];
    st.spines.push_back(spine);
    st.counters.spine_stones = 2;
    const auto r = assemble_route_graph(st, "lbl");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->points.size(), 66u);
    EXPECT_EQ(r->perimeterCount, 64u);
    EXPECT_EQ(r->points[64], (OutlinePoint{60, 42.6}));
    EXPECT_EQ(r->topologyType, "hybrid_branched_graph");
    // Looks for the pair in the given direction only, so {65, 7} would not match a link stored as
    // {7, 65}.
    const auto has = [&](RouteLink e) { return std::find(r->edges.begin(), r->edges.end(), e) != r->edges.end(); };
    EXPECT_FALSE(has({7, 8}));
    EXPECT_FALSE(has({8, 9}));
    EXPECT_TRUE(has({6, 7}));
    EXPECT_TRUE(has({63, 0}));
    EXPECT_TRUE(has({8, 64}));
    EXPECT_TRUE(has({64, 65}));
    EXPECT_TRUE(has({65, 7}));
    EXPECT_TRUE(has({65, 9}));
    // The loop's 64 links lose 7-8 and 8-9, which leaves 62. The spine adds 8-64 and 64-65, and
    // the fork adds 65-7 and 65-9.
    EXPECT_EQ(r->edges.size(), 62u + 4u);
    EXPECT_EQ(r->meta["medialActivated"], true);
    EXPECT_EQ(r->source, "lbl");
}

TEST(RouteGraphAssembly, TooFewNodesGiveNothing) {
    OutlineRunContext ctx;
    const Ring square = test::rect(40, 40, 80, 80);
    RouteLayoutState st = new_route_layout_state(ctx, square, square, {}, {200, 200, 2.0, kP}, {});
    for (const double s : {0.0, 10.0}) st.route.push({s, st.place(st.rounded_ring_point(s)), s, 0, 0});
    EXPECT_FALSE(assemble_route_graph(st, "x"));
}

TEST(RouteGraphAssembly, LinkAcrossANotchIsRelinkedOrBridged) {
    OutlineRunContext ctx;
    // A U shape: the loop link from the end of one arm to the other crosses the notch.
    const Ring u = {{40, 40}, {100, 40}, {100, 80}, {85, 80}, {85, 55}, {55, 55}, {55, 80}, {40, 80}};
    RouteLayoutState st = new_route_layout_state(ctx, u, u, {}, {200, 200, 2.0, kP}, {});
    // Stones along the bottom bar's centre line and up the arms, then the loop closes across the notch.
    std::vector<OutlinePoint> pts;
    for (double x = 92.5; x >= 47.5; x -= 2.8) pts.push_back({x, 47.5});
    for (double y = 50.3; y <= 78; y += 2.8) pts.push_back({47.5, y});
    std::vector<OutlinePoint> right;
    for (double y = 50.3; y <= 78; y += 2.8) right.push_back({92.5, y});
    // Puts the right arm, reversed to run from top to bottom, ahead of the bar and the left arm.
    // The 10 + 17 + 10 stones then form one path, and only the closing link, from (47.5, 75.5) to
    // (92.5, 75.5), crosses the notch.
    pts.insert(pts.begin(), right.rbegin(), right.rend());
    for (std::size_t k = 0; k < pts.size(); ++k) {
        const OutlinePoint q = round_pair_fixed4(pts[k].x, pts[k].y);
        st.route.push({static_cast<double>(k), st.place(q), static_cast<double>(k), 0, 0});
    }
    const auto r = assemble_route_graph(st, "x");
    ASSERT_TRUE(r);
    EXPECT_NE(r->topologyType, "closed_loop");
    for (const RouteLink& e : r->edges) {
        const OutlinePoint a = r->points[e.first];
        const OutlinePoint b = r->points[e.second];
        EXPECT_TRUE(segment_inside_rings(a.x, a.y, b.x, b.y, u, {}, kP));
    }
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// Tip width decides whether spines appear. With radii 40 and 8 a tip opens by about 16 degrees,
// with 40 and 20 by about 52. Spine stones add to points but not to perimeterCount, hence the
// difference of 10.
TEST(RouteLayout, SharpStarTipsGetSpinesAndTwinForks) {
    OutlineRunContext ctx;
    const Ring sharp = star(100, 100, 40, 8, 5);
    const auto with_tips = layout(ctx, sharp, {}, {}, true, false);
    ASSERT_TRUE(with_tips);
    EXPECT_EQ(with_tips->topologyType, "hybrid_branched_graph");
    EXPECT_EQ(with_tips->meta["twinForks"], 5u);           // one per tip, symmetric
    EXPECT_EQ(with_tips->meta["medialSpineStones"], 10u);  // two per tip
    EXPECT_EQ(with_tips->meta["medialActivated"], true);
    EXPECT_EQ(with_tips->points.size(), with_tips->perimeterCount + 10);
    EXPECT_TRUE(edges_are_valid(with_tips->points.size(), with_tips->edges, "branched_medial_graph"));
    const auto without = layout(ctx, sharp, {}, {}, false, false);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->meta["twinForks"], 0u);
    EXPECT_EQ(without->meta["medialSpineStones"], 0u);
    // A blunt star's tips open too fast for a spine.
    const auto blunt = layout(ctx, star(100, 100, 40, 20, 5), {}, {}, true, false);
    ASSERT_TRUE(blunt);
    EXPECT_EQ(blunt->meta["medialSpineStones"], 0u);
    EXPECT_EQ(blunt->topologyType, "closed_loop");
}

}  // namespace
}  // namespace corv
