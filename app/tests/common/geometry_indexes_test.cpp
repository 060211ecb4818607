/*
 * Pins down the edge behaviour of a safe length, a saturating conversion to 64-bit integers, a
 * grid hash of item numbers, an index of ring segments and a point-in-rings test. The hash cases
 * file items by coordinates, then query a block of cells and compare whole vectors, so the order
 * of the answer is checked as well as its content. The segment cases build an index from rings,
 * look at its segments and normals, and then ask it for nearest points. Most expected values are
 * compared exactly, so a change in rounding or in tie order shows up as a failure.
 */
#include "common/geometry_indexes.hpp"
#include "common/safe_hypot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace corv {
namespace {

using Items = std::vector<std::uint64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Squaring 1e300 would give 1e600, far past the largest double of about 1.8e308, so the length
// can't come from a plain sum of squares. An infinite component gives NaN here, where std::hypot
// would give infinity.
TEST(SafeHypot, LengthsAndNonFiniteComponents) {
    EXPECT_EQ(safe_hypot(3, 4), 5.0);
    EXPECT_EQ(safe_hypot(-3, 4), 5.0);
    EXPECT_EQ(safe_hypot(0, 0), 0.0);
    EXPECT_EQ(safe_hypot(1e300, 1e300), 1e300 * std::sqrt(2.0));  // no overflow on the way
    for (const auto& [a, b] : std::vector<std::pair<double, double>>{{kNaN, 1}, {1, kNaN}, {kInf, 1}, {1, -kInf}, {kInf, kInf}}) {
        // NaN equals nothing, itself included, so the result has to be tested with isnan.
        EXPECT_TRUE(std::isnan(safe_hypot(a, b))) << a << "," << b;
    }
}

TEST(SaturatingToI64, NaNIsZeroAndOutOfRangeSaturates) {
    EXPECT_EQ(saturating_to_i64(kNaN), 0);
    EXPECT_EQ(saturating_to_i64(-1.0), -1);
    // This is 2^63, one more than the largest int64, and a plain cast of it would be undefined.
    // The negative bound below, -2^63, is itself an int64 and a double, so it converts exactly.
    EXPECT_EQ(saturating_to_i64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_to_i64(kInf), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_to_i64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_to_i64(-1e300), std::numeric_limits<std::int64_t>::min());
}

// The block reaches k = ceil(radius / cell) cells to each side of the query's own cell, and a
// negative k leaves no cells at all. Items aren't filtered by distance: radius 0.1 gives k = 1, so
// item 8 is returned although it lies 1.0 away.
TEST(SpatialHash, EmptyNegativeAndZeroRadius) {
    SpatialHash hash(1.0);
    EXPECT_TRUE(spatial_hash_query(hash, 0, 0, 5).empty());
    spatial_hash_insert(hash, 0.5, 0.5, 7);
    spatial_hash_insert(hash, 1.5, 0.5, 8);
    EXPECT_TRUE(spatial_hash_query(hash, 0.5, 0.5, -1.0).empty());   // r <= -cell: k = -1
    EXPECT_TRUE(spatial_hash_query(hash, 0.5, 0.5, -1.5).empty());
    EXPECT_EQ(spatial_hash_query(hash, 0.5, 0.5, 0.0), Items{7});    // own cell only
    EXPECT_EQ(spatial_hash_query(hash, 0.5, 0.5, -0.5), Items{7});   // ceil(-0.5) = 0
    EXPECT_EQ(spatial_hash_query(hash, 0.5, 0.5, kNaN), Items{7});   // NaN gives k = 0
    EXPECT_EQ(spatial_hash_query(hash, 0.5, 0.5, 0.1), (Items{7, 8}));
}

// Columns come from rounding down, not towards zero: -0.5 falls in column -1, while truncation
// would put it in column 0 beside item 2. Within a cell, items keep the order of filing, and an
// item filed twice is returned twice.
TEST(SpatialHash, ColumnsFilingOrderDuplicatesAndRemoval) {
    SpatialHash hash(1.0);
    spatial_hash_insert(hash, -0.5, 0.2, 1);  // column -1
    spatial_hash_insert(hash, 0.5, 0.2, 2);   // column 0
    EXPECT_EQ(spatial_hash_query(hash, -0.5, 0.2, 0), Items{1});
    EXPECT_EQ(spatial_hash_query(hash, 0.0, 0.2, 0), Items{2});  // on the boundary: the higher cell
    spatial_hash_insert(hash, 0.7, 0.9, 3);
    spatial_hash_insert(hash, 0.1, 0.1, 2);  // filed twice
    EXPECT_EQ(spatial_hash_query(hash, 0.5, 0.5, 0), (Items{2, 3, 2}));
    // Removal goes by cell and item, not by exact point: (0.5, 0.5) finds the item 2 that was
    // filed at (0.5, 0.2).
    spatial_hash_remove(hash, 0.5, 0.5, 2);  // first filing goes, the rest keeps its order
    EXPECT_EQ(spatial_hash_query(hash, 0.5, 0.5, 0), (Items{3, 2}));
    spatial_hash_remove(hash, 5.5, 5.5, 3);  // no such cell: nothing happens
    EXPECT_EQ(spatial_hash_query(hash, 0.5, 0.5, 0), (Items{3, 2}));
    spatial_hash_remove(hash, -0.5, 0.2, 1);
    EXPECT_EQ(hash.cells.count(CellKey{-1, 0}), 0u);  // the emptied cell is deleted
    EXPECT_EQ(spatial_hash_query(hash, -0.5, 0.2, 0), Items{});
}

TEST(SpatialHash, BlockRowsAscendingEachLeftToRight) {
    SpatialHash hash(1.0);
    std::uint64_t item = 0;
    std::vector<std::pair<double, double>> filed;
    // Filed in a scrambled order; the query order depends only on the cells.
    for (const double y : {0.5, -0.5, 1.5}) {
        for (const double x : {1.5, -0.5, 0.5}) filed.emplace_back(x, y);
    }
    // Each item number is the point's position in filed, so the answer can be turned back into
    // coordinates below.
    for (const auto& [x, y] : filed) spatial_hash_insert(hash, x, y, item++);
    const Items got = spatial_hash_query(hash, 0.2, 0.2, 1.0);
    std::vector<std::pair<double, double>> order;
    for (const auto i : got) order.push_back(filed[i]);
    const std::vector<std::pair<double, double>> expected = {{-0.5, -0.5}, {0.5, -0.5}, {1.5, -0.5}, {-0.5, 0.5}, {0.5, 0.5},
                                                             {1.5, 0.5},   {-0.5, 1.5}, {0.5, 1.5},  {1.5, 1.5}};
    EXPECT_EQ(order, expected);
}

// The salt may change how cells are placed in the table, but never what a query returns or in
// which order. The fixed seed makes every run use the same points.
TEST(SpatialHash, ResultsDoNotDependOnTheSalt) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-20, 20);
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < 2000; ++i) points.emplace_back(coord(rng), coord(rng));
    SpatialHash a(1.5, 1);
    SpatialHash b(1.5, 0xDEADBEEFCAFEF00DULL);
    for (std::size_t i = 0; i < points.size(); ++i) {
        spatial_hash_insert(a, points[i].first, points[i].second, i);
        spatial_hash_insert(b, points[i].first, points[i].second, i);
    }
    // Every third point is taken out again, so the comparison also covers tables that have had
    // removals.
    for (std::size_t i = 0; i < points.size(); i += 3) {
        spatial_hash_remove(a, points[i].first, points[i].second, i);
        spatial_hash_remove(b, points[i].first, points[i].second, i);
    }
    // Radius 3.0 over cells of 1.5 gives k = 2, a block of 5 by 5 cells for each query.
    for (int q = 0; q < 300; ++q) {
        const double x = coord(rng);
        const double y = coord(rng);
        EXPECT_EQ(spatial_hash_query(a, x, y, 3.0), spatial_hash_query(b, x, y, 3.0));
    }
}

