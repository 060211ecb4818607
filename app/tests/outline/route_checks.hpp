#pragma once
// What the route tests check of every stone a route placed.

#include <gtest/gtest.h>

#include <vector>

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"

namespace corv::test {

// Every stone of `points` on the 0.0001 mm grid and placeable in `grid` (an empty grid of the
// route's frame, hole and pitch) beside the `placed` stones and the stones of `points` before it.
inline void expect_spaced_on_grid(ExactStoneGrid grid, const std::vector<OutlinePoint>& placed,
                                  const std::vector<OutlinePoint>& points) {
    for (const OutlinePoint& p : placed) insert_stone_fixed4(grid, p.x, p.y);
    for (const OutlinePoint& p : points) {
        EXPECT_EQ(round_to_4_decimals(p.x), p.x);
        EXPECT_EQ(round_to_4_decimals(p.y), p.y);
        EXPECT_TRUE(can_place_fixed4(grid, p.x, p.y)) << p.x << "," << p.y;
        insert_stone_fixed4(grid, p.x, p.y);
    }
}

}  // namespace corv::test
