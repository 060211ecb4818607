/*
 * Checks how a ring's arc-length table is built and how positions are looked up in it.
 * cumulative_ring_lengths turns a ring into running distances, and that table goes with the same
 * points into point_at_ring_length, which wraps around the closed ring. locate_arc_length does a
 * similar lookup on an open polyline with hand-written tables: it clamps instead of wrapping and
 * throws on an unusable total.
 */
#include "outline/ring_arc.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "outline/engine_stop.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

TEST(RingArc, CumulativeLengths) {
    EXPECT_EQ(cumulative_ring_lengths(test::rect(0, 0, 1, 1)), (std::vector<double>{0, 1, 2, 3, 4}));
    // The table has one entry more than the ring has points, because the edge back to the first
    // point is counted too. Even an empty ring gives a single 0, so callers can read back() as the
    // perimeter.
    EXPECT_EQ(cumulative_ring_lengths(Ring{{3, 4}}), (std::vector<double>{0, 0}));
    EXPECT_EQ(cumulative_ring_lengths(Ring{}), (std::vector<double>{0}));
    // Coordinates 1e200 apart: the plain sum of squares would overflow.
    const std::vector<double> far = cumulative_ring_lengths(Ring{{0, 0}, {1e200, 1e200}});
    ASSERT_EQ(far.size(), 3u);
    EXPECT_TRUE(std::isfinite(far[1]));
    EXPECT_DOUBLE_EQ(far[1], std::sqrt(2.0) * 1e200);
    EXPECT_TRUE(std::isnan(cumulative_ring_lengths(Ring{{0, 0}, {NAN, 1}})[1]));
}

TEST(RingArc, PointAtRingLengthWrapsBothWays) {
    const Ring sq = test::rect(0, 0, 1, 1);
    const std::vector<double> c = cumulative_ring_lengths(sq);
    struct Case {
        double s;
        OutlinePoint p;
    };
    // The perimeter is 4, so 4.5 and -3.5 both wrap to 0.5, and 4 wraps to the start. -0.5 wraps
    // to 3.5, halfway down the closing edge from (0, 1) to (0, 0).
    for (const Case k : {Case{0.5, {0.5, 0}}, Case{4.5, {0.5, 0}}, Case{-3.5, {0.5, 0}}, Case{4, {0, 0}},
                         Case{3.5, {0, 0.5}}, Case{0, {0, 0}}, Case{1.25, {1, 0.25}}, Case{-0.5, {0, 0.5}}}) {
        EXPECT_EQ(point_at_ring_length(sq, c, k.s), k.p) << k.s;
    }
}

TEST(RingArc, PointAtRingLengthDegenerateRings) {
    // A repeated point: s = 0 lands on the segment from the second point.
    const Ring rep{{0, 0}, {0, 0}, {2, 0}};
    EXPECT_EQ(point_at_ring_length(rep, cumulative_ring_lengths(rep), 0), (OutlinePoint{0, 0}));
    // The table is {0, 0, 2, 4}, so 3 is halfway along the closing edge from (2, 0) to the origin.
    EXPECT_EQ(point_at_ring_length(rep, cumulative_ring_lengths(rep), 3), (OutlinePoint{1, 0}));
    // Zero perimeter: the first point for every s, never NaN.
    const Ring dot{{2, 3}, {2, 3}};
    for (double s : {0.0, 1.5, -7.0}) EXPECT_EQ(point_at_ring_length(dot, cumulative_ring_lengths(dot), s), (OutlinePoint{2, 3}));
    const Ring one{{5, 6}};
    EXPECT_EQ(point_at_ring_length(one, cumulative_ring_lengths(one), 1), (OutlinePoint{5, 6}));
}

TEST(RingArc, LocateArcLengthClamps) {
    // An open polyline (0,0) -> (2,0) -> (2,3) with a repeated point at the end.
    const std::vector<OutlinePoint> pts{{0, 0}, {2, 0}, {2, 3}, {2, 3}};
    const std::vector<double> c{0, 2, 5, 5};
    struct Case {
        double s;
        OutlinePoint p;
    };
    for (const Case k : {Case{-2, {0, 0}}, Case{0, {0, 0}}, Case{1, {1, 0}}, Case{2, {2, 0}}, Case{3.5, {2, 1.5}},
                         Case{5, {2, 3}}, Case{9, {2, 3}}}) {
        EXPECT_EQ(locate_arc_length(5, c, pts, k.s), k.p) << k.s;
    }
    // A segment shorter than 1e-9 is taken as that long: the fraction stays within [0, 1].
    const std::vector<OutlinePoint> tiny{{0, 0}, {1e-12, 0}};
    const std::vector<double> tc{0, 1e-12};
    const OutlinePoint q = locate_arc_length(1e-12, tc, tiny, 1e-12);
    // The fraction is 1e-12 / 1e-9 = 0.001, which puts x at 0.001 * 1e-12 = 1e-15 instead of at
    // the segment's end.
    EXPECT_NEAR(q.x, 1e-15, 1e-27);
    EXPECT_EQ(q.y, 0);
    // Two entries only: lo 0, hi 1.
    EXPECT_EQ(locate_arc_length(2, std::vector<double>{0, 2}, std::vector<OutlinePoint>{{0, 0}, {0, 2}}, 0.5),
              (OutlinePoint{0, 0.5}));
}

TEST(RingArc, LocateArcLengthStopsOnBrokenTotal) {
    const std::vector<OutlinePoint> pts{{0, 0}, {1, 0}};
    const std::vector<double> c{0, 1};
    for (double total : {-1.0, static_cast<double>(NAN)}) {
        try {
            locate_arc_length(total, c, pts, 0.5);
            // Without this line a call that returns normally would let the test pass.
            ADD_FAILURE() << "no stop for total " << total;
        } catch (const OutlineEngineStop& e) {
            EXPECT_STREQ(e.what(), "min > max, or either was NaN");
        }
    }
}

}  // namespace
}  // namespace corv
