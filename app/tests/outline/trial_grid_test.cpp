#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "common/program_heap.hpp"
#include "outline/exact_grid.hpp"
#include "outline/fixed4.hpp"
#include "outline/grid_cache.hpp"
#include "outline/run_context.hpp"
#include "outline/trial_grid.hpp"

namespace corv {
namespace {

OutlineRunContext run_with_cache(bool on = true, bool proofs = true) {
    OutlineRunContext ctx;
    ctx.prefix_cache = SharedPrefixCache::fresh(on, proofs);
    ctx.grid_profile.on = true;
    return ctx;
}

std::vector<OutlinePoint> point_lattice(std::size_t n, double step = 3.0) {
    std::vector<OutlinePoint> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({5 + step * static_cast<double>(i % 20), 5 + step * static_cast<double>(i / 20)});
    return out;
}

TEST(SharedPrefixGrid, SameListTwiceSharesOneBase) {
    OutlineRunContext ctx = run_with_cache();
    const auto list = point_lattice(10);
    const ExactStoneGrid a = shared_prefix_grid(ctx, 100, 100, 2, 2.5, list);
    const auto inserts = ctx.grid_profile.shared_base_inserts;
    const auto checked = ctx.grid_profile.shared_prefix_checked;
    EXPECT_EQ(inserts, 10u);
    const ExactStoneGrid b = shared_prefix_grid(ctx, 100, 100, 2, 2.5, list);
    EXPECT_EQ(ctx.grid_profile.shared_base_inserts, inserts);
    EXPECT_EQ(ctx.grid_profile.shared_prefix_checked, checked + 10);
    EXPECT_EQ(a.base, b.base);
    EXPECT_EQ(ctx.prefix_cache->bases.size(), 1u);
    EXPECT_EQ(ctx.grid_profile.shared_grid_creates, 2u);
    EXPECT_EQ(b.stone_count(), 10u);
    EXPECT_TRUE(b.points.empty());
    EXPECT_FALSE(can_place_fixed4(b, 6, 5));
}

TEST(SharedPrefixGrid, ExtensionRebuildAndCopyOnWriteCounters) {
    OutlineRunContext ctx = run_with_cache();
    auto list = point_lattice(10);
    {
        const ExactStoneGrid a = shared_prefix_grid(ctx, 100, 100, 2, 2.5, list);
    }  // released: the next extension needs no copy
    auto longer = point_lattice(13);
    const ExactStoneGrid b = shared_prefix_grid(ctx, 100, 100, 2, 2.5, longer);
    EXPECT_EQ(ctx.grid_profile.shared_base_inserts, 13u);
    EXPECT_EQ(ctx.grid_profile.shared_cow_clones, 0u);

    // b still holds the base: extending copies it, and b answers for its 13 stones only.
    auto longest = point_lattice(15);
    const ExactStoneGrid c = shared_prefix_grid(ctx, 100, 100, 2, 2.5, longest);
    EXPECT_EQ(ctx.grid_profile.shared_cow_clones, 1u);
    EXPECT_EQ(ctx.grid_profile.shared_base_inserts, 15u);
    EXPECT_NE(b.base, c.base);
    EXPECT_EQ(b.stone_count(), 13u);
    EXPECT_EQ(c.stone_count(), 15u);
    const OutlinePoint p14 = longest[14];
    EXPECT_TRUE(can_place_fixed4(b, p14.x, p14.y));
    EXPECT_FALSE(can_place_fixed4(c, p14.x, p14.y));

    // 0.0 against -0.0 in the first centre: rebuilt from empty.
    std::vector<OutlinePoint> zeros = {{0.0, 5}, {3, 5}};
    std::vector<OutlinePoint> negzeros = {{-0.0, 5}, {3, 5}};
    (void)shared_prefix_grid(ctx, 100, 100, 0, 2.5, zeros);
    const auto rebuilds = ctx.grid_profile.shared_rebuilds;
    (void)shared_prefix_grid(ctx, 100, 100, 0, 2.5, negzeros);
    EXPECT_EQ(ctx.grid_profile.shared_rebuilds, rebuilds + 1);

    // A shorter list: rebuilt.
    std::vector<OutlinePoint> shorter = {{-0.0, 5}};
    (void)shared_prefix_grid(ctx, 100, 100, 0, 2.5, shorter);
    EXPECT_EQ(ctx.grid_profile.shared_rebuilds, rebuilds + 2);
    EXPECT_EQ(ctx.prefix_cache->bases.at(make_grid_key(100, 100, 0, 2.5))->source_points.size(), 1u);
}

TEST(SharedPrefixGrid, FifthKeyEvictsTheLeastRecentlyUsed) {
    OutlineRunContext ctx = run_with_cache();
    const auto list = point_lattice(3);
    for (const double p : {2.5, 2.6, 2.7, 2.8}) (void)shared_prefix_grid(ctx, 100, 100, 2, p, list);
    (void)shared_prefix_grid(ctx, 100, 100, 2, 2.5, list);  // used again: now the newest
    (void)shared_prefix_grid(ctx, 100, 100, 2, 2.9, list);
    const auto& bases = ctx.prefix_cache->bases;
    EXPECT_EQ(bases.size(), 4u);
    EXPECT_TRUE(bases.contains(make_grid_key(100, 100, 2, 2.5)));
    EXPECT_FALSE(bases.contains(make_grid_key(100, 100, 2, 2.6)));
    EXPECT_TRUE(bases.contains(make_grid_key(100, 100, 2, 2.9)));
    EXPECT_EQ(ctx.prefix_cache->recent->size(), 4u);
}

TEST(SharedPrefixGrid, CacheOffOrNoRunGivesPlainGrids) {
    OutlineRunContext off = run_with_cache(false);
    const auto list = point_lattice(5);
    const ExactStoneGrid g = shared_prefix_grid(off, 100, 100, 2, 2.5, list);
    EXPECT_FALSE(g.base);
    EXPECT_EQ(g.points.size(), 5u);
    EXPECT_EQ(off.grid_profile.shared_grid_creates, 0u);
    EXPECT_TRUE(off.prefix_cache->bases.empty());
    OutlineRunContext none;
    const ExactStoneGrid h = shared_prefix_grid(none, 100, 100, 2, 2.5, list);
    EXPECT_FALSE(h.base);
    EXPECT_EQ(h.stone_count(), 5u);
}

TEST(SharedPrefixGrid, ProofScopeSkipsTheComparisonForTheSameList) {
    OutlineRunContext ctx = run_with_cache();
    const auto list = point_lattice(8);
    const auto other = point_lattice(8, 3.5);
    {
        ProofScope scope(ctx, list);
        ASSERT_TRUE(scope.installed());
        (void)shared_prefix_grid(ctx, 100, 100, 2, 2.5, list);
        EXPECT_EQ(ctx.grid_profile.proof_hits, 0u);
        (void)shared_prefix_grid(ctx, 100, 100, 2, 2.5, list);
        EXPECT_EQ(ctx.grid_profile.proof_hits, 1u);
        EXPECT_EQ(ctx.grid_profile.proof_checks_saved, 8u);
        EXPECT_EQ(ctx.grid_profile.shared_prefix_checked, 0u);  // the first call met an empty base
        (void)shared_prefix_grid(ctx, 100, 100, 2, 2.5, other);  // another list drops the key
        EXPECT_FALSE(ctx.prefix_cache->proof_keys->contains(make_grid_key(100, 100, 2, 2.5)));
    }
    EXPECT_FALSE(ctx.prefix_cache->proof_keys);  // no proof set before the scope
}

TEST(SharedPrefixGrid, ClosingAScopePutsTheEarlierSetBackEmptied) {
    OutlineRunContext ctx = run_with_cache();
    const auto outer_list = point_lattice(4);
    const auto inner_list = point_lattice(6);
    ProofScope outer(ctx, outer_list);
    (void)shared_prefix_grid(ctx, 100, 100, 2, 2.5, outer_list);
    EXPECT_EQ(ctx.prefix_cache->proof_keys->size(), 1u);
    {
        ProofScope inner(ctx, inner_list);
        EXPECT_TRUE(ctx.prefix_cache->proof_keys->empty());
        EXPECT_EQ(ctx.prefix_cache->proof_points.data(), inner_list.data());
    }
    ASSERT_TRUE(ctx.prefix_cache->proof_keys);
    EXPECT_TRUE(ctx.prefix_cache->proof_keys->empty());
    EXPECT_EQ(ctx.prefix_cache->proof_points.data(), outer_list.data());
    EXPECT_EQ(ctx.prefix_cache->proof_points.size(), 4u);

    // Proofs not allowed, or no cache: no scope.
    OutlineRunContext no_proofs = run_with_cache(true, false);
    EXPECT_FALSE(ProofScope(no_proofs, outer_list).installed());
    OutlineRunContext none;
    EXPECT_FALSE(ProofScope(none, outer_list).installed());
    reset_outline_caches(none, {});  // nothing to do
    EXPECT_FALSE(none.prefix_cache);
}

// The placement rule by the plain scan of every stone, the reference for the grid's cells and tables.
bool scan_can_place(const ExactStoneGrid& g, double x, double y, std::optional<std::size_t> ignore = std::nullopt) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const Fixed4Point f{fixed4(x), fixed4(y)};
    const i128 d = g.diameter_fixed;
    if (2 * f.x < d || 2 * f.y < d || 2 * f.x > 2 * g.width_fixed - d || 2 * f.y > 2 * g.height_fixed - d) return false;
    for (std::size_t j = 0; j < g.stone_count(); ++j) {
        if (ignore && *ignore == j) continue;
        const Fixed4Point s = g.fixed_point(j);
        if ((f.x - s.x) * (f.x - s.x) + (f.y - s.y) * (f.y - s.y) < g.pitch_sq) return false;
    }
    return true;
}

// Stones for a 40 x 40 mm frame at pitch 1: scattered over and just beyond the frame, every fourth
// one crowded onto the one before (so that cells hold more stones than they keep in place), some
// exactly on top of it.
std::vector<OutlinePoint> crowded_stones(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> over(-1.5, 41.5);
    std::uniform_real_distribution<double> near(-0.4, 0.4);
    std::vector<OutlinePoint> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4 == 3) {
            const OutlinePoint p = out.back();
            out.push_back(i % 8 == 7 ? p : OutlinePoint{p.x + near(rng), p.y + near(rng)});
        } else {
            out.push_back({over(rng), over(rng)});
        }
    }
    return out;
}