// The corners run counter-clockwise from (x0, y0) with y upwards; reversing them gives the same
// square clockwise.
PlaneRing square(double x0, double y0, double side, bool ccw) {
    PlaneRing r = {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
    if (!ccw) std::reverse(r.begin(), r.end());
    return r;
}

// The normal of every segment points towards the given inside point's side of the edge.
void expect_normals_towards(const SegmentIndex& index, std::size_t first, std::size_t count, double cx, double cy,
                            double sign) {
    for (std::size_t i = first; i < first + count; ++i) {
        const RingSegment& s = index.segments[i];
        // (mx, my) leads from the centre to the segment's midpoint, so a normal pointing inwards
        // has a negative dot product with it. For the unit square's bottom edge, (0, -0.5) and
        // normal (0, 1) give -0.5. A sign of -1 asks for normals pointing away from the centre
        // instead.
        const double mx = (s.start.x + s.end.x) / 2 - cx;
        const double my = (s.start.y + s.end.y) / 2 - cy;
        EXPECT_LT(sign * (s.normal.x * mx + s.normal.y * my), 0.0) << "segment " << i;
        EXPECT_NEAR(std::hypot(s.normal.x, s.normal.y), 1.0, 1e-15);
    }
}

TEST(SegmentIndex, NormalsPointIntoTheFilledRegion) {
    for (const bool ccw : {true, false}) {
        for (const bool inner_ccw : {true, false}) {
            // All four pairings of winding must give the same directions, so a normal depends on
            // which side is filled, not on the order of the corners. Segments follow ring order: 0
            // to 3 are the outer square's, 4 to 7 the hole's.
            const SegmentIndex index = build_segment_index({square(0, 0, 1, ccw), square(0.25, 0.25, 0.5, inner_ccw)}, 0.5);
            ASSERT_EQ(index.segments.size(), 8u);
            expect_normals_towards(index, 0, 4, 0.5, 0.5, 1.0);   // into the outer square
            expect_normals_towards(index, 4, 4, 0.5, 0.5, -1.0);  // out of the hole
        }
    }
    // Alone, the small square's normals point into it.
    const SegmentIndex alone = build_segment_index({square(0.25, 0.25, 0.5, false)}, 0.5);
    expect_normals_towards(alone, 0, 4, 0.5, 0.5, 1.0);
}

TEST(SegmentIndex, ShortEdgesOnePointAndTwoPointRings) {
    // Rings are closed implicitly: three points make three edges, the last running from (1, 1)
    // back to (0, 0).
    const SegmentIndex tiny = build_segment_index({{{0, 0}, {5e-9, 0}, {1, 1}}}, 1.0);
    ASSERT_EQ(tiny.segments.size(), 2u);  // the 5e-9 edge gives none
    EXPECT_EQ(tiny.segments[0].start.x, 5e-9);
    EXPECT_TRUE(build_segment_index({{{1, 1}}}, 1.0).segments.empty());
    // Two points give the edge out and the edge back, whose normals are opposite.
    const SegmentIndex two = build_segment_index({{{0, 0}, {1, 0}}}, 1.0);
    ASSERT_EQ(two.segments.size(), 2u);
    EXPECT_EQ(two.segments[0].normal.y, -two.segments[1].normal.y);
}

TEST(SegmentIndex, NearestPoint) {
    const SegmentIndex index = build_segment_index({square(0, 0, 1, true)}, 1.0);
    const SegmentHit on = nearest_segment_point(index, 0.3, 0.0);
    ASSERT_TRUE(on.found);
    EXPECT_EQ(on.distance, 0.0);
    EXPECT_EQ(on.point.x, 0.3);
    EXPECT_EQ(on.point.y, 0.0);
    EXPECT_EQ(on.normal.y, 1.0);
    // The nearest point is held to the segment's ends: from (1.5, -0.5) it is the corner (1, 0),
    // half a unit away along each axis.
    const SegmentHit past = nearest_segment_point(index, 1.5, -0.5);  // beyond the corner
    ASSERT_TRUE(past.found);
    EXPECT_EQ(past.point.x, 1.0);
    EXPECT_EQ(past.point.y, 0.0);
    EXPECT_EQ(past.distance, std::sqrt(0.5));
    // Outside the 5 x 5 block of cells around the query: nothing.
    EXPECT_FALSE(nearest_segment_point(index, 10, 10).found);
    EXPECT_FALSE(nearest_segment_point(index, kNaN, 0.5).found);
    // Equal distances: the first candidate in query order wins (the bottom edge's cell row first).
    const SegmentHit centre = nearest_segment_point(index, 0.5, 0.5);
    ASSERT_TRUE(centre.found);
    EXPECT_EQ(centre.point.y, 0.0);
    EXPECT_EQ(centre.point.x, 0.5);
}

// Rings spread far apart file their segments in the hash instead of the cell table; a query finds
// the same point, normal and tie winner either way.
TEST(SegmentIndex, NearestPointOverAWideSpread) {
    const SegmentIndex compact = build_segment_index({square(0, 0, 1, true)}, 1.0);
    const SegmentIndex spread = build_segment_index({square(0, 0, 1, true), square(3e6, 3e6, 1, false)}, 1.0);
    EXPECT_TRUE(compact.dense);
    EXPECT_FALSE(spread.dense);
    // The last query is out of reach of both indexes, so the loop also compares what a miss leaves
    // in the other fields.
    const std::vector<PlanePoint> queries = {{0.3, 0.0}, {1.5, -0.5}, {0.5, 0.5}, {-1.9, 0.5}, {2.9, 2.9}, {10, 10}};
    for (const PlanePoint& q : queries) {
        const SegmentHit a = nearest_segment_point(compact, q.x, q.y);
        const SegmentHit b = nearest_segment_point(spread, q.x, q.y);
        ASSERT_EQ(a.found, b.found) << q.x << ", " << q.y;
        EXPECT_EQ(a.point.x, b.point.x);
        EXPECT_EQ(a.point.y, b.point.y);
        EXPECT_EQ(a.normal.x, b.normal.x);
        EXPECT_EQ(a.normal.y, b.normal.y);
        EXPECT_EQ(a.distance, b.distance);
    }
    // At this size doubles still hold quarters exactly, so the distance can be compared without a
    // tolerance.
    const SegmentHit far = nearest_segment_point(spread, 3e6 + 0.5, 3e6 + 0.25);
    ASSERT_TRUE(far.found);
    EXPECT_EQ(far.point.y, 3e6);
    EXPECT_EQ(far.distance, 0.25);
    // A single point yields no segments, so even a query at that very point finds nothing.
    EXPECT_FALSE(nearest_segment_point(build_segment_index({{{1, 1}}}, 1.0), 1, 1).found);
}

// (2, 2) lies inside both squares and counts as outside; (0.5, 2) lies inside the outer one only.
// No rings, or a ring without points, contain nothing.
TEST(PointInRings, HoleIsOutsideBetweenSquaresIsInside) {
    const std::vector<PlaneRing> rings = {square(0, 0, 4, true), square(1, 1, 2, false)};
    EXPECT_FALSE(point_in_rings(rings, 2, 2));
    EXPECT_TRUE(point_in_rings(rings, 0.5, 2));
    EXPECT_FALSE(point_in_rings(rings, 5, 2));
    EXPECT_FALSE(point_in_rings({}, 0, 0));
    EXPECT_FALSE(point_in_rings({PlaneRing{}}, 0, 0));
}

}  // namespace
}  // namespace corv
