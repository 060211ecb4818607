#include "filled/relaxation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "common/scoped_workers.hpp"
#include "filled/overlap_separation.hpp"
#include "filled_fixtures.hpp"

namespace corv {
namespace {

using namespace filled_test;

std::uint64_t position_hash(const std::vector<Stone>& stones) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const Stone& s : stones) {
        for (const double v : {s.x, s.y, s.home_x, s.home_y}) {
            h ^= std::bit_cast<std::uint64_t>(v);
            h *= 1099511628211ULL;
        }
    }
    return h;
}

std::vector<Stone> jittered(std::vector<Stone> stones, double amount, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> jitter(-amount, amount);
    for (Stone& s : stones) {
        s.x += jitter(rng);
        s.y += jitter(rng);
    }
    return stones;
}

TEST(Relaxation, WorkerCount) {
    EXPECT_EQ(relaxation_workers(255, 8), 1u);
    EXPECT_EQ(relaxation_workers(256, 8), 2u);
    EXPECT_EQ(relaxation_workers(256, 1), 1u);
    EXPECT_EQ(relaxation_workers(256, 0), 1u);
    EXPECT_EQ(relaxation_workers(385, 8), 4u);
    EXPECT_EQ(relaxation_workers(100'000, 64), 8u);
    EXPECT_EQ(relaxation_workers(100'000, 3), 3u);
}

// The blocks of cut_into_ranges(n, workers), each range in at most per_range blocks.
struct BlockCase {
    std::size_t n;
    std::size_t workers;
    std::size_t per_range;
};
const BlockCase kBlockCases[] = {
    {39'411, 8, 16},  // the benchmark's fill
    {300, 3, 16},     // ranges of 100, blocks of 6 and 7
    {257, 2, 16},     // ranges of 129 and 128
    {17, 8, 16},      // ranges of 3 (the last 2): fewer stones than blocks
    {1'000, 4, 1},    // one block a range
};

TEST(RelaxationBlocks, CutEveryRangeIntoConsecutiveBlocksInStoneOrder) {
    for (const BlockCase& t : kBlockCases) {
        const std::vector<ItemRange> ranges = cut_into_ranges(t.n, t.workers);
        const RelaxationBlocks blocks(ranges, t.per_range);
        std::size_t q = 0;
        for (const ItemRange& range : ranges) {
            const std::size_t length = range.end - range.begin;
            const std::size_t longest = (length + t.per_range - 1) / t.per_range;
            std::size_t at = range.begin;
            std::size_t in_range = 0;
            while (at < range.end) {
                ASSERT_LT(q, blocks.count()) << t.n;
                const ItemRange& block = blocks.block(q++);
                EXPECT_EQ(block.begin, at) << t.n << " block " << q - 1;
                EXPECT_GT(block.end, block.begin) << t.n << " block " << q - 1;
                EXPECT_LE(block.end - block.begin, longest) << t.n << " block " << q - 1;
                at = block.end;
                ++in_range;
            }
            EXPECT_EQ(at, range.end) << t.n;  // no block across two ranges
            EXPECT_LE(in_range, t.per_range) << t.n;
            EXPECT_GE(in_range, std::min(length, t.per_range) / 2) << t.n;
        }
        EXPECT_EQ(q, blocks.count()) << t.n;
    }
}

// Takes in a given order of workers, on one thread: each worker's own blocks come first and in
// order, then the blocks left of the ranges after its own, and no block comes twice; a reset frees
// them all again.
TEST(RelaxationBlocks, OwnRangeFirstThenTheRangesAfterEachBlockOnce) {
    for (const BlockCase& t : kBlockCases) {
        const std::vector<ItemRange> ranges = cut_into_ranges(t.n, t.workers);
        RelaxationBlocks blocks(ranges, t.per_range);
        const std::size_t team = ranges.size();
        const auto range_of = [&](std::size_t q) {
            std::size_t k = 0;
            while (blocks.block(q).begin >= ranges[k].end) ++k;
            return k;
        };
        // Worker `alone` takes everything: its own range, then k + 1, ... round to k - 1.
        for (const std::size_t alone : {std::size_t{0}, team / 2, team - 1}) {
            blocks.reset();
            std::vector<std::size_t> taken;
            std::size_t q = 0;
            while (blocks.take(alone, q)) taken.push_back(q);
            ASSERT_EQ(taken.size(), blocks.count()) << t.n << " alone " << alone;
            std::size_t i = 0;
            for (std::size_t step = 0; step < team; ++step) {
                const std::size_t k = (alone + step) % team;
                for (std::size_t p = 0; p < blocks.count(); ++p) {
                    if (range_of(p) == k) {
                        EXPECT_EQ(taken[i++], p) << t.n << " alone " << alone;
                    }
                }
            }
            EXPECT_FALSE(blocks.take((alone + 1) % team, q)) << t.n;
        }
        // Every worker in turn, the even ones twice as often: the even ones run out first and go on
        // to the others' blocks.
        blocks.reset();
        std::vector<int> times(blocks.count(), 0);
        std::vector<char> own_done(team, 0);
        std::size_t left = blocks.count();
        for (std::size_t turn = 0; left > 0 && turn < 4 * team * blocks.count(); ++turn) {
            const std::size_t k = turn % (2 * team) < team ? turn % team : (turn % team) & ~std::size_t{1};
            std::size_t q = 0;
            if (!blocks.take(k, q)) {
                ADD_FAILURE() << t.n << " worker " << k << " found none of the " << left << " left";
                break;
            }
            ++times[q];
            --left;
            if (range_of(q) != k) own_done[k] = 1;
            // Once a worker has gone to another range, its own has nothing left.
            if (own_done[k] != 0 && range_of(q) == k) ADD_FAILURE() << t.n << " worker " << k << " came back";
        }
        for (std::size_t q = 0; q < blocks.count(); ++q) EXPECT_EQ(times[q], 1) << t.n << " block " << q;
        for (std::size_t k = 0; k < team; ++k) {
            std::size_t q = 0;
            EXPECT_FALSE(blocks.take(k, q)) << t.n;
        }
    }
}

TEST(RelaxationBlocks, WorkersTakingAtOnceShareOutEveryBlockOnce) {
    const std::vector<ItemRange> ranges = cut_into_ranges(39'411, 8);
    RelaxationBlocks blocks(ranges, 16);
    for (int round = 0; round < 20; ++round) {
        blocks.reset();
        std::vector<std::atomic<int>> times(blocks.count());
        std::vector<std::thread> team;
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            team.emplace_back([&, k] {
                std::size_t q = 0;
                while (blocks.take(k, q)) times[q].fetch_add(1, std::memory_order_relaxed);
            });
        }
        for (std::thread& worker : team) worker.join();
        for (std::size_t q = 0; q < blocks.count(); ++q) ASSERT_EQ(times[q].load(), 1) << "round " << round;
    }
}

TEST(Relaxation, ThreadCountsGiveIdenticalPositions) {
    const std::vector<PlaneRing> rings = {star(80, 80, 78, 30), square(70, 70, 14, false)};
    FillContext base = make_context(rings, 160, 160);
    const std::vector<Stone> start = jittered(lattice(base), 0.3 * base.pitch, 9);
    ASSERT_EQ(relaxation_workers(start.size(), 8), 8u);
    std::map<std::size_t, std::uint64_t> hashes;
    for (const std::size_t processors : {1u, 2u, 3u, 8u}) {
        FillContext c = make_context(rings, 160, 160);
        std::vector<Stone> stones = start;
        ASSERT_TRUE(relax_filled_v3(stones, c, 12, processors).has_value());
        EXPECT_EQ(c.work, 12 * (1 + start.size()));
        hashes[processors] = position_hash(stones);
    }
    EXPECT_EQ(hashes[1], hashes[2]);
    EXPECT_EQ(hashes[1], hashes[3]);
    EXPECT_EQ(hashes[1], hashes[8]);
    EXPECT_NE(hashes[1], position_hash(start));
}

TEST(Relaxation, CoincidentStonesFailAndKeepThePreviousIteration) {
    for (const std::size_t processors : {1u, 4u}) {
        FillContext c = make_context({rectangle(0, 0, 100, 100)}, 100, 100);
        std::vector<Stone> stones = jittered(lattice(c), 0.2, 3);
        ASSERT_GE(stones.size(), 256u);
        stones[stones.size() - 3] = stones[stones.size() - 4];  // in the last worker's range
        const std::vector<Stone> before = stones;
        const auto done = relax_filled_v3(stones, c, 5, processors);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "Non-finite native relaxation proposal; existing layout retained");
        EXPECT_EQ(position_hash(stones), position_hash(before));
        EXPECT_EQ(c.work, 1u);
    }
}

TEST(Relaxation, LoneStoneIsOnlyClamped) {
    FillContext c = make_context({rectangle(-50, -50, 150, 150)}, 100, 100);
    for (const auto& [x, y, ex, ey] : std::vector<std::array<double, 4>>{
             {0.2, 50, 1.05, 50}, {50, 99.9, 50, 98.95}, {50.25, 40.5, 50.25, 40.5}}) {
        std::vector<Stone> stones = {{x, y, 7, 7}};
        ASSERT_TRUE(relax_filled_v3(stones, c, 1).has_value());
        EXPECT_EQ(stones[0].x, ex);
        EXPECT_EQ(stones[0].y, ey);
        EXPECT_EQ(stones[0].home_x, 7);
    }
    std::vector<Stone> none;
    c.work = 0;
    ASSERT_TRUE(relax_filled_v3(none, c, 4).has_value());
    EXPECT_EQ(c.work, 4u);
}

// The proposal of stone 0 from the given stones, which are also the snapshot.
Stone proposal(const FillContext& c, const std::vector<Stone>& stones) {
    CellGrid grid = new_cell_grid(1.5 * c.pitch, c.width, c.height, stones.size());
    const auto snapshot = stone_positions(stones);
    rebuild_cell_grid(grid, snapshot);
    RelaxScratch scratch;
    const auto out = relax_stone_v3(0, stones[0], stones, snapshot, grid, c, scratch);
    EXPECT_TRUE(out.has_value());
    return out.value_or(Stone{});
}

TEST(Relaxation, OutlinePullHeldBackByAnOutwardNeighbourOnlyWhenFar) {
    FillContext c = make_context({rectangle(0, 0, 100, 100)}, 100, 100);
    const double p = c.pitch;
    const double s = 1.012 * p;
    for (const double depth : {0.5, 0.8}) {
        const double y = depth * p + 2;  // the outline is the line y = 2
        FillContext near_line = make_context({rectangle(0, 2, 100, 100)}, 100, 100);
        const std::vector<Stone> stones = {{50, y, 50, y}, {50, y - 0.4 * p, 50, y - 0.4 * p}};
        const Stone moved = proposal(near_line, stones);
        // The neighbour 0.4 p closer to the outline pushes inward by 0.52 (s - 0.4 p).
        double f = 0.52 * (s - 0.4 * p);
        if (depth < 0.6) f = f + 0.4 * (2 + 0.08 * p * 1.0 - y);  // pulled towards 0.08 p inside
        const double step = std::fabs(f) > 0.2 * p ? 0.2 * p / std::fabs(f) : 1.0;
        EXPECT_EQ(moved.x, 50.0);
        EXPECT_NEAR(moved.y, y + step * f, 1e-12) << depth;
    }
    static_cast<void>(c);
}

TEST(Relaxation, RestLengthIsTheHomesDistanceOnlyWithExtraSpacing) {
    for (const double space : {0.0, 0.1}) {
        FillContext c = make_context({rectangle(0, 0, 100, 100)}, 100, 100);
        c.space_x = space;
        const double p = c.pitch;
        const double s = 1.012 * p;
        const double d = 1.5 * p;
        const std::vector<Stone> stones = {{50, 50, 10, 10}, {50 + d, 50, 10 + 1.2 * p, 10}};
        const Stone moved = proposal(c, stones);
        const double rest = space == 0.0 ? s : 1.2 * p;
        const double pull = 0.035 * (d - rest);
        EXPECT_DOUBLE_EQ(moved.x, 50 + pull) << space;
        EXPECT_EQ(moved.y, 50.0);
    }
}

TEST(Relaxation, CancelBeforeBudgetAndTheBudgetCountsTheStones) {
    FillContext c = make_context({rectangle(0, 0, 100, 100)}, 100, 100);
    const std::vector<Stone> start = jittered(lattice(c), 0.2, 4);
    std::vector<Stone> stones = start;
    c.cancel = std::make_shared<std::atomic<bool>>(true);
    c.work = kFilledWorkBudget;
    EXPECT_EQ(relax_filled_v3(stones, c, 3).error(), "Native generation cancelled");
    EXPECT_EQ(position_hash(stones), position_hash(start));
    c.cancel->store(false);
    const std::uint64_t n = stones.size();
    // The first iteration fits exactly; the second passes the budget once its stones are counted.
    c.work = kFilledWorkBudget - n - 1;
    const auto done = relax_filled_v3(stones, c, 3);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "Native Filled work budget exceeded");
    EXPECT_EQ(c.work, kFilledWorkBudget + 1);
    std::vector<Stone> once = start;
    FillContext fresh = make_context({rectangle(0, 0, 100, 100)}, 100, 100);
    ASSERT_TRUE(relax_filled_v3(once, fresh, 1).has_value());
    EXPECT_EQ(position_hash(stones), position_hash(once));  // the last completed iteration
}

// Iterations of relax_stone_v3 over the grid's own window lists, the stones filed afresh for each.
std::vector<Stone> relaxed_by_window_lists(std::vector<Stone> stones, const FillContext& c, int iterations) {
    for (int i = 0; i < iterations; ++i) {
        const auto snapshot = stone_positions(stones);
        CellGrid grid = new_cell_grid(1.5 * c.pitch, c.width, c.height, stones.size());
        rebuild_cell_grid(grid, snapshot);
        RelaxScratch scratch;
        std::vector<Stone> next(stones.size());
        for (std::size_t j = 0; j < stones.size(); ++j) {
            const auto out = relax_stone_v3(j, stones[j], stones, snapshot, grid, c, scratch);
            EXPECT_TRUE(out.has_value()) << j;
            next[j] = out.value_or(Stone{});
        }
        stones.swap(next);
    }
    return stones;
}

// The relaxation's candidates from the cell-ordered filing (cells beyond the neighbour reach left
// out) give every position bit for bit as the grid's whole windows: exact lattices full of equal
// distances (whose order the sort keeps), jittered ones, a stone at NaN (filed in cell 0), a stone
// beyond the grid's dense block (the first iteration then takes the grid's lists, the later ones the
// runs) and a frame wider than the dense block (every iteration takes the lists, though the workers'
// ranges that stay inside it would file their bands), with one worker and with eight, whose
// filings between iterations are shared out over the team.
TEST(Relaxation, CellRunsGiveTheWindowListsPositions) {
    struct Case {
        const char* name;
        double jitter;
        std::vector<Stone> extra;
        std::vector<PlaneRing> rings;
        double W = 160;
        double H = 160;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<PlaneRing> rings = {star(80, 80, 78, 30), square(70, 70, 14, false)};
    // The dense block is 512 cells of 1.5 pitches a side (about 2,000 mm here).
    const std::vector<Case> cases = {{"lattice", 0.0, {}, rings},
                                     {"jittered", 0.35, {}, rings},
                                     {"nan stone", 0.2, {{nan, 40, nan, 40}}, rings},
                                     {"beyond the block", 0.2, {{5000, 40, 5000, 40}}, rings},
                                     {"frame past the block", 0.2, {}, {rectangle(0, 0, 2100, 9)}, 2100, 9}};
    for (const Case& k : cases) {
        FillContext base = make_context(k.rings, k.W, k.H);
        std::vector<Stone> start = jittered(lattice(base), k.jitter * base.pitch, 17);
        start.insert(start.begin() + static_cast<std::ptrdiff_t>(start.size() / 2), k.extra.begin(), k.extra.end());
        ASSERT_EQ(relaxation_workers(start.size(), 8), 8u);
        const std::vector<Stone> want = relaxed_by_window_lists(start, base, 6);
        EXPECT_NE(position_hash(want), position_hash(start)) << k.name;
        for (const std::size_t processors : {1u, 8u}) {
            FillContext c = make_context(k.rings, k.W, k.H);
            std::vector<Stone> stones = start;
            ASSERT_TRUE(relax_filled_v3(stones, c, 6, processors).has_value()) << k.name;
            EXPECT_EQ(position_hash(stones), position_hash(want)) << k.name << " with " << processors;
        }
    }
}

// The runs filed band by band, as the threaded iterations file them, are file_cell_runs' whole filing:
// points crowded several to a cell (whose items must ascend), cut into parts and bands every which
// way, bands from the filing's own shares, empty bands and one band of every cell.
TEST(Relaxation, RunsFiledByBandAreTheWholeFiling) {
    CellGrid grid = new_cell_grid(1.5, 60, 40, 0);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> across(0.0, 60.0);
    std::uniform_real_distribution<double> down(0.0, 40.0);
    std::vector<PlanePoint> points;
    for (int i = 0; i < 1500; ++i) points.push_back({across(rng), down(rng)});
    // Crowds in a few cells, their points far apart in index.
    for (int i = 0; i < 300; ++i) points.insert(points.begin() + (i * 7) % static_cast<int>(points.size()), {30.2 + 0.001 * (i % 5), 20.1 + 0.001 * (i % 3)});
    const std::size_t n = points.size();
    std::vector<std::int64_t> cells(n);
    for (std::size_t i = 0; i < n; ++i) cells[i] = cell_grid_dense_cell(grid, points[i].x, points[i].y);
    CellRuns whole;
    ASSERT_TRUE(file_cell_runs(grid, points, cells, whole));
    const std::size_t cell_count = grid.columns * grid.rows;
    for (const std::size_t parts : {1u, 3u, 8u}) {
        for (const int cut : {0, 1, 2, 3}) {
            FilingBands bands;
            if (cut == 0) {
                share_filing_bands(std::span<const std::uint32_t>(whole.start), 8, parts, bands);
            } else {
                // Empty bands at either end and in the middle, or one band of every cell.
                const std::vector<std::uint32_t> edges =
                    cut == 1 ? std::vector<std::uint32_t>{0, 0, 40, 40, static_cast<std::uint32_t>(cell_count / 2),
                                                          static_cast<std::uint32_t>(cell_count),
                                                          static_cast<std::uint32_t>(cell_count)}
                    : cut == 2 ? std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(cell_count)}
                               : std::vector<std::uint32_t>{0, 1, 2, static_cast<std::uint32_t>(cell_count - 1),
                                                            static_cast<std::uint32_t>(cell_count)};
                share_filing_bands(std::span<const std::uint32_t>(whole.start), edges.size() - 1, parts, bands);
                bands.edges = edges;
            }
            const std::vector<ItemRange> ranges = cut_into_ranges(n, parts);
            ASSERT_EQ(ranges.size(), parts);
            for (std::size_t k = 0; k < parts; ++k) list_part_by_band(cells, ranges[k].begin, ranges[k].end, k, bands);
            CellRuns banded;
            banded.start.assign(cell_count + 1, 7);
            banded.start[cell_count] = static_cast<std::uint32_t>(n);
            banded.item.assign(n, 0);
            banded.point.assign(n, PlanePoint{-1, -1});
            // Bands in reverse: each one writes its own places only.
            for (std::size_t b = bands.edges.size() - 1; b-- > 0;) file_cell_runs_band(points, cells, banded, bands, b);
            ASSERT_EQ(banded.start, whole.start) << parts << " parts, cut " << cut;
            ASSERT_EQ(banded.item, whole.item) << parts << " parts, cut " << cut;
            for (std::size_t at = 0; at < n; ++at) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(banded.point[at].x), std::bit_cast<std::uint64_t>(whole.point[at].x));
                ASSERT_EQ(std::bit_cast<std::uint64_t>(banded.point[at].y), std::bit_cast<std::uint64_t>(whole.point[at].y));
            }
        }
    }
}

// How many pairs of stones share exactly one position.
std::size_t coincident_pairs(const std::vector<Stone>& stones) {
    std::map<std::pair<double, double>, std::size_t> seen;
    std::size_t pairs = 0;
    for (const Stone& s : stones) pairs += seen[{s.x, s.y}]++;
    return pairs;
}

// The relaxation and clearing stages in a generation's order (without the gap pass).
TEST(RelaxationStress, FullFrameRectangleAndStar) {
    struct Case {
        const char* name;
        std::vector<PlaneRing> rings;
        double W, H;
    };
    const std::vector<Case> cases = {{"rectangle", {rectangle(0, 0, 120, 80)}, 120, 80},
                                     {"star", {star(60, 60, 58, 30)}, 120, 120}};
    for (const Case& k : cases) {
        FillContext c = make_context(k.rings, k.W, k.H);
        std::vector<Stone> stones = lattice(c);
        ASSERT_GT(stones.size(), 500u) << k.name;
        // One iteration at a time (the same result as 55 at once) to look for coincident stones after each.
        for (int i = 0; i < 55; ++i) {
            ASSERT_TRUE(relax_filled_v3(stones, c, 1).has_value()) << k.name << " iteration " << i;
            ASSERT_EQ(coincident_pairs(stones), 0u) << k.name << " iteration " << i;
        }
        ASSERT_TRUE(separate_overlaps_v3(c, stones).has_value()) << k.name;
        accept_candidates_v3(c, stones);
        const std::size_t accepted = stones.size();
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(relax_filled_v3(stones, c, 1).has_value()) << k.name << " iteration " << 55 + i;
            ASSERT_EQ(coincident_pairs(stones), 0u) << k.name << " iteration " << 55 + i;
        }
        ASSERT_TRUE(separate_overlaps_v3(c, stones).has_value()) << k.name;
        accept_candidates_v3(c, stones);
        EXPECT_GT(stones.size(), accepted * 9 / 10) << k.name;
        for (const Stone& s : stones) {
            ASSERT_TRUE(region_contains(c.region, s.x, s.y)) << k.name;
            ASSERT_TRUE(c.hole_radius <= s.x && s.x <= c.width - c.hole_radius) << k.name;
        }
    }
}

}  // namespace
}  // namespace corv
