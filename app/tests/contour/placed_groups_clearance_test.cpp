#include "contour/placed_groups_clearance.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corv {
namespace {

PlacedGroup group_at(std::vector<UnitPoint> points, std::int64_t min_x, std::int64_t min_y, std::int64_t max_x,
                     std::int64_t max_y) {
    PlacedGroup g;
    g.points = std::move(points);
    g.min_x = min_x;
    g.min_y = min_y;
    g.max_x = max_x;
    g.max_y = max_y;
    return g;
}

TEST(PlacedGroupsClearance, EmptyListIsClear) {
    EXPECT_TRUE(is_clear_of_placed_groups(PlacedGroups{}, 0, 0, 1000));
    EXPECT_TRUE(is_clear_of_placed_groups(PlacedGroups{{}, 750}, 0, 0, 1000));
}

TEST(PlacedGroupsClearance, AnchorAtExactReachBlocks) {
    // R = 1000 + 500; an anchor at (10000, 10000), box around it.
    PlacedGroups groups{{group_at({{10000, 10000}}, 9000, 9000, 11000, 11000)}, 500};
    struct Case {
        std::int64_t x, y;
        bool clear;
    };
    const Case cases[] = {
        {11500, 10000, false},  // exactly R: blocked (<=)
        {11501, 10000, true},   // one unit beyond
        {10900, 11200, false},  // 900^2 + 1200^2 = 1500^2
        {10901, 11200, true},
        {8500, 10000, false},
        {10000, 8499, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_clear_of_placed_groups(groups, c.x, c.y, 1000), c.clear) << c.x << "," << c.y;
    }
}

TEST(PlacedGroupsClearance, GroupsOutsideTheGrownBoxAreSkipped) {
    // The anchor lies outside its own (inconsistent) box: the box decides whether the group is visited.
    PlacedGroups groups{{group_at({{10000, 10000}}, 20000, 20000, 21000, 21000)}, 0};
    EXPECT_TRUE(is_clear_of_placed_groups(groups, 10000, 10000, 1000));
    // A second group whose box reaches the point blocks it.
    groups.groups.push_back(group_at({{10100, 10000}}, 10100, 10000, 10100, 10000));
    EXPECT_FALSE(is_clear_of_placed_groups(groups, 10000, 10000, 1000));
    // A group without points never blocks.
    PlacedGroups empty_points{{group_at({}, 0, 0, 100000, 100000)}, 0};
    EXPECT_TRUE(is_clear_of_placed_groups(empty_points, 10, 10, 1000));
}

TEST(PlacedGroupsClearance, ExtremeCoordinatesDoNotWrap) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    PlacedGroups groups{{group_at({{kMax, kMax}}, kMax - 10, kMax - 10, kMax, kMax)}, 100};
    EXPECT_FALSE(is_clear_of_placed_groups(groups, kMax, kMax, 1000));
    EXPECT_TRUE(is_clear_of_placed_groups(groups, std::numeric_limits<std::int64_t>::min(), 0, 1000));
}

}  // namespace
}  // namespace corv
