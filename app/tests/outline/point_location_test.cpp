/*
 * Puts the same queries to three ways of locating a point, and takes the plain scan as the
 * reference that the two indexed ways must match. A table first fixes what happens on edges, at
 * vertices and in overlapping holes. Large coordinates, non-finite values and 100,000 sampled
 * points then test the agreement. The last tests cover the search for points within reach of a
 * ring and the sign of a polygon's area.
 */
#include "outline/point_location.hpp"

#include <gtest/gtest.h>

#include <random>

#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::circle;
using test::rect;

// The answer of every path for one query: the row buckets (the region padded with far two-point holes
// so that the membership index is built), the segment tree, and the plain scan.
struct ThreeWays {
    PointLocation rows;
    PointLocation tree;
    PointLocation plain;
};

ThreeWays locate_three_ways(const Ring& outer, const std::vector<Ring>& holes, double x, double y) {
    std::vector<Ring> padded = holes;
    while (padded.size() < 8) padded.push_back(Ring{{-500, -500}, {-499, -499}});
    // The padding holes have two points and contain nothing, so they raise the hole count without
    // changing an answer.
    const OutlineShape with_rows{outer, padded, build_region_index(outer, padded, true)};
    // Without this check a change in when the membership index is built could leave the row
    // buckets untested while every comparison still passed.
    EXPECT_TRUE(with_rows.index->membership);
    const OutlineShape with_tree{outer, holes, build_region_index(outer, holes, false)};
    return {point_in_shape(with_rows, x, y), point_in_shape(with_tree, x, y), point_in_rings(outer, holes, x, y)};
}