// Candidates near the stones (a pitch or less away, some exactly a pitch) and anywhere in the frame.
void expect_same_as_scan(const ExactStoneGrid& g, unsigned seed, const char* stage) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> over(-0.5, 40.5);
    std::uniform_real_distribution<double> near(-1.2, 1.2);
    std::uniform_int_distribution<std::size_t> stone(0, g.stone_count() == 0 ? 0 : g.stone_count() - 1);
    std::size_t accepted = 0;
    for (int k = 0; k < 4000; ++k) {
        double x = over(rng);
        double y = over(rng);
        if (k % 2 == 1 && g.stone_count() > 0) {
            const OutlinePoint s = g.point(stone(rng));
            x = k % 10 == 1 ? s.x + 1.0 : s.x + near(rng);
            y = k % 10 == 1 ? s.y : s.y + near(rng);
        }
        const bool expected = scan_can_place(g, x, y);
        accepted += expected ? 1 : 0;
        ASSERT_EQ(can_place_fixed4(g, x, y), expected) << stage << " at " << x << ", " << y;
        if (k % 8 == 0 && g.stone_count() > 0) {
            const std::size_t ignore = stone(rng);
            ASSERT_EQ(can_place_fixed4(g, x, y, ignore), scan_can_place(g, x, y, ignore)) << stage << " ignoring " << ignore;
        }
    }
    EXPECT_GT(accepted, 0u) << stage;
}

