#include "outline/geometry_helpers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "outline/ring_resample.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

PreparedContour contour(Ring points, std::uint64_t depth) {
    PreparedContour c;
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
    EXPECT_EQ(find_enclosing_contour(list, target), 1u);
    EXPECT_EQ(find_enclosing_contour(list, contour(test::rect(10, 10, 15, 15), 0)), std::nullopt);
    EXPECT_EQ(find_enclosing_contour(list, contour(test::rect(10, 10, 65, 65), 1)), 0u);  // larger than 3025
    EXPECT_EQ(find_enclosing_contour({}, target), std::nullopt);
}

TEST(GeometryHelpers, ResampleRingsKeepsTheLargestLaterOnTies) {
    const Ring a = test::rect(0, 0, 10, 10);
    const Ring b = test::rect(20, 0, 30, 10);  // same area, later
    const Ring small = test::rect(0, 0, 3, 3);
    std::optional<Ring> best = resample_rings({a, small, b, Ring{{0, 0}, {1, 1}}});
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, resample_ring_uniform(b));
    best = resample_rings({test::rect(0, 0, 20, 20), a});
    EXPECT_EQ(*best, resample_ring_uniform(test::rect(0, 0, 20, 20)));
    EXPECT_EQ(resample_rings({Ring{{0, 0}, {1, 1}}}), std::nullopt);
    EXPECT_EQ(resample_rings({}), std::nullopt);
}

}  // namespace
}  // namespace corv
