#include "filled/overlap_separation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "filled_fixtures.hpp"

namespace corv {
namespace {

using namespace filled_test;

TEST(GoldenDirection, MatchesTheExactCosineAndSine) {
    for (const std::uint64_t n : {1u, 2u, 3u, 5u, 7u}) {
        const double theta = static_cast<double>(n) * kSeparationGoldenAngle;
        const auto d = golden_direction(n);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->x, *exact_cos(theta)) << n;
        EXPECT_EQ(d->y, *exact_sin(theta)) << n;
    }
    // Far beyond one turn the reduction still lands on the right angle.
    for (const std::uint64_t n : {1000u, 99'999u, 199'997u}) {
        const auto d = golden_direction(n);
        ASSERT_TRUE(d.has_value());
        const double theta = static_cast<double>(n) * kSeparationGoldenAngle;
        EXPECT_NEAR(d->x, std::cos(theta), 1e-15) << n;
        EXPECT_NEAR(d->y, std::sin(theta), 1e-15) << n;
    }
}

TEST(SeparateOverlaps, CoincidentPairPartsAlongTheGoldenAngle) {
    FillContext c = make_context({rectangle(0, 0, 100, 100)}, 100, 100);
    const double b = 1.001 * c.pitch;
    std::vector<Stone> stones = {{50, 50, 1, 2}, {50, 50, 3, 4}};
    // The budget runs out at the start of the second pass: the stones keep the first pass's moves.
    c.work = kFilledWorkBudget - 1;
    const auto passes = separate_overlaps_v3(c, stones);
    ASSERT_FALSE(passes.has_value());
    EXPECT_EQ(passes.error(), "Native Filled work budget exceeded");
    const double push = (b - 1.0) * 0.505;
    const double ux = *exact_cos(2.3999632297);
    const double uy = *exact_sin(2.3999632297);
    EXPECT_EQ(stones[0].x, 50 + ux / 1.0 * push);
    EXPECT_EQ(stones[0].y, 50 + uy / 1.0 * push);
    EXPECT_EQ(stones[1].x, 50 - ux / 1.0 * push);
    EXPECT_EQ(stones[1].y, 50 - uy / 1.0 * push);
    EXPECT_EQ(stones[0].home_x, 1);
    EXPECT_EQ(stones[1].home_y, 4);
    // Without the budget limit the pair ends apart.
    c.work = 0;
    std::vector<Stone> pair = {{50, 50, 0, 0}, {50, 50, 0, 0}};
    const auto settled = separate_overlaps_v3(c, pair);
    ASSERT_TRUE(settled.has_value());
    EXPECT_GT(*settled, 1u);
    EXPECT_GE(std::hypot(pair[0].x - pair[1].x, pair[0].y - pair[1].y), b * (1 - 1.5e-4));
}

TEST(SeparateOverlaps, SmallPitchCoincidentStonesStayAndPassesRunOut) {
    // diameter 0.3, gap 0.51: b = 0.81081 <= 1 mm, so the unit stand-in distance gives no push.
    FillContext c = make_context({rectangle(0, 0, 20, 20)}, 20, 20, 0.3, 0.0, 0.51, 100.0);
    ASSERT_LE(1.001 * c.pitch, 1.0);
    std::vector<Stone> stones = {{10, 10, 10, 10}, {10, 10, 10, 10}};
    const auto passes = separate_overlaps_v3(c, stones);
    ASSERT_TRUE(passes.has_value());
    EXPECT_EQ(*passes, 130u);
    EXPECT_EQ(stones[0].x, 10);
    EXPECT_EQ(stones[1].y, 10);
    EXPECT_EQ(c.work, 130u);  // a unit per pass: the pass limit bounds the pairs
}

TEST(SeparateOverlaps, AnOverfullFillThatNeverSettlesCostsOnlyItsPasses) {
    // A frame holding more stones than fit at the target distance: the separation pushes for all its
    // passes and examines thousands of pairs in each. Charged per pair, a large fill like this (600 x 400
    // mm, about 430,000 pairs a pass) spent the whole budget in its two separations; only the passes count.
    FillContext c = make_context({rectangle(0, 0, 30, 30)}, 30, 30);
    std::vector<Stone> stones = lattice(make_context({rectangle(0, 0, 30, 30)}, 30, 30, 2.0, 0.1, 0.41));
    ASSERT_GT(stones.size(), 120u);
    c.work = kFilledWorkBudget - kSeparationPassLimit;
    const auto passes = separate_overlaps_v3(c, stones);
    ASSERT_TRUE(passes.has_value()) << passes.error();
    EXPECT_EQ(*passes, kSeparationPassLimit);
    EXPECT_EQ(c.work, kFilledWorkBudget);
    // One unit more and the last pass is refused.
    c.work = kFilledWorkBudget - kSeparationPassLimit + 1;
    std::vector<Stone> again = lattice(make_context({rectangle(0, 0, 30, 30)}, 30, 30, 2.0, 0.1, 0.41));
    EXPECT_EQ(separate_overlaps_v3(c, again).error(), "Native Filled work budget exceeded");
}

TEST(SeparateOverlaps, NoOverlapOnePassAndCancel) {
    FillContext c = make_context({rectangle(0, 0, 60, 60)}, 60, 60);
    std::vector<Stone> stones = lattice(c);
    ASSERT_GT(stones.size(), 300u);
    const std::vector<Stone> before = stones;
    const auto passes = separate_overlaps_v3(c, stones);
    ASSERT_TRUE(passes.has_value());
    EXPECT_EQ(*passes, 1u);
    for (std::size_t i = 0; i < stones.size(); ++i) EXPECT_EQ(stones[i].x, before[i].x);
    std::vector<Stone> none;
    EXPECT_EQ(separate_overlaps_v3(c, none).value(), 1u);
    c.cancel = std::make_shared<std::atomic<bool>>(true);
    c.work = kFilledWorkBudget + 5;  // the cancel is tested before the budget
    EXPECT_EQ(separate_overlaps_v3(c, none).error(), "Native generation cancelled");
}

// Every pair of every pass examined the plain way: each stone asks the rebuilt grid for its
// neighbours. The separation passes over stones whose neighbourhood stood still; it must end with the
// same bits and the same pass count.
std::uint64_t plain_separation(FillContext& c, std::vector<Stone>& stones) {
    const double p = c.pitch;
    const double b = 1.001 * p;
    const double gate = (b + 1e-10) * (b + 1e-10);
    const double reach = 1.5 * p;
    CellGrid grid = new_cell_grid(reach, c.width, c.height, stones.size());
    std::vector<std::uint64_t> near;
    for (std::uint64_t pass = 0;; ++pass) {
        rebuild_cell_grid(grid, stone_positions(stones));
        double worst = 0.0;
        for (std::size_t k = 0; k < stones.size(); ++k) {
            query_cell_grid(grid, stones[k].x, stones[k].y, reach, near);
            for (const std::uint64_t J : near) {
                if (J <= k) continue;
                const double ax = stones[k].x - stones[J].x;
                const double ay = stones[k].y - stones[J].y;
                if (!(ax * ax + ay * ay < gate)) continue;
                const double M = std::max(std::fabs(ax), std::fabs(ay));
                double K = 1.0;
                PlanePoint u{ax, ay};
                if (M > 0.0) {
                    K = M * std::sqrt((ax / M) * (ax / M) + (ay / M) * (ay / M));
                    if (K >= b) continue;
                    worst = std::max(worst, b - K);
                    if (K < 1e-8) {
                        u = *golden_direction(J + k);
                        K = 1.0;
                    }
                } else {
                    worst = std::max(worst, b);
                    u = *golden_direction(J + k);
                }
                const double push = (b - std::min(K, b)) * 0.505;
                const double dx = u.x / K * push;
                const double dy = u.y / K * push;
                const PlanePoint mk = snap_into_region_v3(c, stones[k].x + dx, stones[k].y + dy, stones[k].x, stones[k].y);
                stones[k].x = mk.x;
                stones[k].y = mk.y;
                const PlanePoint mj = snap_into_region_v3(c, stones[J].x - dx, stones[J].y - dy, stones[J].x, stones[J].y);
                stones[J].x = mj.x;
                stones[J].y = mj.y;
            }
        }
        if (worst < 1.5e-4 * p) return pass + 1;
        if (pass + 1 == kSeparationPassLimit) return kSeparationPassLimit;
    }
}

TEST(SeparateOverlaps, PassingOverStillStonesChangesNoBit) {
    PlaneRing circle;
    for (int i = 0; i < 240; ++i) {
        const double a = i * 2.0 * std::numbers::pi / 240.0;
        circle.push_back({35 + 32 * std::cos(a), 35 + 30 * std::sin(a)});
    }
    struct Scene {
        const char* name;
        std::vector<PlaneRing> rings;
        double side;
        double gap;      // a smaller gap than the lattice's crowds the fill
        double squeeze;  // the lattice pressed towards the centre by this share
        std::vector<Stone> extra;  // stones added after the lattice's
    };
    const std::vector<Scene> scenes = {
        {"square pressed against its edges", {rectangle(0, 0, 60, 60)}, 60, 0.41, 0.0, {}},
        {"star with a hole, squeezed", {star(40, 40, 38, 50), square(34, 34, 12, false)}, 80, 0.51, 0.03, {}},
        {"settling cluster", {rectangle(0, 0, 50, 50)}, 50, 0.51, 0.06, {}},
        {"many short segments, crowded", {circle}, 70, 0.41, 0.0, {}},
        {"outline beyond the grid's block", {rectangle(-30, 8, 52, 60)}, 60, 0.41, 0.0, {}},
        // Two coincident stones beyond the block come back into the frame; one far out stays there,
        // so every pass has a stone off the block.
        {"stones beyond the block", {rectangle(0, 0, 50, 50)}, 50, 0.45, 0.0,
         {{95, 25, 0, 0}, {95, 25, 0, 0}, {-12, 3, 0, 0}, {1e13, 7, 0, 0}}},
    };
    for (const Scene& scene : scenes) {
        FillContext c = make_context(scene.rings, scene.side, scene.side);
        std::vector<Stone> stones = lattice(make_context(scene.rings, scene.side, scene.side, 2.0, 0.1, scene.gap));
        const double centre = scene.side / 2;
        for (std::size_t i = 0; i < stones.size(); ++i) {
            stones[i].x = centre + (stones[i].x - centre) * (1 - scene.squeeze);
            stones[i].y = centre + (stones[i].y - centre) * (1 - scene.squeeze);
        }
        // Two coincident stones part along the golden angle.
        stones.push_back(stones[stones.size() / 2]);
        stones.insert(stones.begin() + static_cast<std::ptrdiff_t>(stones.size() / 3), scene.extra.begin(),
                      scene.extra.end());
        ASSERT_GT(stones.size(), 200u) << scene.name;
        std::vector<Stone> plain = stones;
        FillContext plain_context = make_context(scene.rings, scene.side, scene.side);
        const auto passes = separate_overlaps_v3(c, stones);
        ASSERT_TRUE(passes.has_value()) << scene.name;
        EXPECT_EQ(*passes, plain_separation(plain_context, plain)) << scene.name;
        EXPECT_GT(*passes, 3u) << scene.name;
        for (std::size_t i = 0; i < stones.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(stones[i].x), std::bit_cast<std::uint64_t>(plain[i].x))
                << scene.name << " stone " << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(stones[i].y), std::bit_cast<std::uint64_t>(plain[i].y))
                << scene.name << " stone " << i;
        }
    }
}

