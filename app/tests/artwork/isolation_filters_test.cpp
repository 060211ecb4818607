/*
 * Pins the edges of the neighbour test and of the two id filters. A neighbour call gets candidate
 * indices, the stone's own index, the points, a centre and a radius, and answers whether another
 * listed point lies within kIsolationNeighbourFactor times the radius. The filter tests compare
 * whole vectors, so order and repeats count as much as membership.
 */
#include "artwork/isolation_filters.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(HasNeighbourWithin, ExactLimitCountsAndTheNextDoubleDoesNot) {
    const double r = 2.5;
    const double limit = kIsolationNeighbourFactor * r;
    const std::vector<std::size_t> both{0, 1};
    {
        const std::vector<IsolationPoint> stones{{0, 0}, {limit, 0}};
        EXPECT_TRUE(has_neighbour_within(both, 0, stones, stones[0], r));
        EXPECT_TRUE(has_neighbour_within(both, 1, stones, stones[1], r));
    }
    {
        const double beyond = std::nextafter(limit, std::numeric_limits<double>::infinity());
        const std::vector<IsolationPoint> stones{{0, 0}, {0, beyond}};
        EXPECT_FALSE(has_neighbour_within(both, 0, stones, stones[0], r));
    }
}

TEST(HasNeighbourWithin, OwnIndexSameSpotAndDiagonals) {
    const std::vector<IsolationPoint> stones{{5, 5}, {5, 5}, {8, 9}};
    const std::vector<std::size_t> self{0};
    EXPECT_FALSE(has_neighbour_within(self, 0, stones, stones[0], 1.0));
    EXPECT_FALSE(has_neighbour_within({}, 0, stones, stones[0], 1.0));
    // A stone is left out by its index, not by its position: stone 1 shares the spot of stone 0
    // and still counts.
    const std::vector<std::size_t> pair{0, 1};
    EXPECT_TRUE(has_neighbour_within(pair, 0, stones, stones[0], 0.0));  // d = 0 at r = 0
    // (3, 4) away: 5 units; 1.85 * r must reach 5.
    const std::vector<std::size_t> far{0, 2};
    EXPECT_TRUE(has_neighbour_within(far, 0, stones, stones[0], 5.0 / 1.85 + 1e-12));
    // 1.85 * 2.7 = 4.995, just short of the 5 units; the 1e-12 in the line above absorbs rounding
    // in the division.
    EXPECT_FALSE(has_neighbour_within(far, 0, stones, stones[0], 2.7));
}

TEST(HasNeighbourWithin, HugeOffsetsDoNotOverflowAndNaNDoesNotCount) {
    const double big = 1e300;
    const std::vector<IsolationPoint> stones{{-big, -big}, {big, big}};
    const std::vector<std::size_t> pair{0, 1};
    // |d| = 2 * sqrt(2) * 1e300 is finite; the plain squared sum would overflow to infinity.
    EXPECT_TRUE(has_neighbour_within(pair, 0, stones, stones[0], 2.9e300 / 1.85 * 1.0001));
    // The distance is about 2.828e300, between this limit of 2.8e300 and the 2.9e300 above.
    EXPECT_FALSE(has_neighbour_within(pair, 0, stones, stones[0], 2.8e300 / 1.85));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<IsolationPoint> odd{{0, 0}, {nan, 0}};
    EXPECT_FALSE(has_neighbour_within(pair, 0, odd, odd[0], 1e9));
}

TEST(IdFilters, KeepOrderAndDuplicates) {
    EXPECT_EQ(drop_ids_in_set({4, 1, 7, 1}, {1}), (std::vector<std::size_t>{4, 7}));
    EXPECT_EQ(drop_ids_in_set({4, 1, 7, 1}, {}), (std::vector<std::size_t>{4, 1, 7, 1}));
    EXPECT_EQ(drop_ids_in_set({}, {1}), (std::vector<std::size_t>{}));
    // Both 1 and 7 are in the drop set, but 7 is also in the exception set and so stays.
    EXPECT_EQ(drop_ids_in_set_unless_in({4, 1, 7}, {1, 7}, {7}), (std::vector<std::size_t>{4, 7}));
    EXPECT_EQ(drop_ids_in_set_unless_in({4, 1, 7}, {}, {}), (std::vector<std::size_t>{4, 1, 7}));
    EXPECT_EQ(drop_ids_in_set_unless_in({9, 3, 9, 2}, {9, 3, 2}, {9}), (std::vector<std::size_t>{9, 9}));
}

}  // namespace
}  // namespace corv
