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

// Every engine spaces its stones by this one gap: the set gap, raised to the floor. A hole of no
// number leaves the set gap as it is; a set gap of no number stays so, for the checks to refuse.
TEST(EffectiveStoneGap, TheSetGapRaisedToTheFloor) {
    const double nan = std::nan("");
    const struct {
        double gap, hole, expected;
    } cases[] = {{0.3, 3.0, 0.51}, {0.7, 3.0, 0.7}, {0.51, 3.0, 0.51}, {0.3, 14.0, 1.40}, {0.3, nan, 0.3}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(effective_stone_gap(c.gap, c.hole), c.expected) << c.gap << " " << c.hole;
    EXPECT_TRUE(std::isnan(effective_stone_gap(nan, 3.0)));
    // A hair above a hundredth is that hundredth, not the next one up.
    EXPECT_DOUBLE_EQ(round_up_hundredth(0.51 + 1e-12), 0.51);
    EXPECT_DOUBLE_EQ(round_up_hundredth(0.511), 0.52);
}

}  // namespace
}  // namespace corv