// Small scenes where one wrong step of the pass's own filing changes the result.
TEST(SeparateOverlaps, SmallScenesMatchThePlainWay) {
    const FillContext base = make_context({rectangle(0, 0, 60, 60)}, 60, 60);
    const double cell = 1.5 * base.pitch;
    const double edge = 6 * cell;
    const double b = 1.001 * base.pitch;
    const double push = (b - 1.0) * 0.505;
    struct Scene {
        const char* name;
        std::vector<Stone> stones;
        std::size_t moved;  // a stone that must have moved
        FillContext context;
    };
    // A region wider than the frame, so that only the frame's margin bounds a push: the right edge of
    // the eleventh column of cells lies a fifth of the target distance inside the margin.
    const double margin_side = base.hole_radius + 11 * cell + 0.2 * b;
    const FillContext wide = make_context({rectangle(-10, -10, margin_side + 20, margin_side + 20)}, margin_side, margin_side);
    const double right_edge = 11 * cell;
    const std::vector<Scene> scenes = {
        // Stone 0 meets no overlap in the first pass; then the pair (1, 2) in the next cell pushes
        // stone 2 within its reach, without either stone leaving that cell. The second pass must
        // examine stone 0.
        {"a move in the next cell wakes a quiet stone",
         {{edge - 2.0, 30, 0, 0}, {edge + 0.11 + push + 1.0, 30, 0, 0}, {edge + 0.11 + push, 30, 0, 0}},
         0,
         base},
        // Stone 2 lies just left of the frame, beyond the block: the window of stone 0 meets it
        // before stone 1, whose cell is the block's first column.
        {"a stone just beyond the block keeps its place in the window",
         {{1.5, 20, 0, 0}, {1.5, 21.0, 0, 0}, {-0.5, 20, 0, 0}},
         2,
         base},
        // A close pair in a cell whose square lies inside the margin, the right stone just left of
        // the cell's edge: its push of about half the target distance crosses the margin and is
        // clamped back onto it. A cell is spared the clamp only when every push from it stays inside.
        {"a push from a cell inside the margin can still cross it",
         {{right_edge - 0.01, 20, 0, 0}, {right_edge - 0.03, 20, 0, 0}},
         0,
         wide},
    };
    for (const Scene& scene : scenes) {
        FillContext c = scene.context;
        std::vector<Stone> stones = scene.stones;
        std::vector<Stone> plain = stones;
        FillContext plain_context = scene.context;
        const auto passes = separate_overlaps_v3(c, stones);
        ASSERT_TRUE(passes.has_value()) << scene.name;
        EXPECT_EQ(*passes, plain_separation(plain_context, plain)) << scene.name;
        EXPECT_NE(stones[scene.moved].x, scene.stones[scene.moved].x) << scene.name;
        for (std::size_t i = 0; i < stones.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(stones[i].x), std::bit_cast<std::uint64_t>(plain[i].x)) << scene.name << " " << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(stones[i].y), std::bit_cast<std::uint64_t>(plain[i].y)) << scene.name << " " << i;
        }
    }
}