TEST(PointLocation, EvenOddEdgeCasesAgreeOnEveryPath) {
    const Ring diamond{{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
    const Ring square = rect(0, 0, 4, 4);
    const std::vector<Ring> none;
    const std::vector<Ring> overlapping{rect(1, 1, 3, 3), rect(2, 2, 3.5, 3.5)};
    const std::vector<Ring> two_point_hole{Ring{{1, 1}, {3, 3}}};
    struct Case {
        const char* what;
        // The rows point at the rings declared above instead of copying them, so those rings must
        // outlive the loop.
        const Ring* outer;
        const std::vector<Ring>* holes;
        double x, y;
        PointLocation expected;
    };
    const Ring two_point{{0, 0}, {4, 4}};
    // The square's rows fix a half-open rule: the bottom and left edges count as inside, the top
    // and right do not. Two regions sharing an edge therefore never both claim a point on it. For
    // overlapping holes each hole is tested by itself: (2.5, 2.5) lies in both, and one parity
    // taken over the two would cancel to outside.
    const Case cases[] = {
        {"inside at the height of two side vertices", &diamond, &none, 0, 0, {true, false}},
        {"left of a vertex between rising and falling edges, crossed twice", &diamond, &none, -2, 0, {false, false}},
        {"left of a local minimum vertex", &diamond, &none, -5, -1, {false, false}},
        {"left of a local maximum vertex", &diamond, &none, -5, 1, {false, false}},
        {"on the bottom horizontal edge", &square, &none, 2, 0, {true, false}},
        {"on the top horizontal edge", &square, &none, 2, 4, {false, false}},
        {"on the right vertical edge, not counted", &square, &none, 4, 2, {false, false}},
        {"on the left vertical edge", &square, &none, 0, 2, {true, false}},
        {"two-point outer ring", &two_point, &none, 2, 2, {false, false}},
        {"two-point hole", &square, &two_point_hole, 2, 2, {true, false}},
        {"inside two overlapping holes", &square, &overlapping, 2.5, 2.5, {true, true}},
        {"inside one of two overlapping holes", &square, &overlapping, 1.5, 1.5, {true, true}},
        {"inside the outer ring only", &square, &overlapping, 0.5, 3.8, {true, false}},
        {"hole outside the outer ring", &diamond, &overlapping, 2.5, 2.5, {false, true}},
    };
    for (const Case& c : cases) {
        const ThreeWays r = locate_three_ways(*c.outer, *c.holes, c.x, c.y);
        // The plain scan is compared first, so a failure here means the expected rule itself is
        // broken, while a failure only below points to an index.
        EXPECT_EQ(r.plain, c.expected) << c.what;
        EXPECT_EQ(r.tree, c.expected) << c.what;
        EXPECT_EQ(r.rows, c.expected) << c.what;
    }
}

TEST(PointLocation, RowBucketsOnlyWithinAMillion) {
    const Ring outer = rect(-1'000'000, 0, 0, 10);
    // The queries sit on the left edge at the million, one beyond it and half a unit inside. The
    // answer must not change where the row buckets stop being used.
    for (double x : {-1'000'000.0, -1'000'001.0, -999'999.5}) {
        const ThreeWays r = locate_three_ways(outer, {}, x, 5);
        EXPECT_EQ(r.rows, r.plain) << x;
        EXPECT_EQ(r.tree, r.plain) << x;
        // The left edge belongs to the ring, so only the query at -1,000,001 is outside.
        EXPECT_EQ(r.plain.inside_outer, x > -1'000'001.0) << x;
    }
}

TEST(PointLocation, NonFiniteInputTakesThePlainScan) {
    Ring outer = rect(0, 0, 10, 10);
    outer.push_back({NAN, 5});
    const OutlineShape shape = build_shape_index(outer, {});
    // No fixed answer is expected for a ring with a NaN vertex, only that the indexed shape gives
    // whatever the plain scan gives.
    EXPECT_EQ(point_in_shape(shape, 5, 5), point_in_rings(outer, {}, 5, 5));
    const Ring ten = rect(0, 0, 10, 10);
    const OutlineShape square = build_shape_index(ten, {});
    // A query that is not a number, or lies infinitely far to the right, is in neither the ring
    // nor a hole.
    EXPECT_EQ(point_in_shape(square, NAN, 5), (PointLocation{false, false}));
    EXPECT_EQ(point_in_shape(square, INFINITY, 5), (PointLocation{false, false}));
}

TEST(PointLocation, IndexedTreeAndPlainAgreeOnRandomPoints) {
    const test::Region region = test::wobbly_region(50, 50, 40, 160, 8, 12);  // 64 holes of 12 points
    ASSERT_GE(region.holes.size(), 64u);
    const OutlineShape rows{region.outer, region.holes, build_region_index(region.outer, region.holes, true)};
    const OutlineShape tree{region.outer, region.holes, build_region_index(region.outer, region.holes, false)};
    // Both index forms must really be in use, or the loop below would compare one path with
    // itself.
    ASSERT_TRUE(rows.index->membership);
    ASSERT_FALSE(tree.index->membership);

    std::vector<OutlinePoint> vertices = region.outer;
    for (const Ring& h : region.holes) vertices.insert(vertices.end(), h.begin(), h.end());
    // The generator's sequence is fixed by its seed, but the standard leaves the distributions to
    // the library, so the sampled points can differ between platforms.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(0, 100);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<std::size_t> pick(0, vertices.size() - 1);
    int inside = 0;
    for (int i = 0; i < 100'000; ++i) {
        double x = coord(rng);
        double y = coord(rng);
        // A quarter of the queries are plain random points. The rest aim at places where paths
        // could disagree: exact vertices, points along edges, and heights at which a horizontal
        // ray passes through a vertex.
        switch (i % 4) {
            case 1: {  // exactly on a vertex
                const OutlinePoint v = vertices[pick(rng)];
                x = v.x;
                y = v.y;
                break;
            }
            case 2: {  // on (or within rounding of) an edge
                const std::size_t k = pick(rng);
                const OutlinePoint a = vertices[k];
                const OutlinePoint b = vertices[(k + 1) % vertices.size()];
                const double t = unit(rng);
                x = a.x + t * (b.x - a.x);
                y = a.y + t * (b.y - a.y);
                break;
            }
            case 3:  // at a vertex's height
                y = vertices[pick(rng)].y;
                break;
            default:
                break;
        }
        const PointLocation plain = point_in_rings(region.outer, region.holes, x, y);
        // Stops at the first mismatch and prints its coordinates, which avoids thousands of
        // repeated failures.
        ASSERT_EQ(point_in_shape(rows, x, y), plain) << x << "," << y;
        ASSERT_EQ(point_in_shape(tree, x, y), plain) << x << "," << y;
        inside += plain.in_region();
    }
    // Guards against a sample that falls almost wholly outside the region, where agreement would
    // prove little.
    EXPECT_GT(inside, 10'000);
}

TEST(PointLocation, AnyPointInRing) {
    const Ring square = rect(0, 0, 4, 4);
    const double reach = 0.5;
    // The ring's box grown by the reach and a small margin, so rounding cannot drop a point lying
    // exactly at the reach.
    const RingBox widened{-reach - 1e-8, -reach - 1e-8, 4 + reach + 1e-8, 4 + reach + 1e-8};
    EXPECT_FALSE(any_point_in_ring(widened, square, reach, {}));
    const std::vector<OutlinePoint> far{{9, 9}, {-3, 2}};
    EXPECT_FALSE(any_point_in_ring(widened, square, reach, far));
    // The second point is 0.4 from the right edge, under the reach of 0.5.
    const std::vector<OutlinePoint> near{{9, 9}, {4.4, 2}};  // outside, within reach
    EXPECT_TRUE(any_point_in_ring(widened, square, reach, near));
    const std::vector<OutlinePoint> in{{2, 2}};
    EXPECT_TRUE(any_point_in_ring(widened, square, reach, in));
    // Within reach of the ring but outside the box given: not counted.
    const RingBox tight = ring_box(square);
    // The box is applied before the distance, so (4.4, 2) is dropped at x = 4. Callers have to
    // widen the box themselves.
    EXPECT_FALSE(any_point_in_ring(tight, square, reach, near));
    // A two-point ring contains nothing but counts by distance.
    const Ring seg{{0, 0}, {4, 0}};
    const std::vector<OutlinePoint> above{{2, 0.3}};
    // The point is 0.3 from the segment, so distance alone is enough.
    EXPECT_TRUE(any_point_in_ring(widened, seg, reach, above));
}

TEST(PointLocation, PolygonSignedArea) {
    EXPECT_EQ(polygon_signed_area(rect(0, 0, 4, 3)), 12);
    Ring reversed = rect(0, 0, 4, 3);
    std::reverse(reversed.begin(), reversed.end());
    // Reversing the order of the points flips only the sign, so the sign tells a ring's direction.
    EXPECT_EQ(polygon_signed_area(reversed), -12);
    EXPECT_EQ(polygon_signed_area(Ring{{0, 0}, {2, 0}, {0, 2}}), 2);
}

}  // namespace
}  // namespace corv
