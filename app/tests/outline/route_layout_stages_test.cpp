/*
 * Tests the stages that lay stones along a ring, one at a time and on small inputs. Corner pins
 * come first, plan_span_counts then divides the arcs between them into segments, and fill_spans
 * places the stones; the filling tests call them in that order on one shared RouteLayoutState. The
 * bridging and pruning tests skip these steps and push stones into the route by hand. The planning
 * tests need no state at all, only pins, a ring length and the pitch.
 */
#include "outline/route_layout_stages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "outline/exact_grid.hpp"
#include "outline/fixed4.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::kP;

// Each pin gets its position in the list as its stone number and a 90 degree angle, so the stone
// number shows which pin ended up where.
std::vector<CornerPin> pins_at(std::vector<double> arcs) {
    std::vector<CornerPin> out;
    for (std::size_t k = 0; k < arcs.size(); ++k) out.push_back({arcs[k], k, 90});
    return out;
}

TEST(RouteSpanCounts, RegularPolygonIsOneLockedGroup) {
    // The sixth span closes the ring, from arc 50 to 60, so all six are 10 long and share one
    // count.
    const SpanPlan plan = plan_span_counts(pins_at({0, 10, 20, 30, 40, 50}), {}, 60, kP);
    EXPECT_EQ(plan.hard_groups, 1u);
    ASSERT_EQ(plan.counts.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(plan.counts[i], plan.counts[0]);
        EXPECT_EQ(plan.locked[i], 1);
        EXPECT_DOUBLE_EQ(plan.lengths[i], 10);
    }
    EXPECT_EQ(plan.counts[0], 3u);  // never closer than 1.001 p: 10 / 4 = 2.5 is not tried
}

TEST(RouteSpanCounts, NeighbouringSingleSpansMergeWithinSevenPercent) {
    struct Case {
        double second;  // in pitches
        std::size_t groups;
    };
    // Spans of 10 p and 10.65 p differ by 6.5 percent and form one group; 10 p and 10.8 p differ
    // by 8 percent, and neither then counts as a group.
    for (const Case c : {Case{10.65, 1}, Case{10.8, 0}}) {
        const double a = 10 * kP;
        const double b = c.second * kP;
        const SpanPlan plan = plan_span_counts(pins_at({0, a, a + b}), {}, a + b + 1 * kP, kP);
        EXPECT_EQ(plan.hard_groups, c.groups) << c.second;
        EXPECT_EQ(plan.counts[2], 1u);   // the short span keeps count 1
        EXPECT_EQ(plan.locked[2], 0);    // and is never locked
    }
}

TEST(RouteSpanCounts, SinglePinGivesOneSpanOfTheWholeRing) {
    // The only span starts and ends at the same pin. Three segments give 3.5 / 3 = 1.17 p each,
    // while two would give 1.75 p and four 0.875 p, which is closer than the pitch.
    const SpanPlan plan = plan_span_counts(pins_at({5}), {}, 3.5 * kP, kP);
    ASSERT_EQ(plan.lengths.size(), 1u);
    EXPECT_DOUBLE_EQ(plan.lengths[0], 3.5 * kP);
    EXPECT_EQ(plan.counts[0], 3u);  // 1 and 2 segments are ruled out by the penalty above 1.24 p
    EXPECT_EQ(plan.hard_groups, 0u);
}

TEST(RouteSpanCounts, TwinPinsJoinTheCycleAfterCornerPinsOfEqualArc) {
    // Stone numbers 7 and 8 cannot be mistaken for the corner pins' 0 and 1, so the cycle's order
    // can be read from them.
    const std::vector<CornerPin> twins = {{0, 7, 180}, {20, 8, 180}};
    const SpanPlan plan = plan_span_counts(pins_at({0, 10}), twins, 30, kP);
    ASSERT_EQ(plan.cycle.size(), 4u);
    EXPECT_EQ(plan.cycle[0].stone, 0u);
    EXPECT_EQ(plan.cycle[1].stone, 7u);
    EXPECT_DOUBLE_EQ(plan.lengths[0], 30);  // two pins at one arc: a span of 0 counts as P
}

// What a layout state is built from. Each test declares it before the state, so it is destroyed
// after it.
struct SquareLayout {
    OutlineRunContext ctx;
    Ring ring;
    std::vector<OutlinePoint> placed;
    std::vector<RingCorner> corners;
};

// Placed stones are handed over here, so a test must fill s.placed before this call. Corner k lies
// at arc side * k, since the ring starts at its corner (10, 10).
RouteLayoutState square_state(SquareLayout& s, double side) {
    s.ring = test::rect(10, 10, 10 + side, 10 + side);
    s.corners.clear();
    for (int k = 0; k < 4; ++k) s.corners.push_back({side * k, s.ring[k].x, s.ring[k].y, 90, true});
    return new_route_layout_state(s.ctx, s.ring, s.ring, {}, {100, 100, 2.0, kP}, s.placed);
}