TEST(FrameTable, EveryChangeKeepsTheTestEqualToTheScan) {
    const auto stones = crowded_stones(2400, 5);
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> over(0, 40);

    ExactStoneGrid g = new_exact_grid(40, 40, 1.0, 1.0);
    for (std::size_t i = 0; i < 300; ++i) insert_stone_fixed4(g, stones[i].x, stones[i].y);
    EXPECT_FALSE(g.frame_cells.built());
    expect_same_as_scan(g, 1, "few stones");
    for (std::size_t i = 300; i < 1600; ++i) insert_stone_fixed4(g, stones[i].x, stones[i].y);
    EXPECT_TRUE(g.frame_cells.built());
    expect_same_as_scan(g, 2, "inserted");

    std::size_t moved = 0;
    for (int k = 0; k < 4000 && moved < 150; ++k) {
        std::uniform_int_distribution<std::size_t> pick(0, g.stone_count() - 1);
        const std::size_t i = pick(rng);
        const OutlinePoint p = g.point(i);
        const double x = k % 2 == 0 ? over(rng) : p.x + 0.3;
        const double y = k % 2 == 0 ? over(rng) : p.y;
        moved += move_stone_fixed4(g, i, x, y) ? 1 : 0;
    }
    EXPECT_GT(moved, 20u);
    expect_same_as_scan(g, 3, "moved");
    while (g.stone_count() > 700) remove_newest_stone(g);
    expect_same_as_scan(g, 4, "removed");

    // On a shared base with a table of its own, own stones added, rolled back and a base stone moved.
    OutlineRunContext ctx = run_with_cache();
    const std::span<const OutlinePoint> prefix(stones.data(), 1200);
    TrialGrid trial{std::nullopt, prefix, 40, 40, 1.0, 1.0, true};
    ExactStoneGrid& t = reset_trial_grid(ctx, trial);
    ASSERT_TRUE(t.base);
    EXPECT_TRUE(t.base->frame_cells.built());
    expect_same_as_scan(t, 5, "base");
    for (std::size_t i = 1200; i < 2400; ++i) insert_stone_fixed4(t, stones[i].x, stones[i].y);
    EXPECT_TRUE(t.frame_cells.built());
    expect_same_as_scan(t, 6, "base and own");
    ExactStoneGrid& back = reset_trial_grid(ctx, trial);
    EXPECT_EQ(back.stone_count(), 1200u);
    expect_same_as_scan(back, 7, "rolled back");
    for (std::size_t i = 1200; i < 1800; ++i) insert_stone_fixed4(back, stones[i].x, stones[i].y);
    bool detached = false;
    for (std::size_t i = 0; i < 1200 && !detached; ++i) detached = move_stone_fixed4(back, i, back.point(i).x + 0.05, back.point(i).y);
    ASSERT_TRUE(detached);
    EXPECT_FALSE(back.base);
    expect_same_as_scan(back, 8, "detached");
}

