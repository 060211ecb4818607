#include "outline/ring_resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "outline/ring_arc.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

TEST(RingResample, ShortRingsComeBackUnchanged) {
    const Ring three{{0, 0}, {5, 0}, {0, 5}};
    EXPECT_EQ(resample_ring_uniform(three), three);
    const Ring small = test::rect(0, 0, 0.5, 0.45);  // perimeter 1.9
    EXPECT_EQ(resample_ring_uniform(small), small);
    EXPECT_TRUE(resample_ring_uniform(Ring{}).empty());
}

TEST(RingResample, PointCountFollowsThePerimeter) {
    const double r30 = 30.0 / (2 * std::numbers::pi);
    EXPECT_EQ(resample_ring_uniform(test::circle(50, 50, r30, 2000)).size(), 40u);
    const double r6 = 6.0 / (2 * std::numbers::pi);
    EXPECT_EQ(resample_ring_uniform(test::circle(50, 50, r6, 2000)).size(), 12u);
}

TEST(RingResample, SquareKeepsCornersAndStraightSides) {
    const Ring square = test::rect(10, 10, 30, 30);
    const Ring out = resample_ring_uniform(square);
    ASSERT_EQ(out.size(), 107u);
    const std::vector<double> c = cumulative_ring_lengths(square);
    const double step = 80.0 / 107.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const OutlinePoint raw = point_at_ring_length(square, c, static_cast<double>(i) * step);
        // Every sample stays on the square's boundary ...
        const bool on_side = std::fabs(out[i].x - 10) < 1e-9 || std::fabs(out[i].x - 30) < 1e-9 ||
                             std::fabs(out[i].y - 10) < 1e-9 || std::fabs(out[i].y - 30) < 1e-9;
        EXPECT_TRUE(on_side) << i;
        // ... and where it is not next to a corner it does not move (collinear, evenly spaced).
        EXPECT_NEAR(out[i].x, raw.x, 1e-9) << i;
        EXPECT_NEAR(out[i].y, raw.y, 1e-9) << i;
    }
    // The corner samples themselves are exact.
    EXPECT_EQ(out[0], (OutlinePoint{10, 10}));
}

TEST(RingResample, SmoothingPullsAShallowZigZagIn) {
    // A circle with a small saw tooth: no corner, so smoothing shrinks the tooth.
    Ring ring;
    for (int i = 0; i < 400; ++i) {
        const double a = 2 * std::numbers::pi * i / 400;
        const double r = 10 + (i % 2 == 0 ? 0.02 : -0.02);
        ring.push_back({r * std::cos(a), r * std::sin(a)});
    }
    const Ring out = resample_ring_uniform(ring);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(std::round(cumulative_ring_lengths(ring).back() / 0.75)));
    for (const OutlinePoint& p : out) EXPECT_NEAR(std::hypot(p.x, p.y), 10, 0.1);
}

TEST(RingDistance, Cases) {
    const Ring square = test::rect(0, 0, 4, 4);
    EXPECT_EQ(distance_to_ring(2, 0, square), 0.0);
    EXPECT_EQ(distance_to_ring(4, 4, square), 0.0);
    EXPECT_EQ(distance_to_ring(2, 1, square), 1.0);
    EXPECT_EQ(distance_to_ring(7, 8, square), 5.0);
    EXPECT_EQ(distance_to_ring(7, 8, Ring{}), INFINITY);
    EXPECT_EQ(distance_to_ring(3, 4, Ring{{0, 0}}), 5.0);
    // The closing segment counts.
    EXPECT_EQ(distance_to_ring(-1, 2, square), 1.0);
    // A NaN coordinate never gives a distance.
    EXPECT_EQ(distance_to_ring(1, 1, Ring{{NAN, 0}}), INFINITY);
}

}  // namespace
}  // namespace corv
