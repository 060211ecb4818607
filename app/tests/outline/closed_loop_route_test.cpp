/*
 * Runs solve_closed_loop_v25 on synthetic rings and checks both the route and the way it was
 * reached. Each test builds a run context, solves through it, and passes a route it expects to
 * expect_sound_route, which checks spacing, grid and links. The route's source and pinnedTips,
 * with the trial count left in the context, tell whether the smooth route or the pinned corners
 * gave the answer. Several tests call the corner detector first, to show that the ring has the
 * corners the case depends on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "outline/closed_loop_route.hpp"
#include "outline/exact_grid.hpp"
#include "outline/ring_arc.hpp"
#include "outline/run_context.hpp"
#include "outline/trial_grid.hpp"
#include "outline_fixtures.hpp"
#include "route_checks.hpp"
#include "route_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr double kFrameSide = 200;
constexpr double kHole = 2.0;

// Goes with shared = true in solve(); plain_run() is its counterpart without a prefix cache. Both
// switch the grid profile on because the tests read its trial count after solving.
OutlineRunContext shared_run() {
    OutlineRunContext ctx;
    ctx.prefix_cache = SharedPrefixCache::fresh(true, true);
    ctx.grid_profile.on = true;
    return ctx;
}

OutlineRunContext plain_run() {
    OutlineRunContext ctx;
    ctx.grid_profile.on = true;
    return ctx;
}

using test::points_of;

// Every stone on the 0.0001 mm grid, inside the frame, and the pitch from the placed stones and from
// each other; the links close one loop over all of them.
void expect_sound_route(const json& route, const std::vector<OutlinePoint>& existing, double pitch) {
    // The ASSERT macros leave a function by a bare return, so this helper has to return void; they
    // end the helper, not the test that called it.
    ASSERT_TRUE(route.is_object());
    const auto pts = points_of(route);
    ASSERT_GE(pts.size(), 3u);
    EXPECT_EQ(route["perimeterCount"], pts.size());
    EXPECT_EQ(route["medialBranchCount"], 0u);
    EXPECT_EQ(route["meta"]["twinForks"], 0u);
    EXPECT_EQ(route["meta"]["medialActivated"], false);
    EXPECT_EQ(route["topologyType"], "closed_loop");
    ASSERT_EQ(route["explicitGraphEdges"].size(), pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // Stones are listed in loop order, so link i joins stone i to the next and the last wraps
        // to 0: with 10 stones, link 9 is {9, 0}.
        EXPECT_EQ(route["explicitGraphEdges"][i], json::array({i, (i + 1) % pts.size()}));
    }
    test::expect_spaced_on_grid(new_exact_grid(kFrameSide, kFrameSide, kHole, pitch), existing, pts);
}

// The context is taken by reference so that the caller can read the trial count afterwards. A null
// result means that no route was found.
json solve(OutlineRunContext& ctx, const Ring& ring, double pitch, const std::vector<OutlinePoint>& existing = {},
           bool shared = true) {
    return solve_closed_loop_v25(ctx, ring, kFrameSide, kFrameSide, kHole, pitch, existing, shared);
}

TEST(ClosedLoopRoute, ShortOrBrokenRingsHaveNoRoute) {
    OutlineRunContext ctx = shared_run();
    // Perimeter 7.2 < 2.4 * 3.1.
    EXPECT_TRUE(solve(ctx, test::rect(50, 50, 51.8, 51.8), 3.1).is_null());
    EXPECT_TRUE(solve(ctx, Ring{{50, 50}, {NAN, 60}, {60, 60}}, 2.0).is_null());
    EXPECT_TRUE(solve(ctx, Ring{{50, 50}, {INFINITY, 60}, {60, 60}}, 2.0).is_null());
    // A perimeter of 40 is not below 2.4 * 0, and a less-than test against NaN is false, so the
    // length limit alone would not turn these two pitches away.
    EXPECT_TRUE(solve(ctx, test::rect(50, 50, 60, 60), 0.0).is_null());
    EXPECT_TRUE(solve(ctx, test::rect(50, 50, 60, 60), NAN).is_null());
}

TEST(ClosedLoopRoute, CircleTakesTheSmoothRoute) {
    const Ring circle = test::circle(100, 100, 5, 360);
    const auto cum = cumulative_ring_lengths(circle);
    // Without corners there is nothing to pin, so the route below has to be the smooth one.
    EXPECT_TRUE(detect_ring_corners_v25(circle, cum, cum.back(), 2.5, 42).empty());
    OutlineRunContext ctx = shared_run();
    const json route = solve(ctx, circle, 3.0);
    expect_sound_route(route, {}, 3.0);
    EXPECT_EQ(route["source"], "p2_b_smooth");
    EXPECT_EQ(route["meta"]["pinnedTips"], 0u);
    // The ring is about 31.4 long, and 31.4 / 3 gives 10 whole pitches. Ten even stones on radius
    // 5 are 10 * sin(18°) = 3.09 apart, just over the pitch, so the first trial already succeeds.
    EXPECT_EQ(route["points"].size(), 10u);
    EXPECT_EQ(ctx.grid_profile.trials, 1u);
}

TEST(ClosedLoopRoute, BlockedCircleTriesTenNineAndEightStonesThenGivesUp) {
    const Ring circle = test::circle(100, 100, 5, 360);
    // Placed stones on the ring itself: no ring point is a pitch away from all of them.
    const std::vector<OutlinePoint> blockers = test::circle(100, 100, 5, 12, 0.01);
    // The stone counts and phases tried must not depend on whether the prefix cache is shared.
    for (const bool shared : {true, false}) {
        OutlineRunContext ctx = shared ? shared_run() : plain_run();
        EXPECT_TRUE(solve(ctx, circle, 3.0, blockers, shared).is_null());
        EXPECT_EQ(ctx.grid_profile.trials, 12u);  // 10, 9, 8 stones at four phases; 7 are too sparse
    }
}

TEST(ClosedLoopRoute, SmoothRouteNeverTriesFewerThanThreeStones) {
    // floor(L / p) = 2: three stones are tried, they cannot keep the pitch, and the single start pin
    // leaves too few stones.
    const Ring tiny = test::circle(100, 100, 2.5 / (2 * 3.141592653589793), 64);
    // The length of about 2.5 is just over 2.4 pitches, so the ring gets past the length limit and
    // the trials really run. Three even stones on it are only about 0.69 apart, and all four
    // phases fail.
    OutlineRunContext ctx = shared_run();
    EXPECT_TRUE(solve(ctx, tiny, 1.0).is_null());
    EXPECT_EQ(ctx.grid_profile.trials, 4u);
}

// Two tangents from a tip to a circle of radius r: one convex corner turning by 90 degrees.
Ring teardrop(double cx, double cy, double r) {
    Ring out;
    // The tip comes first, and later code relies on finding it at ring[0]. At r * sqrt(2) from the
    // centre its tangents touch the circle at 45 and 315 degrees, which is where the arc below
    // starts and ends; the ring's closing edge is the second tangent.
    out.push_back({cx + r * std::sqrt(2.0), cy});
    for (int i = 0; i <= 180; ++i) {
        const double a = 3.141592653589793 / 4 + 1.5 * 3.141592653589793 * i / 180;
        out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return out;
}

TEST(ClosedLoopRoute, OneConvexCornerIsPinnedAndLocked) {
    const Ring ring = teardrop(100, 100, 10);
    const auto cum = cumulative_ring_lengths(ring);
    const auto corners = detect_ring_corners_v25(ring, cum, cum.back(), 2.5, 42);
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_TRUE(corners[0].convex);
    EXPECT_GE(corners[0].turn_deg, 50.0);
    OutlineRunContext ctx = shared_run();
    const json route = solve(ctx, ring, 2.6);
    expect_sound_route(route, {}, 2.6);
    EXPECT_EQ(route["source"], "p2_b_corner_dp");
    EXPECT_EQ(route["meta"]["pinnedTips"], 1u);
    EXPECT_EQ(ctx.grid_profile.trials, 0u);  // the smooth route was never tried
    const auto pts = points_of(route);
    // Route points lie on the 0.0001 grid, so the corner has to be rounded the same way before the
    // exact comparison can find it.
    const OutlinePoint pin{round_to_4_decimals(corners[0].x), round_to_4_decimals(corners[0].y)};
    EXPECT_NE(std::find(pts.begin(), pts.end(), pin), pts.end());
    // The ring is about 67.1 long, room for 25.8 pitches; 0.8 of that is 20.65, cut to 20. The pin
    // must not cost the route more than about a fifth of its stones.
    EXPECT_GE(pts.size(), static_cast<std::size_t>(cum.back() / 2.6 * 0.8));
}

TEST(ClosedLoopRoute, BlockedConvexCornerFallsToTheSmoothRoute) {
    const Ring ring = teardrop(100, 100, 10);
    const OutlinePoint tip = ring[0];
    // At 0.9 * 2.6 = 2.34 from the tip, the blocker is nearer than a pitch, so no stone can sit on
    // the corner itself.
    const std::vector<OutlinePoint> blocker = {{tip.x + 0.9 * 2.6, tip.y}};
    OutlineRunContext ctx = shared_run();
    const json route = solve(ctx, ring, 2.6, blocker);
    expect_sound_route(route, blocker, 2.6);
    EXPECT_EQ(route["source"], "p2_b_smooth");
    EXPECT_GE(ctx.grid_profile.trials, 1u);
}

TEST(ClosedLoopRoute, ConcaveCornersArePinnedOnlyAfterTheSmoothRouteFails) {
    // An L whose convex corners are all blocked from outside; the smooth ring cannot dodge all
    // five blockers, so the concave corner takes the pin.
    const double p = 2.6;
    const Ring ring = test::letter_l(80, 80, 30);
    std::vector<OutlinePoint> blockers;
    const auto cum = cumulative_ring_lengths(ring);
    for (const RingCorner& c : detect_ring_corners_v25(ring, cum, cum.back(), 2.5, 42)) {
        // The concave corner is left unblocked, since it is the one that must take the pin in the
        // end.
        if (!c.convex) continue;
        // Outwards along the corner's bisector, 0.9 pitch away.
        const RingBox box = ring_box(ring);
        const double dx = c.x <= (box.min_x + box.max_x) / 2 ? -1 : 1;
        const double dy = c.y <= (box.min_y + box.max_y) / 2 ? -1 : 1;
        // Moving 1.65 along both axes puts the blocker 2.34 from the corner, under the pitch of
        // 2.6.
        blockers.push_back({c.x + dx * 0.9 * p / std::sqrt(2.0), c.y + dy * 0.9 * p / std::sqrt(2.0)});
    }
    ASSERT_EQ(blockers.size(), 5u);
    OutlineRunContext ctx = shared_run();
    const json route = solve(ctx, ring, p, blockers);
    expect_sound_route(route, blockers, p);
    EXPECT_EQ(route["source"], "p2_b_corner_dp");
    EXPECT_EQ(route["meta"]["pinnedTips"], 1u);
    // At least one stone count went through its four phases before the corners were used, which
    // shows that the smooth route came first.
    EXPECT_GE(ctx.grid_profile.trials, 4u);
}

TEST(ClosedLoopRoute, GapFillsOnTriangles) {
    // Equilateral triangles at pitch 10: every vertex pinned. A side of 19.5 (between 1.9 p and
    // 2 p) cannot take its middle stone, a side of 22 takes exactly its middle.
    const double p = 10;
    struct Case {
        double side;
        std::size_t stones;
    };
    // Half of 19.5 is 9.75, under the pitch, so only the three vertices remain. Half of 22 is 11,
    // which fits one stone on each side: 3 + 3 = 6.
    for (const Case c : {Case{19.5, 3}, Case{22, 6}}) {
        const double h = c.side * std::sqrt(3.0) / 2;
        const Ring tri = {{60, 60}, {60 + c.side, 60}, {60 + c.side / 2, 60 + h}};
        OutlineRunContext ctx = shared_run();
        const json route = solve(ctx, tri, p);
        expect_sound_route(route, {}, p);
        EXPECT_EQ(route["meta"]["pinnedTips"], 3u) << c.side;
        EXPECT_EQ(route["points"].size(), c.stones) << c.side;
    }
}

TEST(ClosedLoopRingCorners, KeptCornersAreApartAndInArcOrder) {
    // The last ring turns only 3.6 degrees at each vertex, yet it must yield corners above 42
    // degrees. The turn therefore has to be measured over a stretch of the ring and not at single
    // vertices; the radius 5 circle above yields none with the same arguments.
    const std::vector<Ring> rings = {test::rect(10, 10, 30, 30), test::star(50, 50, 20, 8, 5),
                                     test::star(50, 50, 6, 3, 7), test::letter_e(10, 10, 25),
                                     test::circle(50, 50, 3, 100)};
    for (const Ring& ring : rings) {
        const auto cum = cumulative_ring_lengths(ring);
        const double L = cum.back();
        const auto cs = detect_ring_corners_v25(ring, cum, L, 2.5, 42);
        EXPECT_FALSE(cs.empty());
        for (std::size_t i = 0; i < cs.size(); ++i) {
            EXPECT_GT(cs[i].turn_deg, 42.0);
            if (i > 0) {
                EXPECT_LE(cs[i - 1].arc, cs[i].arc);
            }
            for (std::size_t j = i + 1; j < cs.size(); ++j) {
                const double d = std::fabs(cs[i].arc - cs[j].arc);
                // Arc positions wrap at the ring's start, so the shorter way round counts: on a
                // ring of length 80, corners at 1 and 79 are 2 apart, not 78.
                EXPECT_GE(std::min(d, L - d), 2.0);
                EXPECT_GE(std::hypot(cs[i].x - cs[j].x, cs[i].y - cs[j].y), 1.8);
            }
        }
    }
}

TEST(ClosedLoopRoute, PropertiesOnManyShapesWithPlacedStones) {
    const double p = 2.6;
    std::vector<Ring> rings;
    for (const double r : {4.0, 7.5, 12.0, 25.0}) rings.push_back(test::circle(100, 100, r, 180));
    rings.push_back(test::ellipse(100, 100, 30, 12, 200, 0.3));
    rings.push_back(test::rect(70, 80, 120, 110));
    rings.push_back(test::rect(90, 90, 97, 96));
    rings.push_back(test::star(100, 100, 30, 12, 5));
    rings.push_back(test::star(100, 100, 12, 7, 9, 0.2));
    rings.push_back(test::letter_l(70, 70, 40));
    rings.push_back(test::letter_t(70, 70, 40));
    rings.push_back(test::letter_e(70, 70, 40));
    rings.push_back(test::letter_c(70, 70, 40));
    std::size_t found = 0;
    std::uint64_t seed = 1;
    for (const Ring& ring : rings) {
        for (const double clearance : {0.4 * p, 1.5 * p}) {
            // A new seed for each case gives it its own stones, and the same ones on every run.
            const auto existing = test::stones_around(ring, clearance, 8, p, 150, seed++);
            OutlineRunContext shared_ctx = shared_run();
            OutlineRunContext plain_ctx = plain_run();
            const json a = solve(shared_ctx, ring, p, existing, true);
            const json b = solve(plain_ctx, ring, p, existing, false);
            // Sharing the prefix cache may change the work done but not the answer, so both
            // results must be equal, null included.
            EXPECT_EQ(a, b) << "ring " << (&ring - rings.data());
            if (a.is_null()) continue;
            ++found;
            expect_sound_route(a, existing, p);
        }
    }
    // Thirteen rings at two clearances make 26 cases. Up to six may end without a route; more
    // would mean that the soundness check above had too little to look at.
    EXPECT_GE(found, 20u);
}

}  // namespace
}  // namespace corv