// The stones' indices by cell, ascending, by the plain scan.
std::vector<std::size_t> scan_cell(const ExactStoneGrid& g, Fixed4CellKey key) {
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < g.base_count(); ++j) {
        if (cell_key(g.fixed_point(j), g.cell_size) == key) out.push_back(j);
    }
    return out;
}

// A base grown batch by batch: before its table (every stone in the map), across the count at
// which the table is built (the map's stones filed again), and after it, each extension copied
// while an older grid still holds the base. At every step the base's lists by cell (in the frame's
// cells and beyond) are those of the scan, its table is the one stone-by-stone filing builds, and
// every grid still answers for its own count of stones.
TEST(FrameTable, BaseGrownInBatchesKeepsItsListsAndTable) {
    const auto stones = crowded_stones(1500, 11);
    OutlineRunContext ctx = run_with_cache();
    std::vector<ExactStoneGrid> held;
    std::vector<std::size_t> held_counts;
    for (const std::size_t n : {300u, 700u, 1100u, 1500u}) {
        held.push_back(shared_prefix_grid(ctx, 40, 40, 1.0, 1.0, std::span(stones.data(), n)));
        held_counts.push_back(n);
        const ExactStoneGrid& g = held.back();
        ASSERT_TRUE(g.base);
        ASSERT_EQ(g.base_count(), n);
        EXPECT_EQ(g.base->frame_cells.built(), n >= 512) << n;

        ExactStoneGrid plain = new_exact_grid(40, 40, 1.0, 1.0);
        for (std::size_t i = 0; i < n; ++i) insert_stone_fixed4(plain, stones[i].x, stones[i].y);
        EXPECT_EQ(g.base->frame_cells.columns, plain.frame_cells.columns) << n;
        EXPECT_EQ(g.base->frame_cells.rows, plain.frame_cells.rows) << n;
        EXPECT_EQ(g.base->frame_cells.slots, plain.frame_cells.slots) << n;

        for (std::int64_t cy = -4; cy <= 44; ++cy) {
            for (std::int64_t cx = -4; cx <= 44; ++cx) {
                const Fixed4CellKey key{cx, cy};
                const auto list = g.base->cell_stones(key);
                ASSERT_EQ(std::vector<std::size_t>(list.begin(), list.end()), scan_cell(g, key))
                    << n << " stones, cell " << cx << ", " << cy;
            }
        }
        for (std::size_t h = 0; h < held.size(); ++h) {
            ASSERT_EQ(held[h].stone_count(), held_counts[h]);
            expect_same_as_scan(held[h], static_cast<unsigned>(20 + h), "held base");
        }
    }
    EXPECT_EQ(ctx.grid_profile.shared_cow_clones, 3u);
}