TEST(RouteSpanFilling, CountTwoSpansGetTheirMidpoints) {
    SquareLayout s;
    RouteLayoutState st = square_state(s, 5.3);
    ASSERT_TRUE(place_corner_pins(st, s.corners));
    EXPECT_EQ(st.counters.corner_pins, 4u);
    const SpanPlan plan = plan_span_counts(st.pins, st.twin_pins, st.length, kP);
    fill_spans(st, plan);
    ASSERT_EQ(st.route.size(), 8u);
    // Each side of 5.3 is cut in two segments of 2.65, so the first middle stone sits at x = 10 +
    // 2.65. Four corners and four middles make the eight stones.
    EXPECT_EQ(st.grid.point(st.route.stone[1]), (OutlinePoint{12.65, 10}));
    for (std::size_t i = 1; i < 8; ++i) EXPECT_LT(st.route.s[i - 1], st.route.s[i]);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(st.route.locked[i], 1);  // one group of four spans
}

TEST(RouteSpanFilling, BlockedMiddleIsFilledStretchByStretch) {
    SquareLayout s;
    s.placed = {{30, 9}};  // a placed stone just below the middle of the bottom edge
    RouteLayoutState st = square_state(s, 40);
    ASSERT_TRUE(place_corner_pins(st, s.corners));
    fill_spans(st, plan_span_counts(st.pins, st.twin_pins, st.length, kP));
    std::size_t bottom = 0;
    // Distances are compared as squared integers on the fixed grid, so no tolerance is needed for
    // stones exactly one pitch apart.
    const i128 min_sq = exact_pitch_fixed(kP) * exact_pitch_fixed(kP);
    for (std::size_t i = 0; i < st.route.size(); ++i) {
        const OutlinePoint q = st.grid.point(st.route.stone[i]);
        if (q.y == 10 && q.x > 10 && q.x < 50) ++bottom;
        const i128 dx = fixed4(q.x) - fixed4(30);
        const i128 dy = fixed4(q.y) - fixed4(9);
        EXPECT_GE(dx * dx + dy * dy, min_sq);
    }
    // Each half of the edge is 20 mm long and holds fewer than twelve stones at this pitch, so one
    // filled half cannot reach this number.
    EXPECT_GE(bottom, 12u);  // both sides of the blocked middle are filled
}

TEST(RouteSpanFilling, NoUsableCornerPinsTheFirstFreeTwelfth) {
    SquareLayout s;
    s.placed = {{10, 10}};  // blocks arc 0
    RouteLayoutState st = square_state(s, 24);
    // Without corners one pin is still set, since the spans need a start. Its angle stays 0
    // because it marks no corner.
    ASSERT_TRUE(place_corner_pins(st, {}));
    ASSERT_EQ(st.pins.size(), 1u);
    EXPECT_DOUBLE_EQ(st.pins[0].s, 8);  // 96 / 12
    EXPECT_EQ(st.pins[0].angle, 0);
}

TEST(RouteSpanFilling, SharperCornerKeepsItsPinWhenTwoCollide) {
    SquareLayout s;
    RouteLayoutState st = square_state(s, 24);
    // The 70 degree corner comes first in the list, so the 95 degree one must win by its angle and
    // not by its position.
    const std::vector<RingCorner> corners = {{0, 10, 10, 70, true}, {1, 11, 10, 95, true}, {2, 12, 10, 40, true},
                                             {3, 13, 10, 80, false}};
    ASSERT_TRUE(place_corner_pins(st, corners));
    ASSERT_EQ(st.pins.size(), 1u);  // (10, 10) is too close to (11, 10); 40 degrees and concave never count
    EXPECT_EQ(st.pins[0].angle, 95);
}

TEST(RouteBridges, WideLinksGetAMiddleStone) {
    SquareLayout s;
    RouteLayoutState st = square_state(s, 40);
    for (const double arc : {0.0, 2.6, 5.2, 10.4, 13.0, 15.6}) {
        const OutlinePoint q = st.rounded_ring_point(arc);
        st.route.push({arc, st.place(q), arc, 0, 0});
    }
    // Links 5.2 -> 10.4 (2 p) and 15.6 -> 0 (the long way round) are wide; only the first has
    // room within 0.85 p of no stone... the long one too.
    bridge_route(st);
    EXPECT_GE(st.counters.bridges, 1u);
    bool middle = false;
    // The middle of 5.2 and 10.4 is 7.8; the loop looks for it by home arc, as the stone's index
    // in the route is not fixed.
    for (std::size_t i = 0; i < st.route.size(); ++i) middle = middle || std::fabs(st.route.home[i] - 7.8) < 1e-9;
    EXPECT_TRUE(middle);
}

TEST(RoutePruning, FiveStonesAreNeverPruned) {
    SquareLayout s;
    RouteLayoutState st = square_state(s, 40);
    // The stones are pushed in ascending arc order, and the last link back to arc 0 runs round
    // nearly the whole ring.
    for (const double arc : {0.0, 2.6, 5.2, 7.8, 10.4}) st.route.push({arc, st.place(st.rounded_ring_point(arc)), arc, 0, 0});
    prune_route(st);
    EXPECT_EQ(st.route.size(), 5u);
    EXPECT_EQ(st.counters.pruned, 0u);
}

TEST(RouteLockedArcs, CornerAnglesAndLocksAreCollected) {
    const std::vector<double> angles = {0, 110, 50, 0};
    // There is one lock fewer than there are arcs: the last stone has no entry and counts as
    // unlocked. Arc 2 is collected for its 110 degree angle and arc 3 has its lock set.
    const std::vector<std::uint8_t> locked = {0, 0, 1};
    const std::vector<double> arcs = {1, 2, 3, 4};
    EXPECT_EQ(collect_locked_arcs(angles, locked, arcs), (std::vector<double>{2, 3}));
}

}  // namespace
}  // namespace corv
