/*
 * Checks the parallel ring solver against the sequential placer, against itself at other worker
 * counts and against pinned hashes. Each test draws a circular path over a painted mask, may put
 * blocking stones in a grid near it, and solves through one helper that makes a new workspace for
 * each run. Where no polish is asked for and a clean row exists, the ring must equal the
 * sequential one. In the other cases it must be sound, and one worker must give the same ring as
 * several.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "contour/closed_rings.hpp"
#include "contour/disc_tests.hpp"
#include "contour/parallel_rings.hpp"
#include "contour/ring_measures.hpp"
#include "ring_scene.hpp"

namespace corv {
namespace {

using test::circle_path;
using test::expect_sound_ring;

// The workspace is new on each call, so nothing an earlier solve left behind can make two worker
// counts agree or differ. A failed solve is reported by the expectation and then yields an empty
// ring, so the caller's comparisons still run.
std::vector<UnitPoint> solve(const test::RingScene& scene, const ContourPath& path, const StoneGrid& placed,
                             std::uint64_t min_count, bool polish, unsigned workers) {
    RingWorkspace ws = new_ring_workspace(scene.cell, scene.frame_w(), scene.frame_h());
    auto ring = solve_rings_parallel_using(path, scene.raster(), scene.fit, placed, min_count, polish, ws, workers);
    EXPECT_TRUE(ring.has_value());
    return ring.value_or(std::vector<UnitPoint>{});
}

TEST(ParallelRings, PathTooShortLeavesTheWorkspaceUntouched) {
    const auto scene = test::disc_scene();
    RingWorkspace ws = new_ring_workspace(scene.cell, scene.frame_w(), scene.frame_h());
    // A marker sample: if the solver filled or cleared the workspace before giving up, the last
    // check would see it. The path is about 7,540 units round, too short for 8 stones at the 1000
    // units a cell used below.
    ws.path_samples = {{1, 2}};
    const auto ring = solve_rings_parallel(circle_path(5000, 5000, 1200), scene.raster(), scene.fit, scene.grid(), 8,
                                           false, ws);
    ASSERT_TRUE(ring.has_value());
    EXPECT_TRUE(ring->empty());
    EXPECT_EQ(ws.path_samples, (std::vector<UnitPoint>{{1, 2}}));
}

TEST(ParallelRings, CleanUniformRowsMatchTheSequentialPlacerWithoutPolish) {
    const auto scene = test::disc_scene();
    for (const double radius : {1500.0, 2200.0, 3000.0, 3700.0}) {
        const ContourPath path = circle_path(5000, 5000, radius);
        const auto sequential = place_closed_rings(path, scene.raster(), scene.fit, scene.grid(), 8);
        EXPECT_EQ(solve(scene, path, scene.grid(), 8, false, 1), sequential) << radius;
    }
}

// A 300 x 300 pixel disc (frame 30000 units) and a ring of more than 60 cells, with stones placed
// beside it so that no uniform row is clean and the greedy jobs run.
struct LongRing {
    test::RingScene scene;
    ContourPath path;
    StoneGrid placed;
};

LongRing long_ring(double radius, std::uint32_t seed) {
    test::TestMask m = test::empty_mask(300, 300);
    test::paint_disc(m, 150, 150, 145);
    LongRing r{test::ring_scene(std::move(m)), circle_path(15000, 15000, radius), {}};
    // The grid is made from the scene after the scene has been moved into the result, so it is
    // assigned here and not in the initialiser.
    r.placed = r.scene.grid(256);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(0, 2 * std::numbers::pi);
    for (int b = 0; b < 5; ++b) {
        const double a = angle(rng);
        // The stones sit 800 units outside the path, less than one 1000-unit cell, so each of them
        // blocks the stretch of ring nearest to it.
        stone_grid_insert(r.placed, static_cast<std::int64_t>(15000 + (radius + 800) * std::cos(a)),
                          static_cast<std::int64_t>(15000 + (radius + 800) * std::sin(a)));
    }
    return r;
}

TEST(ParallelRings, WorkerCountsGiveTheSameRingOnBothSidesOfTheThreadThreshold) {
    // 59 and 60 cells of perimeter, and a longer ring.
    for (const double cells : {59.5, 60.5, 75.5}) {
        // The radius follows from the wanted perimeter: 59.5 cells give 59,500 / (2 pi), about
        // 9,470 units. The half cell keeps small errors in the path's length from changing the
        // whole number of cells, which the assertion below confirms.
        const double radius = cells * 1000 / (2 * std::numbers::pi);
        const LongRing r = long_ring(radius, static_cast<std::uint32_t>(cells * 10));
        ASSERT_EQ(static_cast<int>(r.path.perimeter / 1000), static_cast<int>(cells));
        for (const bool polish : {false, true}) {
            const auto one = solve(r.scene, r.path, r.placed, 8, polish, 1);
            // Without this, empty rings from all worker counts would count as agreement.
            ASSERT_GE(one.size(), 8u);
            expect_sound_ring(r.scene, r.placed, one);
            EXPECT_EQ(solve(r.scene, r.path, r.placed, 8, polish, 2), one) << cells;
            EXPECT_EQ(solve(r.scene, r.path, r.placed, 8, polish, 8), one) << cells;
        }
    }
}

// FNV-1a over the centres of rings, one after the other.
std::uint64_t ring_hash(const std::vector<UnitPoint>& ring, std::uint64_t hash) {
    for (const UnitPoint& p : ring)
        for (const std::int64_t v : {p.x, p.y}) {
            // Whole 64-bit coordinates are mixed in, not single bytes, so a standard byte-wise
            // hash gives other values.
            hash ^= static_cast<std::uint64_t>(v);
            hash *= 1099511628211ULL;
        }
    // The ring's size marks where it ends, so the same centres split differently between rings
    // give another hash, and an empty ring changes it too.
    hash ^= ring.size();
    return hash * 1099511628211ULL;
}

TEST(ParallelRings, GeneratedRingsWithBlockingStonesAreSoundAndRepeatable) {
    std::mt19937 rng(105);
    // One generator feeds all the cases, so adding, removing or reordering a draw changes every
    // later case and the pinned hash. How a distribution turns random bits into doubles is left to
    // the standard library, so the pinned value also depends on that.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int placed_rings = 0;
    std::uint64_t hash = 1469598103934665603ULL;
    for (int t = 0; t < 50; ++t) {
        test::TestMask m = test::empty_mask(100, 100);
        test::paint_disc(m, 50, 50, 45);
        // The remainders of t mix the settings. For example, t = 7 gives the slotted disc, three
        // stones, a minimum of 8 and no polish. Polish goes with zero or one stone only, since
        // both follow from t % 4.
        if (t % 3 == 0) test::paint_disc(m, 50, 50, 12, 0);
        if (t % 3 == 1) test::paint_rect(m, 48, 0, 52, 50, 0);
        const auto scene = test::ring_scene(std::move(m));
        const ContourPath path = circle_path(5000, 5000, 1800 + 2000 * unit(rng), 200 + t);
        StoneGrid placed = scene.grid();
        for (int b = 0; b < t % 4; ++b) {
            const double a = 2 * std::numbers::pi * unit(rng);
            const double r = 600 + 4000 * unit(rng);
            stone_grid_insert(placed, static_cast<std::int64_t>(5000 + r * std::cos(a)),
                              static_cast<std::int64_t>(5000 + r * std::sin(a)));
        }
        const std::uint64_t min_count = t % 2 == 0 ? 3 : 8;
        const bool polish = t % 4 < 2;
        const auto ring = solve(scene, path, placed, min_count, polish, 1);
        // An empty ring is a valid answer when the stones or the mask leave no room, but more than
        // 40 of the 50 cases must place one, or the checks would prove little.
        if (!ring.empty()) {
            ++placed_rings;
            EXPECT_GE(ring.size(), min_count);
        }
        expect_sound_ring(scene, placed, ring);
        EXPECT_EQ(ring, solve(scene, path, placed, min_count, polish, 8));
        hash = ring_hash(ring, hash);
    }
    EXPECT_GT(placed_rings, 40);
    // The rings themselves, as the solver has always laid them: the search's shortcuts may only
    // save work.
    EXPECT_EQ(hash, 0x1ef279faaafc83fbULL) << std::hex << hash;
}

TEST(ParallelRings, LongRingsWhoseFirstCleanRowIsBelowTheMostStonesMatchTheSequentialPlacer) {
    // One or two stones beside a long ring rule out the rows of the most stones but not every row of
    // fewer: on eight threads eight counts' rows are searched at once, and the ring must still be the
    // first clean row in the search's order, that of the sequential placer.
    int below = 0;
    for (const double cells : {62.5, 70.5, 78.5, 84.5}) {
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            const double radius = cells * 1000 / (2 * std::numbers::pi);
            test::TestMask m = test::empty_mask(300, 300);
            test::paint_disc(m, 150, 150, 145);
            const auto scene = test::ring_scene(std::move(m));
            const ContourPath path = circle_path(15000, 15000, radius);
            StoneGrid placed = scene.grid(256);
            std::mt19937 rng(seed);
            std::uniform_real_distribution<double> angle(0, 2 * std::numbers::pi);
            // Odd seeds place two stones and even seeds one.
            for (std::uint32_t b = 0; b < 1 + seed % 2; ++b) {
                const double a = angle(rng);
                stone_grid_insert(placed, static_cast<std::int64_t>(15000 + (radius + 900) * std::cos(a)),
                                  static_cast<std::int64_t>(15000 + (radius + 900) * std::sin(a)));
            }
            const auto sequential = place_closed_rings(path, scene.raster(), scene.fit, placed, 8);
            const auto eight = solve(scene, path, placed, 8, false, 8);
            EXPECT_EQ(eight, solve(scene, path, placed, 8, false, 1)) << cells << " " << seed;
            EXPECT_EQ(eight, sequential) << cells << " " << seed;
            // Counts the rings with fewer stones than the perimeter has whole cells, such as under
            // 62 for 62.5. At least 4 of the 24 cases must be like this, or the test would not
            // reach the situation it is about.
            if (eight.size() < static_cast<std::size_t>(cells)) ++below;
        }
    }
    EXPECT_GE(below, 4);
}

TEST(ParallelRings, RingsBesideBlockingStonesArePinned) {
    // No uniform row is clean here, so the fullest partial row and the eight greedy jobs compete.
    std::uint64_t hash = 1469598103934665603ULL;
    for (const double cells : {75.5, 96.5, 130.5}) {
        const double radius = cells * 1000 / (2 * std::numbers::pi);
        const LongRing r = long_ring(radius, static_cast<std::uint32_t>(cells * 3));
        // The hash runs on through all six solves, unpolished before polished at each length, so
        // the order of the loops is part of the pinned value.
        for (const bool polish : {false, true}) hash = ring_hash(solve(r.scene, r.path, r.placed, 8, polish, 8), hash);
    }
    EXPECT_EQ(hash, 0xfe8125459cf8f60fULL) << std::hex << hash;
}

}  // namespace
}  // namespace corv