// Bases one after another, each built after the one before it is freed, so that it stands on the
// blocks the heap hands back from that one (lists of centres, table, indices; the indices' block is
// never cleared) still full of its stones: other stones, other frames, smaller and larger bases. Each
// base must be the one stone-by-stone filing builds on fresh memory. The heap runs with the
// programs' policy, under which blocks of this size come back from the heap rather than fresh from
// the system.
TEST(FrameTable, BaseOnAFreedBasesBlocksHoldsOnlyItsOwnStones) {
    configure_program_heap();
    struct Case {
        std::size_t stones;
        unsigned seed;
        double frame;
    };
    for (const Case c : {Case{1500, 31, 40}, Case{1000, 32, 30}, Case{600, 33, 40}, Case{2000, 34, 40},
                         Case{4000, 35, 40}, Case{300, 36, 40}}) {
        const auto stones = crowded_stones(c.stones, c.seed);
        OutlineRunContext ctx = run_with_cache();
        const ExactStoneGrid g = shared_prefix_grid(ctx, c.frame, c.frame, 1.0, 1.0, stones);
        ExactStoneGrid plain = new_exact_grid(c.frame, c.frame, 1.0, 1.0);
        for (const OutlinePoint& p : stones) insert_stone_fixed4(plain, p.x, p.y);
        ASSERT_TRUE(g.base);
        EXPECT_EQ(g.base->source_points, stones) << c.stones;
        EXPECT_EQ(g.base->points, plain.points) << c.stones;
        EXPECT_EQ(g.base->fixed_points, plain.fixed_points) << c.stones;
        EXPECT_EQ(g.base->frame_cells.built(), plain.frame_cells.built()) << c.stones;
        EXPECT_EQ(g.base->frame_cells.slots, plain.frame_cells.slots) << c.stones;
        for (std::int64_t cy = -4; cy <= 44; ++cy) {
            for (std::int64_t cx = -4; cx <= 44; ++cx) {
                const Fixed4CellKey key{cx, cy};
                const auto list = g.base->cell_stones(key);
                ASSERT_EQ(std::vector<std::size_t>(list.begin(), list.end()), scan_cell(g, key))
                    << c.stones << " stones, cell " << cx << ", " << cy;
            }
        }
        expect_same_as_scan(g, c.seed, "base on kept blocks");
    }
}

