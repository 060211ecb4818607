/*
 * Checks a bucket grid of integer points against worked distances and against brute-force scans
 * over a plain list. Inserting files a point under the cell its coordinates fall in, with anything
 * beyond the frame clamped to the outermost cells, and each cell heads a linked list that runs
 * through `next`. An entry is known by its insertion number, which the move calls, the ignore
 * arguments and the tag and value lists all use, so the order of inserts matters in each test.
 * Distances are compared as squares, which keeps the boundary cases exact.
 */
#include "contour/grid.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corv {
namespace {

TEST(StoneGrid, ShapeAndCellSize) {
    // A cell size of zero or below falls back to 1, so a width of 10 gives 10 / 1 + 3 = 13
    // columns.
    for (const std::int64_t bad : {0, -5}) {
        const StoneGrid g = new_stone_grid(bad, 10, 10, 4);
        EXPECT_EQ(g.cell, 1);
        EXPECT_EQ(g.cell_sq, 1);
        EXPECT_EQ(g.columns, 13u);
    }
    const StoneGrid g = new_stone_grid(100, 250, 50, 8);
    // 250 / 100 rounds down to 2, plus 3; the height of 50 would give only 3 rows, so the minimum
    // applies.
    EXPECT_EQ(g.columns, 5u);
    EXPECT_EQ(g.rows, 4u);  // at least 4
    EXPECT_EQ(g.cell_sq9, 90000);
    EXPECT_EQ(stone_grid_cell_of(g, -1, -1), (GridCell{0, 0}));
    EXPECT_EQ(stone_grid_cell_of(g, 0, 0), (GridCell{1, 1}));
    EXPECT_EQ(stone_grid_cell_of(g, 99, 100), (GridCell{1, 2}));
    // Column 5000 / 100 + 1 = 51 is clamped to the last one, 4, and the negative row to 0.
    EXPECT_EQ(stone_grid_cell_of(g, 5000, -5000), (GridCell{4, 0}));
}

TEST(StoneGrid, ClearanceBoundaries) {
    StoneGrid g = new_stone_grid(100, 1000, 1000, 8);
    stone_grid_insert(g, 500, 500);
    EXPECT_TRUE(stone_grid_is_clear(g, 600, 500, {}, {}));   // exactly one cell away
    EXPECT_FALSE(stone_grid_is_clear(g, 599, 500, {}, {}));  // one unit closer
    EXPECT_TRUE(stone_grid_is_clear(g, 560, 580, {}, {}));   // 60-80-100
    EXPECT_FALSE(stone_grid_is_clear(g, 560, 579, {}, {}));
    EXPECT_TRUE(stone_grid_is_clear(g, 500, 500, 0, {}));   // its own position, itself ignored
    EXPECT_TRUE(stone_grid_is_clear(g, 500, 500, {}, 0));
    // Ignoring entry 1, which does not exist, leaves entry 0 blocking at distance 0.
    EXPECT_FALSE(stone_grid_is_clear(g, 500, 500, 1, {}));
    // Three quarters of a cell (75) is crowding, 76 is not.
    EXPECT_TRUE(stone_grid_any_crowding(g, 575, 500));
    // The test is 16 * d^2 <= 9 * cell^2: 75 gives 90000 against 90000, 76 gives 92416.
    EXPECT_FALSE(stone_grid_any_crowding(g, 576, 500));
    EXPECT_TRUE(stone_grid_any_crowding(g, 545, 560));  // 45-60-75
    EXPECT_TRUE(stone_grid_any_within(g, 530, 540, 1, 2500));  // d^2 = 2500 exactly
    EXPECT_FALSE(stone_grid_any_within(g, 530, 540, 1, 2499));
    // The fourth argument limits how many cells outward are searched: x = 800 lies in column 9,
    // the entry in column 6.
    EXPECT_FALSE(stone_grid_any_within(g, 800, 500, 1, 90000));  // within r but three cells away
    EXPECT_TRUE(stone_grid_any_within(g, 800, 500, 3, 90000));
}

TEST(StoneGrid, PointsOutsideTheFrameStayFindable) {
    StoneGrid g = new_stone_grid(100, 300, 300, 4);
    stone_grid_insert(g, -250, -40);  // cell (0, 0)
    stone_grid_insert(g, 900, 310);   // last column
    EXPECT_FALSE(stone_grid_is_clear(g, -200, 0, {}, {}));
    // Both x = 900 and x = 850 clamp to column 5, so the query still meets the entry 50 and 10
    // units away.
    EXPECT_FALSE(stone_grid_is_clear(g, 850, 300, {}, {}));
    EXPECT_TRUE(stone_grid_is_clear(g, 150, 150, {}, {}));
}

TEST(StoneGrid, ClearanceNearTheBorderCellsMatchesBruteForce) {
    // Border cells also hold points far beyond the frame, whose offsets need 128 bits; the points
    // asked for lie on both sides of the first and last inner cells.
    StoneGrid g = new_stone_grid(100, 1000, 1000, 8);
    const std::int64_t far = 4'000'000'000'000'000'000;
    const std::vector<std::pair<std::int64_t, std::int64_t>> pts = {
        {-far, 150}, {150, -far}, {far, 850}, {-far, -far}, {150, 150}, {850, 990}, {40, 960}, {1099, 500}};
    for (const auto& [x, y] : pts) stone_grid_insert(g, x, y);
    const std::int64_t coords[] = {-far, -100, 0, 99, 100, 150, 199, 200, 250, 800, 899, 900, 999, 1000, 1099, far};
    for (const std::int64_t x : coords)
        for (const std::int64_t y : coords) {
            bool clear = true;
            for (std::size_t e = 0; e < pts.size(); ++e) {
                const i128 dx = static_cast<i128>(pts[e].first) - x, dy = static_cast<i128>(pts[e].second) - y;
                // Entry 1 is skipped to match the ignore argument below: at (150, -far) it lies at
                // distance 0, yet the expected answer is clear.
                if (e != 1 && dx * dx + dy * dy < g.cell_sq) clear = false;
            }
            ASSERT_EQ(stone_grid_is_clear(g, x, y, 1, {}), clear) << x << "," << y;
        }
}

TEST(StoneGrid, MovesKeepEveryListReachable) {
    StoneGrid g = new_stone_grid(100, 1000, 1000, 2);  // grows beyond its capacity
    stone_grid_insert(g, 150, 150);
    stone_grid_insert(g, 160, 160);
    stone_grid_insert(g, 170, 170);  // head of cell (2, 2)
    stone_grid_move(g, 2, 750, 750);
    std::vector<std::int32_t> rest;
    const auto cell = stone_grid_cell_of(g, 150, 150);
    // Inserts go to the head of a list, so the cell held 2, 1, 0; unlinking the head must leave 1,
    // 0, and a negative index ends the walk.
    for (std::int32_t e = g.heads[cell.row * g.columns + cell.column]; e >= 0; e = g.next[static_cast<std::size_t>(e)]) {
        rest.push_back(e);
    }
    EXPECT_EQ(rest, (std::vector<std::int32_t>{1, 0}));
    EXPECT_FALSE(stone_grid_is_clear(g, 760, 760, {}, {}));
    EXPECT_TRUE(stone_grid_is_clear(g, 760, 760, 2, {}));
    // Entry 0 is the tail of its old list here, so this covers unlinking from the end as well as
    // pushing in front of entry 2.
    stone_grid_move(g, 0, 755, 755);  // a cell that already holds an entry
    EXPECT_EQ(g.heads[stone_grid_cell_of(g, 750, 750).row * g.columns + stone_grid_cell_of(g, 750, 750).column], 0);
    // Only cells (2, 2) and (8, 8) have received entries; a second arrival in a cell adds no
    // further record.
    EXPECT_EQ(g.first_filled.size(), 2u);
    stone_grid_clear(g);
    EXPECT_EQ(g.size(), 0u);
    EXPECT_TRUE(stone_grid_is_clear(g, 750, 750, {}, {}));
    stone_grid_insert(g, 10, 10);
    EXPECT_FALSE(stone_grid_is_clear(g, 20, 20, {}, {}));
}

TEST(StoneGrid, NearestTiesBreakByTagAndIndex) {
    StoneGrid g = new_stone_grid(100, 1000, 1000, 4);
    stone_grid_insert(g, 500, 450);  // entry 0, tag 9
    stone_grid_insert(g, 500, 550);  // entry 1, tag 3, same distance from (500, 500)
    stone_grid_insert(g, 580, 500);  // entry 2, farther
    const std::vector<std::uint64_t> tags = {9, 3, 1};
    NearestTagged best;
    // Entries 0 and 1 are both at squared distance 2500, which the limit includes; the smaller
    // tag, 3, wins although it was inserted later.
    stone_grid_nearest_within(g, tags, 500, 500, 2500, best);
    EXPECT_TRUE(best.found);
    EXPECT_EQ(best.tag, 3u);
    EXPECT_EQ(best.d_sq, 2500);
    NearestTagged none;
    stone_grid_nearest_within(g, tags, 500, 500, 2499, none);
    EXPECT_FALSE(none.found);
    // The record carries over: a nearer entry elsewhere replaces it, a farther one does not.
    stone_grid_nearest_within(g, tags, 570, 500, 10000, best);
    // Entry 2 is 10 units from (570, 500), and 100 beats the 2500 carried over from the earlier
    // query point.
    EXPECT_EQ(best.tag, 1u);
    const std::vector<double> values = {0.5, 1.5, 2.5};
    // Entries 0 and 1 tie at 50 units from the rounded point, and the lower index supplies the
    // value.
    EXPECT_EQ(stone_grid_nearest_in_cells(g, values, 500.4, 499.6), 0.5);  // rounds to (500, 500)
    EXPECT_EQ(stone_grid_nearest_in_cells(g, values, 579.5, 500), 2.5);
    const StoneGrid empty = new_stone_grid(100, 1000, 1000, 0);
    EXPECT_FALSE(stone_grid_nearest_in_cells(empty, {}, 1, 1));
}

TEST(StoneGrid, QueriesMatchBruteForce) {
    std::mt19937 rng(103);
    StoneGrid g = new_stone_grid(97, 2000, 1500, 16);
    std::vector<std::pair<std::int64_t, std::int64_t>> pts;
    // Yields -200 to hi + 199, so points and queries also fall outside the frame.
    auto coord = [&](std::int64_t hi) { return static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(hi + 400)) - 200; };
    for (int round = 0; round < 3000; ++round) {
        // The first 300 rounds only insert; after that inserts and moves are mixed at random.
        if (pts.size() < 300 || rng() % 2 == 0) {
            pts.emplace_back(coord(2000), coord(1500));
            stone_grid_insert(g, pts.back().first, pts.back().second);
        } else {
            const std::size_t e = rng() % pts.size();
            pts[e] = {coord(2000), coord(1500)};
            // A move keeps the entry's number, so index e means the same point in `pts` and in the
            // grid.
            stone_grid_move(g, e, pts[e].first, pts[e].second);
        }
        const std::int64_t x = coord(2000), y = coord(1500);
        bool clear = true, crowd = false, within = false;
        // A radius of 150 needs the two-cell search used below, since 2 * 97 = 194 covers it and
        // one cell of 97 would not.
        const i128 r_sq = 150 * 150;
        for (std::size_t e = 0; e < pts.size(); ++e) {
            const i128 dx = pts[e].first - x, dy = pts[e].second - y, d = dx * dx + dy * dy;
            if (e != 3 && d < g.cell_sq) clear = false;
            if (16 * d <= g.cell_sq9) crowd = true;
            if (d <= r_sq) within = true;
        }
        ASSERT_EQ(stone_grid_is_clear(g, x, y, 3, {}), clear) << round;
        ASSERT_EQ(stone_grid_any_crowding(g, x, y), crowd) << round;
        ASSERT_EQ(stone_grid_any_within(g, x, y, 2, static_cast<u128>(r_sq)), within) << round;
    }
}

}  // namespace
}  // namespace corv
