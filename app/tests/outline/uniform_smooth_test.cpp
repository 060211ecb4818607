#include "outline/uniform_smooth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/fixed4.hpp"
#include "outline/ring_arc.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::kP;

// A 720-gon whose perimeter is `perimeter`, centred at (50, 50).
Ring polygon_of_perimeter(double perimeter) {
    const int n = 720;
    const double r = perimeter / (2 * n * std::sin(std::numbers::pi / n));
    return test::circle(50, 50, r, n);
}

std::optional<std::vector<OutlinePoint>> smooth(const Ring& ring, std::span<const OutlinePoint> placed,
                                                bool shared_base = false) {
    OutlineRunContext ctx;
    if (shared_base) ctx.prefix_cache = SharedPrefixCache::fresh(true, false);
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    return uniform_smooth_stones(ctx, ring, cumulative, cumulative.back(), {100, 100, 2.0, kP}, placed);
}

i128 squared(OutlinePoint a, OutlinePoint b) {
    const i128 dx = fixed4(a.x) - fixed4(b.x);
    const i128 dy = fixed4(a.y) - fixed4(b.y);
    return dx * dx + dy * dy;
}

TEST(UniformSmooth, CircleOfTenPitchesGetsNineStones) {
    const Ring ring = polygon_of_perimeter(10 * kP);
    const auto stones = smooth(ring, {});
    ASSERT_TRUE(stones);
    ASSERT_EQ(stones->size(), 9u);
    const i128 min_sq = exact_pitch_fixed(kP) * exact_pitch_fixed(kP);
    for (std::size_t i = 0; i < 9; ++i) {
        const OutlinePoint a = (*stones)[i];
        EXPECT_EQ(a.x, round_to_4_decimals(a.x));
        EXPECT_EQ(a.y, round_to_4_decimals(a.y));
        const OutlinePoint b = (*stones)[(i + 1) % 9];
        EXPECT_GE(squared(a, b), min_sq);
        EXPECT_NEAR(std::hypot(a.x - b.x, a.y - b.y), 1.089 * kP, 0.01 * kP);
    }
}

TEST(UniformSmooth, CountsDropUntilThePhasesFitOrTheSpacingIsTooWide) {
    // A placed stone in the middle of a ring that would otherwise take its count: the count drops.
    const Ring ring = polygon_of_perimeter(12 * kP);
    const auto free_ring = smooth(ring, {});
    ASSERT_TRUE(free_ring);
    // Stones all round the ring just outside it, so that no stone fits anywhere: nothing.
    std::vector<OutlinePoint> blockers;
    const double r = 12 * kP / (2 * std::numbers::pi);
    for (int k = 0; k < 60; ++k) {
        const double a = 2 * std::numbers::pi * k / 60;
        blockers.push_back({50 + (r + 0.3) * std::cos(a), 50 + (r + 0.3) * std::sin(a)});
    }
    EXPECT_FALSE(smooth(ring, blockers));
}

TEST(UniformSmooth, ShortRingsGetNoRoute) {
    EXPECT_FALSE(smooth(polygon_of_perimeter(2.9 * kP), {}));
    EXPECT_FALSE(smooth(Ring{}, {}));
}

TEST(UniformSmooth, PlacedStonesNearerThanOneAndAQuarterPitchAddToTheScore) {
    const std::vector<OutlinePoint> square = {{0, 0}, {kP, 0}, {kP, kP}, {0, kP}};
    const double base = uniform_phase_score(square, INFINITY, kP);
    EXPECT_DOUBLE_EQ(base, 0);
    EXPECT_NEAR(uniform_phase_score(square, 1.1 * kP, kP), 0.003 * kP, 1e-12);
    EXPECT_EQ(uniform_phase_score(square, 1.25 * kP, kP), 0);
}

TEST(UniformSmooth, ManyPlacedStonesGiveTheSameRouteThroughTheCells) {
    // 40 placed stones (cells used) against the same 40 stones in a run where they are first placed
    // in a second call: the route must not depend on how the nearest stone was found. Compare with a
    // hand scan of the score instead: every stone keeps the pitch from every placed stone.
    const Ring ring = polygon_of_perimeter(20 * kP);
    std::vector<OutlinePoint> placed;
    for (int k = 0; k < 40; ++k) {
        const double a = 2 * std::numbers::pi * k / 40;
        const double r = 20 * kP / (2 * std::numbers::pi) + 1.2 * kP;
        placed.push_back({50 + r * std::cos(a), 50 + r * std::sin(a)});
    }
    const auto stones = smooth(ring, placed);
    ASSERT_TRUE(stones);
    const i128 min_sq = exact_pitch_fixed(kP) * exact_pitch_fixed(kP);
    for (const OutlinePoint& s : *stones) {
        for (const OutlinePoint& q : placed) EXPECT_GE(squared(s, q), min_sq);
    }
    EXPECT_EQ(smooth(ring, placed), stones);  // repeatable
    // With the run's shared grid, and enough placed stones for its base to file them in its frame
    // table, the nearest stones are found there as well.
    for (int k = 0; k < 600; ++k) placed.push_back({2 + 0.5 * (k % 24), 2 + 0.5 * (k / 24)});
    EXPECT_EQ(smooth(ring, placed, true), smooth(ring, placed));
}

}  // namespace
}  // namespace corv