// A base whose centres include every kind of value the conversion and the table's filing tell apart:
// zeros of both signs, a subnormal, halves of a unit, negatives, counts at and beyond 2^40 units,
// infinities and NaN, and centres on both sides of the first and last edge of the table's cells
// (the frame's cells and one ring around them: -1 mm to 42 mm here). The base must hold the
// rounded centres and units of the stone-by-stone grid bit for bit, its table and lists too.
TEST(FrameTable, BaseOfUnusualCentresIsTheStoneByStoneGrid) {
    std::vector<OutlinePoint> stones = crowded_stones(600, 41);
    const double unusual[] = {0.0,     -0.0,     4.9e-324, -4.9e-324, 0.00005, -0.00005, 0.00015, -12.34565,
                              -1.0,    -1.0001,  -0.9999,  41.9999,   42.0,    42.0001,  -1e-9,   1e8,
                              1.1e8,   -1.2e8,   1e15,     1e300,     -1e300,  INFINITY, -INFINITY, NAN};
    for (const double a : unusual) {
        for (const double b : {20.0, -1.0, 41.99995, a}) {
            stones.push_back({a, b});
            stones.push_back({b, a});
        }
    }
    OutlineRunContext ctx = run_with_cache();
    const ExactStoneGrid g = shared_prefix_grid(ctx, 40, 40, 1.0, 1.0, stones);
    ExactStoneGrid plain = new_exact_grid(40, 40, 1.0, 1.0);
    for (const OutlinePoint& p : stones) insert_stone_fixed4(plain, p.x, p.y);
    ASSERT_TRUE(g.base);
    ASSERT_TRUE(g.base->frame_cells.built());
    ASSERT_EQ(g.base->points.size(), plain.points.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const OutlinePoint p = g.base->points[i];
        const OutlinePoint q = plain.points[i];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(q.x)) << stones[i].x;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(p.y), std::bit_cast<std::uint64_t>(q.y)) << stones[i].y;
        EXPECT_TRUE(g.base->fixed_points[i] == plain.fixed_points[i]) << stones[i].x << ", " << stones[i].y;
    }
    EXPECT_EQ(g.base->frame_cells.slots, plain.frame_cells.slots);
    std::vector<Fixed4CellKey> keys;
    for (std::int64_t cy = -4; cy <= 46; ++cy) {
        for (std::int64_t cx = -4; cx <= 46; ++cx) keys.push_back({cx, cy});
    }
    for (const Fixed4Point& f : plain.fixed_points) keys.push_back(cell_key(f, plain.cell_size));
    for (const Fixed4CellKey& key : keys) {
        const auto list = g.base->cell_stones(key);
        ASSERT_EQ(std::vector<std::size_t>(list.begin(), list.end()), scan_cell(g, key))
            << "cell " << static_cast<double>(key.x) << ", " << static_cast<double>(key.y);
    }
    // The plain scan's squares overflow beside saturated centres, so the placements are held to the
    // stone-by-stone grid's own.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> over(-0.5, 40.5);
    for (int k = 0; k < 4000; ++k) {
        const double x = k % 4 == 0 ? unusual[static_cast<std::size_t>(k / 4) % std::size(unusual)] : over(rng);
        const double y = over(rng);
        ASSERT_EQ(can_place_fixed4(g, x, y), can_place_fixed4(plain, x, y)) << x << ", " << y;
    }
}

