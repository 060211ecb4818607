#include "common/exact_hole_grid.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/int128.hpp"

namespace corv {
namespace {

// The answer the grid must give, from every filed hole in turn.
bool clear_by_scan(const std::vector<ExactHole>& filed, const ExactHole& hole, std::int64_t clearance) {
    return std::ranges::all_of(filed, [&](const ExactHole& f) {
        const i128 dx = static_cast<i128>(hole.x) - f.x;
        const i128 dy = static_cast<i128>(hole.y) - f.y;
        const i128 reach = static_cast<i128>(hole.r) + f.r + clearance;
        return reach * reach <= dx * dx + dy * dy;
    });
}

TEST(ExactHoleGrid, ClearanceIsExact) {
    // Two holes of 1.5 mm with a 0.6 mm gap: centres 3.6 mm apart are clear, one unit closer is not,
    // along an axis and along the 3-4-5 diagonal (exact in whole units).
    struct Case {
        const char* name;
        ExactHole other;
        bool clear;
    };
    const ExactHole first{100'000, 100'000, 15'000};
    const std::vector<Case> cases{
        {"at the gap", {136'000, 100'000, 15'000}, true},
        {"one unit short", {135'999, 100'000, 15'000}, false},
        {"diagonal at the gap", {100'000 + 21'600, 100'000 + 28'800, 15'000}, true},
        {"diagonal short", {100'000 + 21'600, 100'000 + 28'799, 15'000}, false},
        {"negative side", {64'000, 100'000, 15'000}, true},
        {"same centre", {100'000, 100'000, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactHoleGrid grid(6'000 + 2 * 20'000);
        EXPECT_TRUE(grid.is_clear(first, 6'000));  // nothing filed yet
        grid.insert(first);
        EXPECT_EQ(grid.is_clear(c.other, 6'000), c.clear);
        EXPECT_EQ(grid.size(), 1u);
    }
}

// Holes far larger than the cell, negative coordinates and clearances, and cells of one unit: the grid answers as
// a scan of every hole does, with or without a canvas block (which the holes leave on every side, which
// may be too large to hold, and which may span more than 2^31 units).
TEST(ExactHoleGrid, AgreesWithAScanOfEveryHole) {
    std::mt19937_64 random(5);
    struct Case {
        std::int64_t cell;
        std::int64_t canvas;  // side of the canvas block in units; -1 for none
        std::int64_t shift = 0;  // added to every centre
    };
    // The last: cells wider than every reach, and the canvas's middle cell under a third of the centres.
    for (const Case& c : {Case{1, -1}, Case{4'000, -1}, Case{46'000, -1}, Case{900'000, -1}, Case{46'000, 250'000},
                          Case{4'000, 600'000}, Case{900'000, 100'000}, Case{1, 100'000'000},
                          Case{2'000'000, 3'000'000'000}, Case{200'000, 600'000, 300'000}}) {
        SCOPED_TRACE(testing::Message() << c.cell << " " << c.canvas);
        const std::int64_t cell = c.cell;
        std::uniform_int_distribution<std::int64_t> place(-300'000, 300'000);
        std::uniform_int_distribution<std::int64_t> radius(0, 30'000);
        ExactHoleGrid grid = c.canvas < 0 ? ExactHoleGrid(cell) : ExactHoleGrid(cell, c.canvas, c.canvas);
        std::vector<ExactHole> filed;
        for (int i = 0; i < 400; ++i) {
            const ExactHole hole{place(random) + c.shift, place(random) + c.shift, i % 50 == 0 ? 150'000 : radius(random)};
            // Now and then a clearance below 0, which lets holes overlap by that much.
            const std::int64_t clearance = i % 3 == 0 ? 0 : (i % 7 == 1 ? -25'000 : 6'000);
            const bool clear = clear_by_scan(filed, hole, clearance);
            ASSERT_EQ(grid.is_clear(hole, clearance), clear) << i;
            if (clear || i % 4 == 0) {
                grid.insert(hole);
                filed.push_back(hole);
            }
        }
    }
}

// Dense canvases, each test reading only the neighbouring cells its centre lies near: a cell of the
// clearance and two largest radii (as the effect composition files it) and one twice that (as the
// Scatter run does), holes over the whole canvas up to its edges (where the neighbouring cells run
// off it) and past them, and a hole close to a side or a corner of its cell (or exactly at the
// largest reach from one) still finds every conflict there.
TEST(ExactHoleGrid, NearCellsOfADenseCanvasAgreeWithAScan) {
    constexpr std::int64_t kClearance = 6'000;
    constexpr std::int64_t kReach = kClearance + 2 * 20'000;
    struct Case {
        const char* name;
        std::int64_t cell;
        std::int64_t low, high;  // where the centres lie
    };
    const Case cases[] = {
        {"cells of the reach, inside the edge cells", kReach, kReach, 1'000'000 - kReach},
        {"cells of twice the reach, to the edges", 2 * kReach, 0, 1'000'000},
        {"cells of the reach, past the edges", kReach, -30'000, 1'030'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(9);
        ExactHoleGrid grid(c.cell, 1'000'000, 1'000'000);
        std::vector<ExactHole> filed;
        std::uniform_int_distribution<std::int64_t> place(c.low, c.high);
        std::uniform_int_distribution<std::int64_t> radius(11'000, 20'000);
        std::uniform_int_distribution<std::int64_t> beside(-47'000, 47'000);
        std::uniform_int_distribution<std::int64_t> corner(c.low / c.cell, c.high / c.cell);
        for (int i = 0; i < 6'000; ++i) {
            ExactHole hole{place(random), place(random), radius(random)};
            if (i % 3 == 1 && !filed.empty()) {
                // Near a filed hole, often across a side or corner of the cells.
                const ExactHole& near = filed[static_cast<std::size_t>(i) % filed.size()];
                hole.x = std::clamp<std::int64_t>(near.x + beside(random), c.low, c.high);
                hole.y = std::clamp<std::int64_t>(near.y + beside(random), c.low, c.high);
            } else if (i % 3 == 2) {
                // On or just off a cell corner.
                hole.x = std::clamp<std::int64_t>(corner(random) * c.cell + beside(random) % 3, c.low, c.high);
                hole.y = std::clamp<std::int64_t>(corner(random) * c.cell + beside(random) % 3, c.low, c.high);
            }
            const bool clear = clear_by_scan(filed, hole, kClearance);
            ASSERT_EQ(grid.is_clear(hole, kClearance), clear) << i;
            if (clear) {
                grid.insert(hole);
                filed.push_back(hole);
            }
        }
        EXPECT_GT(filed.size(), 100u);
    }
}

// A test reads a side cell only when its centre lies nearer that side than the largest reach, and
// a corner cell only when nearer that corner: a hole in the cell one unit inside the reach (on a
// corner, one unit of the squares) is found across every side and corner, one at the reach is clear.
TEST(ExactHoleGrid, SideAndCornerCellsAreReadUpToTheReach) {
    constexpr std::int64_t kCell = 46'000;
    constexpr std::int64_t kRadius = 15'000;
    // 45,987^2 - 1 = 36,262^2 + 28,282^2 and 45,987^2 = 43,800^2 + 14,013^2.
    constexpr std::int64_t kReach = 45'987;
    constexpr std::int64_t kClearance = kReach - 2 * kRadius;
    // The query's cell, well inside the canvas; the filed hole lies just across one of its sides or
    // corners, and the query at an offset from it back into the cell.
    constexpr std::int64_t x0 = 5 * kCell;
    constexpr std::int64_t y0 = 5 * kCell;
    struct Direction {
        const char* name;
        std::int64_t x, y;  // the filed hole
        int sx, sy;         // towards the query's cell
        bool corner;
    };
    const Direction directions[] = {
        {"left side", x0 - 1, y0 + kCell / 2, 1, 0, false},
        {"right side", x0 + kCell, y0 + kCell / 2, -1, 0, false},
        {"top side", x0 + kCell / 2, y0 - 1, 0, 1, false},
        {"bottom side", x0 + kCell / 2, y0 + kCell, 0, -1, false},
        {"top left corner", x0 - 1, y0 - 1, 1, 1, true},
        {"top right corner", x0 + kCell, y0 - 1, -1, 1, true},
        {"bottom left corner", x0 - 1, y0 + kCell, 1, -1, true},
        {"bottom right corner", x0 + kCell, y0 + kCell, -1, -1, true},
    };
    struct Offset {
        const char* name;
        std::int64_t along, across;  // along a side's normal; on a corner, the two offsets
        bool corner;
        bool clear;
    };
    const Offset offsets[] = {
        {"one unit inside the reach", kReach - 1, 0, false, false},
        {"at the reach", kReach, 0, false, true},
        {"one unit of the squares inside the reach", 36'262, 28'282, true, false},
        {"at the reach", 43'800, 14'013, true, true},
    };
    for (const Direction& d : directions) {
        for (const Offset& o : offsets) {
            if (o.corner != d.corner) continue;
            SCOPED_TRACE(testing::Message() << d.name << ", " << o.name);
            const ExactHole filed{d.x, d.y, kRadius};
            const ExactHole hole{d.x + d.sx * o.along, d.y + d.sy * (d.corner ? o.across : o.along), kRadius};
            ASSERT_EQ(hole.x / kCell, 5);
            ASSERT_EQ(hole.y / kCell, 5);
            ASSERT_EQ(clear_by_scan({filed}, hole, kClearance), o.clear);
            ExactHoleGrid canvas(kCell, 1'000'000, 1'000'000);
            ExactHoleGrid keyed(kCell);
            canvas.insert(filed);
            keyed.insert(filed);
            EXPECT_EQ(canvas.is_clear(hole, kClearance), o.clear);
            EXPECT_EQ(keyed.is_clear(hole, kClearance), o.clear);
        }
    }
}

// The packed grid over a fixed set: the same answers as a scan, also for sets spread so wide that its
// cells grow past the requested side, for queries outside the set's box and for no holes at all.
TEST(PackedHoleGrid, AgreesWithAScanOfEveryHole) {
    std::mt19937_64 random(7);
    struct Case {
        const char* name;
        std::int64_t spread;
        std::int64_t cell;
        std::size_t holes;
    };
    for (const Case& c : {Case{"dense", 300'000, 46'000, 400}, Case{"cells of one unit", 300'000, 1, 300},
                          Case{"spread wider than four cells a hole", 1'000'000'000'000, 46'000, 50},
                          Case{"spread across 2^31", 1'100'000'000, 46'000, 400},
                          Case{"spread to the coordinate limit", kExactHoleLimit / 2, 46'000, 50},
                          Case{"no holes", 1'000, 46'000, 0}}) {
        SCOPED_TRACE(c.name);
        std::uniform_int_distribution<std::int64_t> place(-c.spread, c.spread);
        std::uniform_int_distribution<std::int64_t> radius(0, 30'000);
        std::vector<ExactHole> filed;
        for (std::size_t i = 0; i < c.holes; ++i) filed.push_back({place(random), place(random), radius(random)});
        const PackedHoleGrid grid(filed, c.cell);
        EXPECT_EQ(grid.size(), filed.size());
        for (int i = 0; i < 2'000; ++i) {
            // Every other query lands next to a filed hole, so both answers occur.
            ExactHole hole{place(random) * 2, place(random) * 2, i % 50 == 0 ? 150'000 : radius(random)};
            if (i % 2 == 0 && !filed.empty()) {
                const ExactHole& near = filed[static_cast<std::size_t>(i) % filed.size()];
                hole.x = near.x + place(random) % 60'000;
                hole.y = near.y + place(random) % 60'000;
            }
            const std::int64_t clearance = i % 3 == 0 ? 0 : 16'000;
            std::vector<std::size_t> overlapping;
            for (std::size_t k = 0; k < filed.size(); ++k) {
                const ExactHole& f = filed[k];
                const i128 dx = static_cast<i128>(hole.x) - f.x;
                const i128 dy = static_cast<i128>(hole.y) - f.y;
                const i128 reach = static_cast<i128>(hole.r) + f.r + clearance;
                if (reach * reach > dx * dx + dy * dy) overlapping.push_back(k);
            }
            ASSERT_EQ(grid.is_clear(hole, clearance), overlapping.empty()) << i;
            // The same pairs found from the query's side, each filed hole by its place in `filed`.
            std::vector<std::size_t> found;
            grid.for_each_overlap(hole, clearance, [&found](std::size_t k) { found.push_back(k); });
            std::ranges::sort(found);
            ASSERT_EQ(found, overlapping) << i;
            // Every candidate offered once, with its answer.
            std::vector<std::size_t> marked;
            std::vector<std::size_t> offered;
            grid.for_each_candidate(hole, clearance, [&](std::size_t k, bool overlaps) {
                offered.push_back(k);
                if (overlaps) marked.push_back(k);
            });
            std::ranges::sort(marked);
            ASSERT_EQ(marked, overlapping) << i;
            std::ranges::sort(offered);
            ASSERT_EQ(std::ranges::adjacent_find(offered), offered.end()) << i;
        }
    }
}

}  // namespace
}  // namespace corv
