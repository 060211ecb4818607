// The smallest gap between two holes, shared by every engine that spaces stones.

#include "common/physical_settings.hpp"

#include <cmath>
#include <utility>

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(MinimumStoneGap, TenthOfTheHoleAtLeast0508RoundedUpToHundredths) {
    const std::pair<double, double> cases[] = {
        {3.0, 0.51}, {6.0, 0.60}, {6.05, 0.61}, {2.9, 0.51}, {5.08, 0.51}, {5.09, 0.51}, {5.1, 0.51},
        {5.11, 0.52}, {14.0, 1.40}, {0.0, 0.51}};
    for (const auto& [hole, gap] : cases) EXPECT_DOUBLE_EQ(minimum_stone_gap(hole), gap) << hole;
    EXPECT_TRUE(std::isnan(minimum_stone_gap(std::nan(""))));
}

}  // namespace
}  // namespace corv