TEST(TrialGrid, RollbackRemovesTheTrialsStonesOnly) {
    OutlineRunContext ctx = run_with_cache();
    const auto prefix = point_lattice(5);
    TrialGrid trial{std::nullopt, prefix, 100, 100, 2, 2.5, true};
    ExactStoneGrid& g = reset_trial_grid(ctx, trial);
    EXPECT_EQ(ctx.grid_profile.prefix_builds, 1u);
    EXPECT_EQ(ctx.grid_profile.prefix_inserts, 0u);  // on a base
    EXPECT_EQ(g.stone_count(), 5u);
    const std::size_t cells_before = g.cells.size();
    insert_stone_fixed4(g, 50, 50);
    insert_stone_fixed4(g, 60, 60);
    insert_stone_fixed4(g, 50.1, 70);
    ExactStoneGrid& again = reset_trial_grid(ctx, trial);
    EXPECT_EQ(&again, &g);
    EXPECT_EQ(again.stone_count(), 5u);
    EXPECT_EQ(again.cells.size(), cells_before);
    EXPECT_EQ(ctx.grid_profile.rolled_back, 3u);
    EXPECT_EQ(ctx.grid_profile.trials, 2u);
    EXPECT_TRUE(can_place_fixed4(again, 50, 50));

    // Without sharing every call rebuilds the prefix.
    TrialGrid plain{std::nullopt, prefix, 100, 100, 2, 2.5, false};
    ExactStoneGrid& p = reset_trial_grid(ctx, plain);
    insert_stone_fixed4(p, 50, 50);
    EXPECT_EQ(reset_trial_grid(ctx, plain).stone_count(), 5u);
    EXPECT_EQ(ctx.grid_profile.prefix_inserts, 10u);

    // An empty prefix: an empty grid (on an empty base when sharing).
    TrialGrid empty{std::nullopt, {}, 100, 100, 2, 2.5, true};
    EXPECT_EQ(reset_trial_grid(ctx, empty).stone_count(), 0u);
}

TEST(TrialGrid, RollbackAfterMovingABaseStoneDetaches) {
    OutlineRunContext ctx = run_with_cache();
    const auto prefix = point_lattice(4);
    TrialGrid trial{std::nullopt, prefix, 100, 100, 2, 2.5, true};
    ExactStoneGrid& g = reset_trial_grid(ctx, trial);
    EXPECT_TRUE(move_stone_fixed4(g, 0, 4.9, 5, &ctx.grid_profile));
    EXPECT_EQ(ctx.grid_profile.shared_detaches, 1u);
    insert_stone_fixed4(g, 50, 50);
    EXPECT_EQ(reset_trial_grid(ctx, trial).stone_count(), 4u);
}

TEST(FrameRule, EveryConstructorKeepsTheDisc) {
    // D = 2.5: a centre 1.25 from the edge passes, 1.2499 does not.
    OutlineRunContext ctx = run_with_cache();
    const auto prefix = point_lattice(3);
    std::vector<ExactStoneGrid> grids;
    grids.push_back(new_exact_grid(100, 100, 2.5, 2.5));
    grids.push_back(shared_prefix_grid(ctx, 100, 100, 2.5, 2.5, prefix));
    TrialGrid shared{std::nullopt, prefix, 100, 100, 2.5, 2.5, true};
    grids.push_back(reset_trial_grid(ctx, shared));
    TrialGrid plain{std::nullopt, prefix, 100, 100, 2.5, 2.5, false};
    grids.push_back(reset_trial_grid(ctx, plain));
    for (const ExactStoneGrid& g : grids) {
        EXPECT_TRUE(can_place_fixed4(g, 50, 1.25));
        EXPECT_FALSE(can_place_fixed4(g, 50, 1.2499));
        EXPECT_TRUE(can_place_fixed4(g, 98.75, 50));
        EXPECT_FALSE(can_place_fixed4(g, 98.7501, 50));
    }
}

TEST(TrialGridProfile, CountsOnlyWhileOnAndWritesItsLine) {
    OutlineRunContext ctx;
    ctx.prefix_cache = SharedPrefixCache::fresh(true, true);
    (void)shared_prefix_grid(ctx, 100, 100, 2, 2.5, point_lattice(3));
    EXPECT_EQ(ctx.grid_profile.shared_grid_creates, 0u);
    TrialGridProfile p;
    p.trials = 3;
    p.proof_checks_saved = 7;
    EXPECT_EQ(grid_profile_line(p),
              "KV_GRID_PROFILE {\"trials\":3,\"prefix_builds\":0,\"prefix_inserts\":0,\"rolled_back\":0,"
              "\"penalty_distance_checks\":0,\"shared_grid_creates\":0,\"shared_base_inserts\":0,"
              "\"shared_prefix_checked\":0,\"shared_rebuilds\":0,\"shared_cow_clones\":0,\"shared_detaches\":0,"
              "\"proof_hits\":0,\"proof_checks_saved\":7}");
}

}  // namespace
}  // namespace corv