TEST(AcceptCandidates, SpacingMarginRegionAndRoundedPositions) {
    FillContext c = make_context({rectangle(0, 0, 100, 100)}, 100, 100);
    c.pitch = 2.5;
    const double m = c.hole_radius;
    const double limit = (c.pitch - 0.0002) * (c.pitch - 0.0002);
    const double at_limit = 50 + 2.4998;
    const double closer = 50 + 2.4997;
    // The tests below assume the grid values land on these sides of the limit.
    ASSERT_FALSE((at_limit - 50) * (at_limit - 50) < limit);
    ASSERT_TRUE((closer - 50) * (closer - 50) < limit);
    std::vector<Stone> stones = {
        {50.00004, 50, 9, 9},    // 0: accepted at 50.0
        {at_limit, 50, 0, 0},    // 1: exactly p - 0.0002 away: accepted
        {50, closer - 0.00004, 0, 0},  // 2: a hair closer (after rounding): dropped
        {m, 20, 0, 0},           // 3: on the margin: accepted
        {m - 0.0001, 30, 0, 0},  // 4: beyond it: dropped
        {20, 100 - m + 0.00004, 0, 0},  // 5: rounds onto the margin: accepted
        {std::nan(""), 40, 0, 0},       // 6: dropped
    };
    const CellGrid grid = accept_candidates_v3(c, stones);
    ASSERT_EQ(stones.size(), 4u);
    EXPECT_EQ(stones[0].x, 50.0);
    EXPECT_EQ(stones[0].home_x, 9);
    EXPECT_EQ(stones[1].x, at_limit);
    EXPECT_EQ(stones[2].x, m);
    EXPECT_EQ(stones[3].y, round_to_4_decimals(100 - m + 0.00004));
    std::vector<std::uint64_t> near;
    query_cell_grid(grid, 50, 50, c.pitch, near);
    EXPECT_EQ(near, (std::vector<std::uint64_t>{0, 1}));
    // Outside the region: dropped even within the frame margin.
    FillContext holed = make_context({rectangle(0, 0, 100, 100), rectangle(40, 40, 60, 60)}, 100, 100);
    std::vector<Stone> in_hole = {{50, 50, 0, 0}, {30, 30, 0, 0}};
    accept_candidates_v3(holed, in_hole);
    ASSERT_EQ(in_hole.size(), 1u);
    EXPECT_EQ(in_hole[0].x, 30);
    // An empty list gives a grid that takes later insertions.
    std::vector<Stone> empty;
    CellGrid fresh = accept_candidates_v3(c, empty);
    EXPECT_TRUE(empty.empty());
    cell_grid_insert(fresh, 0, 10, 10);
    cell_grid_insert(fresh, 1, 11, 10);
    query_cell_grid(fresh, 10, 10, c.pitch, near);
    EXPECT_EQ(near, (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace
}  // namespace corv
