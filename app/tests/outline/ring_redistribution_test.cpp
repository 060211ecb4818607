#include "outline/ring_redistribution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/int128.hpp"
#include "outline/exact_grid.hpp"
#include "outline/fixed4.hpp"
#include "outline/ring_arc.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

i128 squared_fixed_distance(OutlinePoint a, OutlinePoint b) {
    const i128 dx = fixed4(a.x) - fixed4(b.x);
    const i128 dy = fixed4(a.y) - fixed4(b.y);
    return dx * dx + dy * dy;
}

TEST(RingRedistribution, StretchCountsFollowTheGapLimit) {
    struct Case {
        double g;
        double p;
        std::vector<std::size_t> counts;
    };
    const std::vector<Case> cases = {
        {3.0, 1.0, {3, 2}},     // gap 1.0 first, then 1.5 (above 1.35)
        {1.2, 1.0, {1}},        // only one link
        {1.0, 1.0, {1}},
        {10.0, 1.0, {10, 9, 8, 7}},  // lo = ceil(7.407) - 1 = 7: 7 .. 10, 7 over the limit and last
        {20.0, 1.0, {20, 19, 18, 17}},  // 14 .. 20: the first four by gap
        {0.5, 1.0, {1}},        // hiRaw 0: lo 0 -> [1]
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stretch_link_counts(c.g, c.p), c.counts) << c.g;
    }
}

TEST(RingRedistribution, MetricsOfAClosedRing) {
    const Ring square = test::rect(0, 0, 10, 10);
    const OutlineShape shape = build_shape_index(square, {});
    const std::vector<OutlinePoint> pts = {{1, 1}, {9, 1}, {9, 9}, {1, 9}};
    const RingLayoutMetrics m = ring_layout_metrics(pts, shape, 2.0);
    EXPECT_DOUBLE_EQ(m.max_ratio, 4.0);
    EXPECT_EQ(m.outside_links, 0u);
    EXPECT_EQ(ring_layout_metrics(std::vector<OutlinePoint>{{1, 1}}, shape, 2.0), RingLayoutMetrics{});
}

// Stones every `step` along a 40 x 40 square ring, minus the listed positions.
std::vector<double> square_positions(double step, std::vector<std::size_t> drop) {
    std::vector<double> out;
    for (std::size_t k = 0; static_cast<double>(k) * step < 160 - 1e-9; ++k) {
        if (std::find(drop.begin(), drop.end(), k) == drop.end()) out.push_back(static_cast<double>(k) * step);
    }
    return out;
}

TEST(RingRedistribution, NoBadLinkGivesTheStonesSorted) {
    OutlineRunContext ctx;
    const Ring ring = test::rect(10, 10, 50, 50);
    std::vector<double> s = square_positions(2.0, {});
    std::reverse(s.begin(), s.end());
    const RedistributionResult r =
        redistribute_ring_stones(ctx, ring, ring, {}, s, 2.0, {}, {}, RingRedistributionFrame{100, 100, 1});
    EXPECT_EQ(r.passes, 0u);
    ASSERT_EQ(r.positions.size(), 80u);
    EXPECT_TRUE(std::is_sorted(r.positions.begin(), r.positions.end()));
    EXPECT_DOUBLE_EQ(r.start_max_ratio, 1.0);
    EXPECT_DOUBLE_EQ(r.final_max_ratio, 1.0);
}

TEST(RingRedistribution, ALinkOfExactly135PitchInsideIsNotBad) {
    OutlineRunContext ctx;
    const Ring ring = test::rect(10, 10, 50, 50);
    // Pitch 2: one gap of 2.7 on the bottom edge (ratio exactly 1.35).
    std::vector<double> s = {0, 2.7};
    for (double x = 4.7; x < 160 - 1.2; x += 2.0) s.push_back(x);  // the last link back is 1.3 long
    const RedistributionResult r =
        redistribute_ring_stones(ctx, ring, ring, {}, s, 2.0, {}, {}, RingRedistributionFrame{100, 100, 1});
    EXPECT_EQ(r.passes, 0u);
}

TEST(RingRedistribution, ALongLinkIsRespacedAndKeepsEveryDistance) {
    OutlineRunContext ctx;
    const Ring ring = test::rect(10, 10, 50, 50);
    const double p = 2.0;
    // Stones every 2.5 on the ring (one on each corner) with two gone: one link of 7.5.
    const std::vector<double> s = square_positions(2.5, {5, 6});
    std::vector<OutlinePoint> placed;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 100);
    while (placed.size() < 300) {
        const OutlinePoint q{u(rng), u(rng)};
        if (q.x > 6 && q.x < 54 && q.y > 6 && q.y < 54) continue;  // keep clear of the ring
        placed.push_back(q);
    }
    const RedistributionResult r =
        redistribute_ring_stones(ctx, ring, ring, {}, s, p, {}, placed, RingRedistributionFrame{100, 100, 1});
    EXPECT_GE(r.passes, 1u);
    EXPECT_GT(r.start_max_ratio, 3.0);
    EXPECT_LE(r.final_max_ratio, 1.35);
    EXPECT_EQ(r.final_outside_links, 0u);
    const i128 min_sq = exact_pitch_fixed(p) * exact_pitch_fixed(p);
    for (std::size_t a = 0; a < r.points.size(); ++a) {
        EXPECT_EQ(r.points[a].x, round_to_4_decimals(r.points[a].x));
        for (std::size_t b = a + 1; b < r.points.size(); ++b) {
            EXPECT_GE(squared_fixed_distance(r.points[a], r.points[b]), min_sq) << a << " " << b;
        }
        for (const OutlinePoint& q : placed) EXPECT_GE(squared_fixed_distance(r.points[a], q), min_sq);
    }
}

