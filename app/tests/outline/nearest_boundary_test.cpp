/*
 * Checks the indexed nearest-boundary search against a plain scan over the rings, which must agree
 * to the last bit, ties included. A shape index is built from an outer ring and its holes, then
 * queried for the nearest segment, the nearest point, or the nearest point within a radius. The
 * radius query also takes a run context and is tried with and without the flag that bounded_run
 * sets. Small shapes with distances worked by hand pin the edge cases, and a long random run
 * covers the rest.
 */
#include "outline/nearest_boundary.hpp"

#include <gtest/gtest.h>

#include <random>

#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::rect;

OutlineRunContext bounded_run() {
    OutlineRunContext ctx;
    // The route must be created before its flag can be written.
    ctx.route.emplace();
    ctx.route->local_membership = true;
    return ctx;
}

TEST(NearestBoundary, VertexQueryReportsTheFirstEdge) {
    const Ring square = rect(0, 0, 4, 4);
    const OutlineShape shape = build_shape_index(square, {});
    // The corner (0, 0) ends the closing edge and starts the first one, both at distance 0. The
    // earlier edge, id 0, has to win in the index as in the scan.
    for (const NearestSegment& s : {nearest_boundary_segment(shape, 0, 0), nearest_segment_in_rings(square, {}, 0, 0)}) {
        EXPECT_EQ(s.distance, 0);
        EXPECT_EQ(s.a, (OutlinePoint{0, 0}));
        EXPECT_EQ(s.b, (OutlinePoint{4, 0}));
    }
    EXPECT_EQ(nearest_boundary_segment(shape, 0, 0).id, 0u);
}

TEST(NearestBoundary, EqualDistancesGoToTheEarlierHole) {
    const Ring outer = rect(0, 0, 100, 100);
    const std::vector<Ring> holes{rect(10, 10, 20, 20), rect(30, 10, 40, 20)};
    const OutlineShape shape = build_shape_index(outer, holes);
    // At x = 25 the query is 5 from the first hole's side at x = 20 and 5 from the second's at x =
    // 30, while the outer ring is 15 away.
    for (const NearestSegment& s :
         {nearest_boundary_segment(shape, 25, 15), nearest_segment_in_rings(outer, holes, 25, 15)}) {
        EXPECT_EQ(s.distance, 5);
        EXPECT_EQ(s.a, (OutlinePoint{20, 10}));
        EXPECT_EQ(s.b, (OutlinePoint{20, 20}));
    }
    const auto p = nearest_boundary_point(shape, 25, 15);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->point, (OutlinePoint{20, 15}));
}

TEST(NearestBoundary, SinglePointAndDegenerateRings) {
    const Ring dot{{3, 4}};
    const OutlineShape shape = build_shape_index(dot, {});
    // A one-point ring has no edge, so the segment query stays at infinity with a zero start
    // point. The point query still finds the vertex, at distance 5 by the 3-4-5 triangle.
    const NearestSegment s = nearest_boundary_segment(shape, 0, 0);
    EXPECT_EQ(s.distance, INFINITY);
    EXPECT_EQ(s.a, (OutlinePoint{0, 0}));
    const auto p = nearest_boundary_point(shape, 0, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->point, (OutlinePoint{3, 4}));
    EXPECT_EQ(p->distance, 5);
    // A degenerate edge is measured to its start point.
    EXPECT_EQ(edge_distance({0, 0}, {3, 4}, {3, 4 + 1e-7}), 5);
    // An empty region has no boundary.
    const Ring nothing;
    const OutlineShape empty = build_shape_index(nothing, {});
    EXPECT_FALSE(nearest_boundary_point(empty, 1, 1));
}

TEST(NearestBoundary, WithinRadius) {
    const Ring square = rect(0, 0, 4, 4);
    const OutlineShape shape = build_shape_index(square, {});
    const OutlineRunContext bounded = bounded_run();
    const OutlineRunContext plain;
    struct Case {
        double radius;
        bool answer;
    };
    // The query (1, 2) lies exactly 1 from the left edge.
    for (const OutlineRunContext* ctx : {&bounded, &plain}) {
        // The limit is strict: radius 1 finds nothing, while the next double above 1 does. Zero,
        // negative and NaN radii give no answer, and infinity sets no limit.
        for (const Case c : {Case{1, false}, Case{std::nextafter(1.0, 2.0), true}, Case{0, false}, Case{-1, false},
                             Case{INFINITY, true}, Case{NAN, false}, Case{0.5, false}}) {
            const auto r = nearest_boundary_point_within(*ctx, shape, 1, 2, c.radius);
            EXPECT_EQ(r.has_value(), c.answer) << c.radius;
            if (r) {
                EXPECT_EQ(r->point, (OutlinePoint{0, 2}));
                EXPECT_EQ(r->distance, 1);
            }
        }
    }
    EXPECT_FALSE(nearest_boundary_point(shape, NAN, 1));
    EXPECT_FALSE(nearest_boundary_point_within(bounded, shape, NAN, 1, 10));
}

TEST(NearestBoundary, TreeSearchEqualsTheScan) {
    const test::Region region = test::wobbly_region(50, 50, 40, 300, 8, 10);
    const OutlineShape shape{region.outer, region.holes, build_region_index(region.outer, region.holes, true)};
    const OutlineRunContext bounded = bounded_run();
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> coord(-10, 110);
    std::uniform_real_distribution<double> radius(0, 3);
    for (int i = 0; i < 100'000; ++i) {
        const double x = coord(rng);
        const double y = coord(rng);
        const NearestSegment tree = nearest_boundary_segment(shape, x, y);
        const NearestSegment scan = nearest_segment_in_rings(region.outer, region.holes, x, y);
        ASSERT_EQ(tree.distance, scan.distance) << x << "," << y;
        ASSERT_EQ(tree.a, scan.a);
        ASSERT_EQ(tree.b, scan.b);
        const double r = radius(rng);
        const auto within = nearest_boundary_point_within(bounded, shape, x, y, r);
        const auto unbounded = nearest_boundary_point(shape, x, y);
        ASSERT_TRUE(unbounded);
        // A bounded answer must exist exactly when the unbounded distance is below r.
        ASSERT_EQ(within.has_value(), unbounded->distance < r);
        if (within) {
            ASSERT_EQ(within->point, unbounded->point);
        }
    }
}

}  // namespace
}  // namespace corv
