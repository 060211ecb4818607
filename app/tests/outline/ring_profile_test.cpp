/*
 * Tests two measurements taken along a ring: find_ring_corners, which reports where the outline
 * turns sharply, and build_width_profile with probe_stroke_width, which measure how wide the shape
 * is from points on its edge. Small wrappers first build the cumulative length table and pass its
 * last entry as the perimeter, since both functions expect table and total to belong to the same
 * ring. Several shapes are sized so that the sampling step falls exactly on a vertex or exactly
 * between two, which makes ties and plateaus reproducible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "outline/ring_arc.hpp"
#include "outline/ring_profile.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

std::vector<RingCorner> corners_of(const Ring& ring, double arm, double min_angle) {
    // The table holds at least one entry even for an empty ring, so cum.back() below is valid for
    // every ring the tests pass.
    const auto cum = cumulative_ring_lengths(ring);
    return find_ring_corners(ring, cum, cum.back(), arm, min_angle);
}

// The polygon through `corners`, edge i cut into pieces[i] equal parts (collinear points change
// nothing but the vertex count, which sets the corner finder's sample count).
Ring subdivided(const std::vector<OutlinePoint>& corners, const std::vector<int>& pieces) {
    // Each edge adds its start but not its end, which the next edge adds, so no point is doubled
    // and the vertex count is the sum of pieces. pieces needs one entry per corner; an entry of 0
    // would drop that corner.
    Ring out;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const OutlinePoint a = corners[i];
        const OutlinePoint b = corners[(i + 1) % corners.size()];
        for (int k = 0; k < pieces[i]; ++k) {
            const double t = static_cast<double>(k) / pieces[i];
            out.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
        }
    }
    return out;
}

const RingCorner* corner_near(const std::vector<RingCorner>& cs, OutlinePoint v, double tol) {
    for (const RingCorner& c : cs) {
        // The first corner within tol is returned, not the nearest, so tol must be small enough to
        // tell neighbouring vertices apart. The pointer refers into cs and is valid only as long
        // as that vector is left alone.
        if (std::hypot(c.x - v.x, c.y - v.y) <= tol) return &c;
    }
    return nullptr;
}

TEST(FindRingCorners, SquareHasFourConvexCornersInRingOrder) {
    const Ring square = test::rect(0, 0, 10, 10);
    const auto cs = corners_of(square, 2.2, 42);
    ASSERT_EQ(cs.size(), 4u);
    const std::vector<OutlinePoint> vertices = {{10, 0}, {10, 10}, {0, 10}, {0, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(cs[i].convex);
        // Samples need not hit the vertex, and a sample beside it measures less than the full 90
        // degrees, hence a range and not one value.
        EXPECT_LE(cs[i].turn_deg, 90.0 + 1e-9);
        EXPECT_GT(cs[i].turn_deg, 80.0);
        if (i > 0) {
            EXPECT_LT(cs[i - 1].arc, cs[i].arc);
        }
    }
    // The vertex at the ring's start (arc 0) may come first or last; every vertex has its corner.
    for (const OutlinePoint& v : vertices) EXPECT_NE(corner_near(cs, v, 0.5), nullptr) << v.x << "," << v.y;
}

TEST(FindRingCorners, LShapeInnerCornerIsConcaveWhicheverWayTheRingRuns) {
    const Ring l = {{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}};
    Ring reversed(l.rbegin(), l.rend());
    for (const Ring& ring : {l, reversed}) {
        const auto cs = corners_of(ring, 2.2, 42);
        ASSERT_EQ(cs.size(), 6u);
        for (const OutlinePoint& v : l) {
            const RingCorner* c = corner_near(cs, v, 0.5);
            ASSERT_NE(c, nullptr) << v.x << "," << v.y;
            // Only (4, 4) turns inward. Testing the reversed ring too shows that convexity is
            // judged relative to the ring's direction and not by the bare sign of the turn.
            EXPECT_EQ(c->convex, !(v.x == 4 && v.y == 4)) << v.x << "," << v.y;
        }
    }
}

TEST(FindRingCorners, OfTwoTurnsCloseTogetherTheSharperStays) {
    // A square whose corner (20, 20) is cut by a chord of 1.5: a 30 degree turn, then a 60 degree one.
    const double a = 1.5 * std::cos(30.0 * 3.141592653589793 / 180.0);
    const double b = 0.75;
    const Ring ring = {{0, 0}, {20, 0}, {20, 20 - a}, {20 - b, 20}, {0, 20}};
    const auto cs = corners_of(ring, 0.5, 25);
    EXPECT_EQ(corner_near(cs, {20, 20 - a}, 0.4), nullptr);
    const RingCorner* sharp = corner_near(cs, {20 - b, 20}, 0.4);
    ASSERT_NE(sharp, nullptr);
    EXPECT_GT(sharp->turn_deg, 30.0);  // more than the gentler turn can measure
    EXPECT_EQ(cs.size(), 4u);
}

TEST(FindRingCorners, OfTwoEqualTurnsTheFirstAlongTheRingStays) {
    // A step 1.5 high, every corner on a sample (vertex count 192 > 72 / 0.45, step 0.375).
    const std::vector<OutlinePoint> corners = {{12, 0}, {12, 1.5}, {24, 1.5}, {24, 12}, {0, 12}, {0, 0}};
    // Every edge is cut into parts of 0.375, for example 1.5 / 4 and 12 / 32, so all six corners
    // coincide with a sample and measure the same angle.
    const Ring ring = subdivided(corners, {4, 32, 28, 64, 32, 32});
    ASSERT_EQ(ring.size(), 192u);
    const auto cs = corners_of(ring, 0.5, 42);
    ASSERT_EQ(cs.size(), 5u);
    ASSERT_NE(corner_near(cs, {12, 0}, 1e-9), nullptr);
    EXPECT_EQ(corner_near(cs, {12, 1.5}, 0.5), nullptr);
    // The rivals (12, 0) and (12, 1.5) turn by 90 degrees in opposite directions, 1.5 apart. Arc 0
    // and the convex flag below confirm that the earlier one survived.
    EXPECT_DOUBLE_EQ(cs[0].arc, 0.0);
    EXPECT_DOUBLE_EQ(cs[0].turn_deg, 90.0);
    EXPECT_TRUE(cs[0].convex);
}

TEST(FindRingCorners, APlateauOfEqualAnglesGivesOneCornerAtItsMiddle) {
    // Every vertex of the square lies halfway between two samples (step 0.375, start 0.1875 early),
    // so the two samples round it measure the same angle.
    const std::vector<OutlinePoint> corners = {{0.1875, 0}, {12, 0}, {12, 12}, {0, 12}, {0, 0}};
    // The corner (12, 0) lies at arc 11.8125, which is 31.5 steps of 0.375, so samples 31 and 32
    // are equally far from it.
    const Ring ring = subdivided(corners, {31, 32, 32, 32, 1});
    ASSERT_EQ(ring.size(), 128u);
    const auto cs = corners_of(ring, 1.0, 42);
    ASSERT_EQ(cs.size(), 4u);
    for (const OutlinePoint& v : std::vector<OutlinePoint>{{12, 0}, {12, 12}, {0, 12}, {0, 0}}) {
        // The tolerance of 1e-9 is far below the 0.1875 to either sample, so only a corner placed
        // midway between them can pass.
        const RingCorner* c = corner_near(cs, v, 1e-9);
        ASSERT_NE(c, nullptr) << v.x << "," << v.y;
        EXPECT_LT(c->turn_deg, 90.0);
    }
}

TEST(FindRingCorners, DegenerateRingsHaveNoCorners) {
    EXPECT_TRUE(corners_of(Ring{}, 2.2, 42).empty());
    EXPECT_TRUE(corners_of(Ring{{1, 1}, {1, 1}, {1, 1}}, 2.2, 42).empty());
    // A circle of radius 10 turns by about 12.6 degrees over the arm: below the threshold.
    EXPECT_TRUE(corners_of(test::circle(0, 0, 10, 200), 2.2, 42).empty());
}

RingWidthProfile profile_of(const Ring& ring, const std::vector<Ring>& holes, double pitch) {
    // Each call gets its own run context, so no profile depends on one made before it.
    OutlineRunContext ctx;
    const auto cum = cumulative_ring_lengths(ring);
    return build_width_profile(ctx, ring, cum, cum.back(), holes, pitch);
}

TEST(BuildWidthProfile, SampleCountFollowsTheLengthWithinBounds) {
    const auto small = profile_of(test::circle(0, 0, 5 / (2 * 3.141592653589793), 12), {}, 2.0);
    // A perimeter just under 5 would need only about 6 samples at a spacing of 0.85, so the lower
    // bound of 48 applies. The large square would need about 470 and is cut to 360.
    EXPECT_EQ(small.sample_arcs.size(), 48u);
    EXPECT_EQ(small.sample_points.size(), 48u);
    EXPECT_EQ(small.normals.size(), 48u);
    const auto large = profile_of(test::rect(0, 0, 100, 100), {}, 2.0);
    EXPECT_EQ(large.sample_arcs.size(), 360u);
    const auto middle = profile_of(test::rect(0, 0, 30, 12.5), {}, 2.0);
    EXPECT_EQ(middle.sample_arcs.size(), 100u);  // 85 / 0.85
    EXPECT_DOUBLE_EQ(middle.sample_arcs[1], 0.85);
}

TEST(BuildWidthProfile, NormalsPointOutOfTheShapeEitherWay) {
    for (const bool reverse : {false, true}) {
        Ring ring = test::rect(0, 0, 30, 12.5);
        if (reverse) std::reverse(ring.begin(), ring.end());
        const auto prof = profile_of(ring, {}, 2.0);
        for (std::size_t k = 0; k < prof.normals.size(); ++k) {
            const OutlinePoint p = prof.sample_points[k];
            const OutlinePoint nrm = prof.normals[k];
            EXPECT_NEAR(std::hypot(nrm.x, nrm.y), 1.0, 1e-9);
            // A short step of 0.1 along the normal has to leave the ring, for both directions of
            // travel.
            EXPECT_FALSE(ring_contains(ring, p.x + 0.1 * nrm.x, p.y + 0.1 * nrm.y)) << k;
        }
    }
}

TEST(BuildWidthProfile, StraightBandIsNarrow) {
    const auto prof = profile_of(test::rect(0, 0, 40, 1.0), {}, 2.0);
    // The two long sides make up 80 of the perimeter of 82, about 0.98; the bound leaves room for
    // samples at and near the short ends.
    EXPECT_GT(prof.narrow_fraction, 0.85);
    EXPECT_LE(prof.narrow_fraction, 1.0);
    EXPECT_NEAR(prof.width_p90, 1.0, 0.05);
}

TEST(BuildWidthProfile, WideBlobMeasuresNothing) {
    const auto prof = profile_of(test::circle(0, 0, 20, 200), {}, 2.0);
    // The opposite side is up to 40 away, too far to be measured at this pitch. width_p90 then
    // comes back as 999 and not 0, so an unmeasured shape cannot pass for a thin one. The
    // zero-perimeter ring gives the same pair.
    EXPECT_EQ(prof.narrow_fraction, 0.0);
    EXPECT_EQ(prof.width_p90, 999.0);
    const auto empty = profile_of(Ring{{3, 3}, {3, 3}, {3, 3}}, {}, 2.0);
    EXPECT_EQ(empty.narrow_fraction, 0.0);
    EXPECT_EQ(empty.width_p90, 999.0);
}

TEST(ProbeStrokeWidth, ANearerHoleWinsOverTheOppositeSide) {
    const Ring outer = test::rect(0, 0, 40, 2);
    const std::vector<Ring> holes = {test::rect(19.6, 0.4, 20.4, 0.8)};
    OutlineRunContext ctx;
    const auto cum = cumulative_ring_lengths(outer);
    const double L = cum.back();
    const auto prof = build_width_profile(ctx, outer, cum, L, holes, 2.0);
    const OutlineShape region = build_shape_index(ctx, outer, holes);
    // The empty outer ring leaves only the holes in this index, so the probe can look for a hole
    // apart from the outer boundary.
    const OutlineShape holes_only = build_shape_index(ctx, RingView{}, holes);

    const OutlinePoint P{20, 0};
    // The probe starts on the bottom edge at arc 20, directly below the hole, whose lower side is
    // at y = 0.4. The top edge at y = 2 is also within the reach of 2.3, so the nearer hit has to
    // be chosen.
    const auto w = probe_stroke_width(ctx, 20, P, L, 2.3, outer, 1, region, holes_only, prof.samples());
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR(w->width, 0.4, 1e-12);
    EXPECT_NEAR(w->opposite.y, 0.4, 1e-12);

    // Without the hole the far side answers.
    const OutlineShape plain = build_shape_index(ctx, outer, {});
    // holes_only is still passed here, but with 0 in place of 1 its hole no longer answers and the
    // top edge is found.
    const auto far = probe_stroke_width(ctx, 20, P, L, 2.3, outer, 0, plain, holes_only, prof.samples());
    ASSERT_TRUE(far.has_value());
    EXPECT_NEAR(far->width, 2.0, 0.5);
    EXPECT_DOUBLE_EQ(far->opposite.y, 2.0);
    // Beyond the reach neither answers.
    EXPECT_FALSE(probe_stroke_width(ctx, 20, P, L, 0.3, outer, 1, region, holes_only, prof.samples()).has_value());
}

}  // namespace
}  // namespace corv
