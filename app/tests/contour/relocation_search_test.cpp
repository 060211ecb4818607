#include "contour/relocation_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "repair_scene.hpp"

namespace corv {
namespace {

struct SearchSetup {
    test::RepairScene scene = test::disc_repair_scene();
    std::vector<ResearchStone> stones;
    StoneGrid grid;
    RelocationContext ctx;

    // Stone 0 at the disc's centre, stone 1 its partner 1100 units to the right, plus extra stones.
    explicit SearchSetup(std::vector<UnitPoint> extra = {}, std::int64_t radius = 300) {
        scene.radius = radius;
        std::vector<UnitPoint> pts{{5000, 5000}, {6100, 5000}};
        pts.insert(pts.end(), extra.begin(), extra.end());
        grid = new_stone_grid(1000, 10000, 10000, 16);
        for (const UnitPoint p : pts) {
            ResearchStone s;
            s.x = p.x;
            s.y = p.y;
            stones.push_back(s);
            stone_grid_insert(grid, p.x, p.y);
        }
        ctx.stones = stones;
        ctx.pitch = 1000;
        ctx.pitch_sq = 1'000'000;
        ctx.raster = scene.raster();
        ctx.disc_radius = radius;
        ctx.grid = &grid;
        ctx.ignore_a = 0;
        ctx.ignore_b = 1;
    }
};

bool holds(const std::vector<RelocationCandidate>& list, UnitPoint p) {
    return std::any_of(list.begin(), list.end(), [&](const RelocationCandidate& c) { return c.x == p.x && c.y == p.y; });
}

TEST(RelocationSearch, OnlyTheOwnCentreWhenEveryRingPointFails) {
    // A disc radius that fits at the region's deepest point only.
    SearchSetup s({}, 4450);
    const auto ring = relocate_by_ring_search(s.ctx, 0, {4000, 5000}, {6100, 5000}, false, false);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].x, 5000);
    EXPECT_EQ(ring[0].displacement_sq, 0);
    const auto grad = relocate_by_gradient(s.ctx, 0, {4000, 5000}, false, false);
    ASSERT_EQ(grad.size(), 1u);
    EXPECT_EQ(grad[0].displacement_sq, 0);
}

TEST(RelocationSearch, RingSearchOrdersByTargetDistanceThenDisplacement) {
    SearchSetup s;
    // Anchor on the stone itself: every probe is linked and short; the partner (ignored) blocks nothing.
    const auto list = relocate_by_ring_search(s.ctx, 0, {5000, 5000}, {6100, 5000}, false, false);
    ASSERT_EQ(list.size(), 14u);  // all 48 probes pass
    EXPECT_EQ(list[0].x, 5400);   // the 0.4-pitch probe straight at the target comes first
    EXPECT_EQ(list[0].y, 5000);
    EXPECT_FALSE(holds(list, {5000, 5000}) && list[0].displacement_sq == 0);
    auto target_sq = [](const RelocationCandidate& c) { return squared_distance({c.x, c.y}, {6100, 5000}); };
    for (std::size_t i = 1; i < list.size(); ++i) {
        const i128 a = target_sq(list[i - 1]), b = target_sq(list[i]);
        EXPECT_TRUE(a < b || (a == b && list[i - 1].displacement_sq <= list[i].displacement_sq)) << i;
    }
}

TEST(RelocationSearch, LinkLengthOfExactlyOneAndAHalfPitchesPasses) {
    SearchSetup s;
    const UnitPoint probe{5140, 5000};  // 0.14 pitch at angle 0
    EXPECT_TRUE(holds(relocate_by_ring_search(s.ctx, 0, {3640, 5000}, {9000, 5000}, false, false), probe));
    EXPECT_FALSE(holds(relocate_by_ring_search(s.ctx, 0, {3639, 5000}, {9000, 5000}, false, false), probe));
    EXPECT_TRUE(holds(relocate_by_ring_search(s.ctx, 0, {3639, 5000}, {9000, 5000}, true, false), probe));
    EXPECT_TRUE(holds(relocate_by_gradient(s.ctx, 0, {3640, 5000}, false, false), probe));
    EXPECT_FALSE(holds(relocate_by_gradient(s.ctx, 0, {3639, 5000}, false, false), probe));
}

TEST(RelocationSearch, OnlyTheIgnoredStonesNeverBlock) {
    // A third stone 1100 units below blocks the probes within a pitch of it.
    SearchSetup s({{5000, 6100}});
    const auto list = relocate_by_ring_search(s.ctx, 0, {5000, 5000}, {6100, 5000}, false, false);
    for (const auto& c : list) EXPECT_GE(squared_distance({c.x, c.y}, {5000, 6100}), 1'000'000);
    EXPECT_TRUE(holds(list, {5400, 5000}));  // on the partner's side, within a pitch of the partner
    s.ctx.ignore_b = 2;
    EXPECT_FALSE(holds(relocate_by_ring_search(s.ctx, 0, {5000, 5000}, {6100, 5000}, false, false), {5400, 5000}));
}

TEST(RelocationSearch, GradientSearchKeepsTheOwnCentreFirstAndFiltersTheWideRings) {
    SearchSetup s;
    // At the disc's centre the field is flat: with a zero normal only the 0.14 and 0.26 rings remain.
    s.ctx.normal_x = 0;
    s.ctx.normal_y = 0;
    const auto flat = relocate_by_gradient(s.ctx, 0, {5000, 5000}, false, false);
    ASSERT_EQ(flat.size(), 18u);
    EXPECT_EQ(flat[0].displacement_sq, 0);
    for (const auto& c : flat) EXPECT_LE(c.displacement_sq, 261 * 261);
    for (std::size_t i = 1; i < flat.size(); ++i) EXPECT_LE(flat[i - 1].displacement_sq, flat[i].displacement_sq);
    // A stone off the centre with its anchor far to the right: only wide-ring points on the right are
    // short enough, and they all go down the gradient (toward the rim).
    SearchSetup off;
    off.stones[0].x = 7000;
    off.ctx.stones = off.stones;
    const UnitPoint anchor{8900, 5000};
    off.ctx.normal_x = 0;
    off.ctx.normal_y = 0;
    EXPECT_EQ(relocate_by_gradient(off.ctx, 0, anchor, false, false).size(), 1u);
    // Across a horizontal chord the sideways points come back; those straight along it stay out.
    off.ctx.normal_y = 1;
    const auto wide = relocate_by_gradient(off.ctx, 0, anchor, false, false);
    EXPECT_GT(wide.size(), 1u);
    EXPECT_FALSE(holds(wide, {7500, 5000}));
    EXPECT_FALSE(holds(wide, {7560, 5000}));
    for (const auto& c : wide) {
        if (c.displacement_sq != 0) {
            EXPECT_NE(c.y, 5000);
        }
    }
}

}  // namespace
}  // namespace corv
