/*
 * Checks helpers that choose among contours and rings and that judge links and distances between
 * placed stones. The cases sit on exact limits and ties, where a changed comparison would silently
 * alter a layout. In the stone tests a ring is a list of grid indices, so a position in the ring
 * must be translated through that list before a centre is looked up.
 */
#include "outline/geometry_helpers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "outline/exact_grid.hpp"
#include "outline/ring_resample.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

PreparedContour contour(Ring points, std::uint64_t depth) {
    PreparedContour c;
    // The area has to be taken before the points are moved away on the next line, or it would be
    // computed from an emptied ring.
    c.area = ring_area(points);
    c.points = std::move(points);
    c.depth = depth;
    return c;
}

TEST(GeometryHelpers, EnclosingContourIsTheSmallestOneLevelUp) {
    const std::vector<PreparedContour> list = {
        contour(test::rect(0, 0, 100, 100), 0),  // encloses, area 10000
        contour(test::rect(5, 5, 60, 60), 0),    // encloses, area 3025
        contour(test::rect(6, 6, 61, 61), 0),    // encloses, same area: the earlier stays
        contour(test::rect(9, 9, 20, 20), 1),    // wrong depth
        contour(test::rect(50, 50, 90, 90), 0),  // does not contain the point
    };
    const PreparedContour target = contour(test::rect(10, 10, 15, 15), 1);
    // Index 3 has a smaller area of 121 but sits at the target's own depth, and index 4 with 1600
    // lies elsewhere. That leaves the two contours of 3025, and the first of them wins.
    EXPECT_EQ(find_enclosing_contour(list, target), 1u);
    // A contour at depth 0 has no level above it, so nothing can enclose it.
    EXPECT_EQ(find_enclosing_contour(list, contour(test::rect(10, 10, 15, 15), 0)), std::nullopt);
    // This target is itself 55 × 55 = 3025, so contours of that area are not larger than it and
    // the answer falls to index 0 with 10000.
    EXPECT_EQ(find_enclosing_contour(list, contour(test::rect(10, 10, 65, 65), 1)), 0u);  // larger than 3025
    EXPECT_EQ(find_enclosing_contour({}, target), std::nullopt);
}

TEST(GeometryHelpers, ResampleRingsKeepsTheLargestLaterOnTies) {
    const Ring a = test::rect(0, 0, 10, 10);
    const Ring b = test::rect(20, 0, 30, 10);  // same area, later
    const Ring small = test::rect(0, 0, 3, 3);
    // Both a and b have area 100 and the later one wins, the opposite of the tie rule for
    // enclosing contours. The two-point ring has no area and cannot be chosen.
    std::optional<Ring> best = resample_rings({a, small, b, Ring{{0, 0}, {1, 1}}});
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, resample_ring_uniform(b));
    best = resample_rings({test::rect(0, 0, 20, 20), a});
    EXPECT_EQ(*best, resample_ring_uniform(test::rect(0, 0, 20, 20)));
    EXPECT_EQ(resample_rings({Ring{{0, 0}, {1, 1}}}), std::nullopt);
    EXPECT_EQ(resample_rings({}), std::nullopt);
}

TEST(GeometryHelpers, BadLinkIsLongerThan135PitchOrOutside) {
    const Ring square = test::rect(0, 0, 20, 20);
    const OutlineShape shape = build_shape_index(square, {});
    const double p = 2.0;
    ExactStoneGrid grid = new_exact_grid(100, 100, 1, p);
    // It takes grid index 0, so the ring's stones are 1, 2 and 3. Using a ring position directly
    // as a grid index would then read the wrong stone.
    insert_stone_fixed4(grid, 50, 50);  // a placed stone below the ring's stones
    const std::size_t a = insert_stone_fixed4(grid, 5, 5);
    const std::size_t b = insert_stone_fixed4(grid, 5 + 1.35 * p, 5);  // exactly 1.35 p: not bad
    const std::size_t c = insert_stone_fixed4(grid, 5, 5 + 1.35 * p);
    const std::vector<std::size_t> ring = {a, b, c};
    // Links (a, b) exactly 1.35 p, (b, c) longer, (c, a) exactly 1.35 p.
    EXPECT_FALSE(ring_has_bad_link(0, 1, ring, grid, p, shape));
    // The link from b to c is the diagonal of two 2.7 mm sides, about 3.82 mm, over the limit of
    // 1.35 × 2 = 2.7.
    EXPECT_TRUE(ring_has_bad_link(1, 2, ring, grid, p, shape));
    // The range counts links by their first stone and excludes its end; the link that starts at
    // the last position wraps round to position 0.
    EXPECT_FALSE(ring_has_bad_link(2, 3, ring, grid, p, shape));
    // One ulp longer is bad.
    ExactStoneGrid g2 = new_exact_grid(100, 100, 1, p);
    const std::size_t d = insert_stone_fixed4(g2, 5, 5);
    // A single 0.0001 mm step over the 2.7 mm limit is enough to make the link bad.
    const std::size_t e = insert_stone_fixed4(g2, 5 + 2.7001, 5);
    const std::vector<std::size_t> two = {d, e};
    EXPECT_TRUE(ring_has_bad_link(0, 1, two, g2, p, shape));
    // A short link leaving the shape is bad.
    const std::vector<Ring> holes = {test::rect(8, 4, 9, 6)};
    const OutlineShape holed = build_shape_index(square, holes);
    ExactStoneGrid g3 = new_exact_grid(100, 100, 1, p);
    const std::vector<std::size_t> across = {insert_stone_fixed4(g3, 7.5, 5), insert_stone_fixed4(g3, 9.5, 5)};
    EXPECT_TRUE(ring_has_bad_link(0, 1, across, g3, p, holed));
    EXPECT_FALSE(ring_has_bad_link(0, 1, across, g3, p, shape));
}

TEST(GeometryHelpers, NearestStoneScanIsStrictAtSixtyFiveHundredthsOfThePitch) {
    const double p = 2.0;
    ExactStoneGrid grid = new_exact_grid(100, 100, 1, p);
    // Elements of a braced list are evaluated left to right, so position 0 is surely the stone at
    // x = 10.
    const std::vector<std::size_t> ring = {insert_stone_fixed4(grid, 10, 10), insert_stone_fixed4(grid, 20, 10)};
    // The limit is 0.65 × 2 = 1.3 mm, and a stone at exactly that distance does not count. The
    // skip position 99 lies beyond the ring, so no stone is left out.
    EXPECT_FALSE(nearest_stone_scan(0, 2, 99, 10 + 0.65 * p, 10, ring, grid, p));  // exactly 0.65 p: not near
    EXPECT_TRUE(nearest_stone_scan(0, 2, 99, 10 + 0.649 * p, 10, ring, grid, p));
    // With position 0 skipped, the remaining stone is about 8.7 mm away and nothing is near.
    EXPECT_FALSE(nearest_stone_scan(0, 2, 0, 10 + 0.649 * p, 10, ring, grid, p));  // the skipped position
    EXPECT_FALSE(nearest_stone_scan(1, 2, 99, 10, 10, ring, grid, p));            // outside the range
    // A NaN distance fails the "less than" comparison, so the scan reports no near stone.
    EXPECT_FALSE(nearest_stone_scan(0, 2, 99, NAN, 10, ring, grid, p));
}

}  // namespace
}  // namespace corv