TEST(RingRedistribution, LockedStonesNeverMove) {
    OutlineRunContext ctx;
    const Ring ring = test::rect(10, 10, 50, 50);
    const std::vector<double> s = square_positions(2.2, {5, 6});
    // Lock the stones on both sides of the gap: the windows must reach past them or give up.
    const std::vector<double> locked = {4 * 2.2, 7 * 2.2};
    const RedistributionResult r =
        redistribute_ring_stones(ctx, ring, ring, {}, s, 2.0, locked, {}, RingRedistributionFrame{100, 100, 1});
    for (const double l : locked) {
        bool kept = false;
        for (const double q : r.positions) kept = kept || std::fabs(q - l) <= 1e-9;
        EXPECT_TRUE(kept) << l;
    }
}

TEST(RingRedistribution, ThreeStonesOnlyTryTheSmallestWindow) {
    OutlineRunContext ctx;
    const Ring ring = test::rect(10, 10, 14, 14);  // perimeter 16
    const std::vector<double> s = {0, 4, 8};       // links of 4 (two), and the long one back
    const RedistributionResult r =
        redistribute_ring_stones(ctx, ring, ring, {}, s, 2.0, {}, {}, RingRedistributionFrame{100, 100, 1});
    // Whatever happened, the answer holds at least the stones it kept and passes at most 16 times.
    EXPECT_LE(r.passes, 16u);
    EXPECT_TRUE(std::is_sorted(r.positions.begin(), r.positions.end()));
}

TEST(RingRedistribution, TrivialRingsComeBackUnchanged) {
    OutlineRunContext ctx;
    const Ring ring = test::rect(10, 10, 50, 50);
    const std::vector<double> s = {170, 5};
    const RedistributionResult r = redistribute_ring_stones(ctx, ring, ring, {}, s, 2.0, {}, {}, std::nullopt);
    EXPECT_EQ(r.positions, s);
    ASSERT_EQ(r.points.size(), 2u);
    EXPECT_EQ(r.points[0], (OutlinePoint{20, 10}));  // 170 wraps to 10
    EXPECT_EQ(r.passes, 0u);
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(RingRedistribution, PlacedStoneIndexEqualsTheFullScan) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-20, 120);
    for (const double p : {1.0, 2.6, 3.7}) {
        std::vector<OutlinePoint> placed;
        for (int k = 0; k < 2000; ++k) placed.push_back({u(rng), u(rng)});
        const i128 n = exact_pitch_fixed(p);
        const PlacedStoneIndex index(placed, n);
        for (int q = 0; q < 3000; ++q) {
            const Fixed4Point f{fixed4(u(rng)), fixed4(u(rng))};
            bool full = true;
            for (const OutlinePoint& s : placed) {
                const i128 dx = fixed4(s.x) - f.x;
                const i128 dy = fixed4(s.y) - f.y;
                if (dx * dx + dy * dy < n * n) full = false;
            }
            ASSERT_EQ(index.clear(f, n * n), full) << p << " " << q;
        }
    }
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(RingRedistribution, PlacedStonesThroughTheRunGridOrTheCallIndexGiveOneAnswer) {
    const Ring ring = test::rect(10, 10, 50, 50);
    const std::vector<double> s = square_positions(2.5, {5, 6, 20, 21, 40});
    // A few placed stones on a large frame (the run grid's cell map), and enough on a small one for
    // the grid's base to file them in its frame table.
    for (const auto& [count, side] : {std::pair{400, 1000.0}, std::pair{700, 100.0}}) {
        std::vector<OutlinePoint> placed;
        std::mt19937_64 rng(9);
        std::uniform_real_distribution<double> u(0, 60);
        while (placed.size() < static_cast<std::size_t>(count)) {
            const OutlinePoint q{u(rng), u(rng)};
            if (q.x > 7 && q.x < 53 && q.y > 7 && q.y < 53) continue;
            placed.push_back(q);
        }
        // Extra stones just outside the gaps, so that some windows are refused by them.
        placed.push_back({22.5, 8.2});
        placed.push_back({51.8, 13});
        OutlineRunContext a;
        a.prefix_cache = SharedPrefixCache::fresh(true, false);
        OutlineRunContext b;
        const RedistributionResult with_frame =
            redistribute_ring_stones(a, ring, ring, {}, s, 2.0, {}, placed, RingRedistributionFrame{side, side, 0.0001});
        const RedistributionResult without =
            redistribute_ring_stones(b, ring, ring, {}, s, 2.0, {}, placed, std::nullopt);
        EXPECT_GE(with_frame.passes, 1u) << count;
        EXPECT_EQ(with_frame.positions, without.positions) << count;
        EXPECT_EQ(with_frame.points, without.points) << count;
    }
}

}  // namespace
}  // namespace corv
