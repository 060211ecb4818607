#include "filled/cell_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace corv {
namespace {

using Items = std::vector<std::uint64_t>;

Items query(const CellGrid& grid, double x, double y, double r) {
    Items out = {999};  // the caller's old contents must go
    query_cell_grid(grid, x, y, r, out);
    return out;
}

TEST(CellGrid, WindowRule) {
    EXPECT_EQ(grid_window_cells(600, 1), 512u);
    EXPECT_EQ(grid_window_cells(10, 1), 12u);
    EXPECT_EQ(grid_window_cells(510, 1), 512u);
    EXPECT_EQ(grid_window_cells(509.5, 1), 511u);
    EXPECT_EQ(grid_window_cells(-5, 1), 2u);
    EXPECT_EQ(grid_window_cells(std::nan(""), 1), 2u);
    EXPECT_EQ(grid_window_cells(1e308, 1e-308), 512u);
}

TEST(CellGrid, BoundariesOverflowAndQueryOrder) {
    CellGrid grid = new_cell_grid(1.0, 600, 600, 4);
    EXPECT_EQ(grid.columns, 512u);
    EXPECT_EQ(grid.rows, 512u);
    EXPECT_EQ(query(grid, 3, 3, 2), Items{});  // empty grid clears the caller's list
    cell_grid_insert(grid, 0, 2.0, 0.5);       // on a boundary: column 2
    EXPECT_EQ(query(grid, 2.5, 0.5, 0), Items{0});
    EXPECT_EQ(query(grid, 1.5, 0.5, 0), Items{});
    cell_grid_insert(grid, 1, -0.1, 0.5);  // column -1: overflow
    EXPECT_EQ(grid.overflow.size(), 1u);
    EXPECT_EQ(query(grid, -0.5, 0.5, 0), Items{1});
    EXPECT_EQ(query(grid, 0.5, 0.5, 1), Items{1});
    // Beyond the window: x 550 lives in overflow and follows the dense items of its row.
    cell_grid_insert(grid, 2, 550.0, 5.5);
    cell_grid_insert(grid, 3, 511.2, 5.5);
    cell_grid_insert(grid, 4, 510.2, 5.5);
    cell_grid_insert(grid, 5, 512.5, 5.5);  // column 512: just outside the window
    EXPECT_EQ(query(grid, 511.5, 5.5, 1), (Items{4, 3, 5}));
    EXPECT_EQ(query(grid, 549.5, 5.5, 1), Items{2});
    // Radius 0 or NaN: own cell only.
    EXPECT_EQ(query(grid, 511.5, 5.5, 0), Items{3});
    EXPECT_EQ(query(grid, 511.5, 5.5, std::nan("")), Items{3});
}

TEST(CellGrid, RebuildListsAscendingIndicesAndRemovalKeepsLinks) {
    CellGrid grid = new_cell_grid(2.0, 20, 20, 8);
    const std::vector<PlanePoint> pts = {{1, 1}, {3, 1}, {1.5, 1.5}, {0.2, 0.2}, {-1, -1}, {-1.5, -1.5}};
    rebuild_cell_grid(grid, pts);
    EXPECT_EQ(query(grid, 1, 1, 0), (Items{0, 2, 3}));
    EXPECT_EQ(query(grid, -1, -1, 0), (Items{4, 5}));
    EXPECT_EQ(query(grid, 1, 1, 2), (Items{4, 5, 0, 2, 3, 1}));
    cell_grid_remove(grid, 1, 1, 1);  // not filed in that cell: nothing changes
    EXPECT_EQ(query(grid, 1, 1, 0), (Items{0, 2, 3}));
    cell_grid_remove(grid, 3, 1, 1);  // the last item: its predecessor becomes the tail
    EXPECT_EQ(grid.tail[0], 2);
    cell_grid_insert(grid, 6, 0.5, 0.5);
    EXPECT_EQ(query(grid, 1, 1, 0), (Items{0, 2, 6}));
    cell_grid_remove(grid, 0, 1, 1);  // the first item: head moves on
    EXPECT_EQ(query(grid, 1, 1, 0), (Items{2, 6}));
    cell_grid_remove(grid, 2, 1, 1);
    cell_grid_remove(grid, 6, 1, 1);
    EXPECT_EQ(grid.head[0], -1);
    EXPECT_EQ(grid.tail[0], -1);
    cell_grid_remove(grid, 4, -1, -1);
    EXPECT_EQ(query(grid, -1, -1, 0), Items{5});
    cell_grid_remove(grid, 9, -7, -7);  // no list there: nothing happens
    // A later rebuild starts from scratch.
    rebuild_cell_grid(grid, {{1, 1}});
    EXPECT_EQ(query(grid, 1, 1, 3), Items{0});
}

// A rebuild from cells worked out beforehand files exactly as the plain rebuild: the same lists, the
// same overflow cells (points off the window on every side, on cell edges and not a number).
TEST(CellGrid, RebuildFromKnownCellsFilesTheSame) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> u(-6, 26);
    std::vector<PlanePoint> pts;
    for (int i = 0; i < 400; ++i) pts.push_back({u(rng), u(rng)});
    for (const PlanePoint p : {PlanePoint{2, 2}, PlanePoint{0, 0}, PlanePoint{-2, 4}, PlanePoint{22, 22},
                               PlanePoint{std::nan(""), 3}, PlanePoint{1e300, -1e300}})
        pts.push_back(p);
    CellGrid plain = new_cell_grid(2.0, 20, 20, pts.size(), 5);
    CellGrid known = new_cell_grid(2.0, 20, 20, pts.size(), 5);
    rebuild_cell_grid(plain, pts);
    std::vector<std::int64_t> cells;
    for (const PlanePoint& p : pts) cells.push_back(cell_grid_dense_cell(known, p.x, p.y));
    EXPECT_GT(std::count(cells.begin(), cells.end(), -1), 20);
    rebuild_cell_grid(known, {{1, 1}});  // whatever was filed before goes
    rebuild_cell_grid(known, pts, cells);
    EXPECT_EQ(known.head, plain.head);
    EXPECT_EQ(known.tail, plain.tail);
    EXPECT_EQ(known.next, plain.next);
    ASSERT_EQ(known.overflow.size(), plain.overflow.size());
    for (const auto& [key, items] : plain.overflow) {
        const auto found = known.overflow.find(key);
        ASSERT_NE(found, known.overflow.end());
        EXPECT_EQ(found->second, items);
    }
}

TEST(CellGrid, QueriesDoNotDependOnTheOverflowSalt) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> coord(-30, 60);
    std::vector<PlanePoint> pts;
    for (int i = 0; i < 3000; ++i) pts.push_back({coord(rng), coord(rng)});
    CellGrid a = new_cell_grid(1.0, 20, 20, 0, 3);
    CellGrid b = new_cell_grid(1.0, 20, 20, 0, 0x0123456789ABCDEFULL);
    rebuild_cell_grid(a, pts);
    rebuild_cell_grid(b, pts);
    Items qa, qb;
    for (int q = 0; q < 500; ++q) {
        const double x = coord(rng);
        const double y = coord(rng);
        query_cell_grid(a, x, y, 2.5, qa);
        query_cell_grid(b, x, y, 2.5, qb);
        ASSERT_EQ(qa, qb);
    }
}

// Windows inside the dense block, across its edges and wholly outside it list the cells' items in the
// query order a plain walk over every point gives.
TEST(CellGrid, QueryMatchesAWalkOverEveryPoint) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coord(-6, 30);
    std::vector<PlanePoint> pts;
    for (int i = 0; i < 2000; ++i) pts.push_back({coord(rng), coord(rng)});
    CellGrid grid = new_cell_grid(1.0, 20, 20, 0);
    ASSERT_EQ(grid.columns, 22u);
    rebuild_cell_grid(grid, pts);
    Items got;
    for (const double radius : {0.0, 0.5, 1.0, 2.5, 7.0}) {
        for (int q = 0; q < 300; ++q) {
            const double x = coord(rng);
            const double y = coord(rng);
            query_cell_grid(grid, x, y, radius, got);
            const auto k = static_cast<std::int64_t>(std::ceil(radius));
            const auto cx = static_cast<std::int64_t>(std::floor(x));
            const auto cy = static_cast<std::int64_t>(std::floor(y));
            std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> inside;  // row, column, item
            for (std::uint64_t i = 0; i < pts.size(); ++i) {
                const auto column = static_cast<std::int64_t>(std::floor(pts[i].x));
                const auto row = static_cast<std::int64_t>(std::floor(pts[i].y));
                if (std::abs(column - cx) <= k && std::abs(row - cy) <= k) inside.emplace_back(row, column, i);
            }
            std::sort(inside.begin(), inside.end());
            Items want;
            for (const auto& entry : inside) want.push_back(std::get<2>(entry));
            ASSERT_EQ(got, want) << x << " " << y << " radius " << radius;
        }
    }
}

// The cell-ordered filing holds the grid's items cell after cell, ascending in each; a run query
// lists a subsequence of query_cell_grid's window in its order that misses no point closer than the
// reach, for windows inside the block, across its edges, off the plane and with reaches that cut
// whole columns and rows.
TEST(CellRuns, NearRunsAreTheWindowLessOnlyCellsBeyondTheReach) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> coord(0, 22);
    std::vector<PlanePoint> pts;
    for (int i = 0; i < 2500; ++i) pts.push_back({coord(rng), coord(rng)});
    for (const PlanePoint p : {PlanePoint{3, 3}, PlanePoint{3, 3}, PlanePoint{4, 3}, PlanePoint{std::nan(""), 2}})
        pts.push_back(p);  // coincident, on a cell boundary, and NaN (filed in cell 0)
    CellGrid grid = new_cell_grid(1.0, 20, 20, pts.size());
    std::vector<std::int64_t> cells;
    for (const PlanePoint& p : pts) cells.push_back(cell_grid_dense_cell(grid, p.x, p.y));
    rebuild_cell_grid(grid, pts, cells);
    CellRuns runs;
    ASSERT_TRUE(file_cell_runs(grid, pts, cells, runs));
    for (std::size_t c = 0; c < grid.columns * grid.rows; ++c) {
        Items want;
        for (std::int32_t at = grid.head[c]; at != -1; at = grid.next[static_cast<std::size_t>(at)]) want.push_back(at);
        const Items got(runs.item.begin() + runs.start[c], runs.item.begin() + runs.start[c + 1]);
        ASSERT_EQ(got, want) << "cell " << c;
        for (std::uint32_t r = runs.start[c]; r < runs.start[c + 1]; ++r) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(runs.point[r].x), std::bit_cast<std::uint64_t>(pts[runs.item[r]].x));
        }
    }
    std::vector<CellRun> near;
    Items window;
    std::size_t cut = 0;
    for (const auto& [radius, reach] : std::vector<std::pair<double, double>>{{2.0, 1.82}, {2.0, 2.0}, {3.0, 1.1}, {1.0, 3.0}, {0.0, 0.4}}) {
        for (int q = 0; q < 400; ++q) {
            double x = coord(rng) - 1.0;
            const double y = coord(rng) - 1.0;
            if (q == 0) x = std::nan("");
            if (q == 1) x = std::numeric_limits<double>::infinity();
            query_cell_grid(grid, x, y, radius, window);
            cell_runs_near(grid, runs, x, y, radius, reach, near);
            Items got;
            for (const CellRun& run : near) got.insert(got.end(), runs.item.begin() + run.begin, runs.item.begin() + run.end);
            // A subsequence of the window, in its order.
            auto at = window.begin();
            for (const std::uint64_t item : got) {
                at = std::find(at, window.end(), item);
                ASSERT_NE(at, window.end()) << x << " " << y << " item " << item;
                ++at;
            }
            if (q <= 1) {
                EXPECT_EQ(got, window) << "off the plane: the whole window";
            }
            cut += window.size() - got.size();
            for (const std::uint64_t item : window) {
                const double dx = x - pts[item].x;
                const double dy = y - pts[item].y;
                if (dx * dx + dy * dy < reach * reach) {
                    ASSERT_NE(std::find(got.begin(), got.end(), item), got.end()) << x << " " << y << " item " << item;
                }
            }
        }
    }
    EXPECT_GT(cut, 0u);
    // A point outside the dense block leaves the filing to the grid's lists.
    std::vector<PlanePoint> beyond = pts;
    beyond.push_back({-0.5, 4});
    std::vector<std::int64_t> beyond_cells = cells;
    beyond_cells.push_back(cell_grid_dense_cell(grid, -0.5, 4));
    EXPECT_FALSE(file_cell_runs(grid, beyond, beyond_cells, runs));
}

std::vector<FillBoundarySegment> segments_of(const std::vector<std::pair<PlanePoint, PlanePoint>>& lines) {
    std::vector<FillBoundarySegment> out;
    for (const auto& [a, b] : lines) out.push_back({a, b, {0, 1}});
    return out;
}

TEST(SegmentGrid, NearestPointWindowTiesAndOverflow) {
    // A long segment whose midpoint cell lies outside the window is not seen.
    const auto long_one = build_segment_grid(segments_of({{{0, 0}, {40, 0}}}), 1.0, 50, 50);
    EXPECT_FALSE(nearest_segment_point_v3(long_one, 1, 1, 2).found);
    EXPECT_TRUE(nearest_segment_point_v3(long_one, 20, 1, 2).found);
    // No record: found false.
    EXPECT_FALSE(nearest_segment_point_v3(build_segment_grid({}, 1.0, 10, 10), 1, 1, 2).found);
    // Equal distances: the record visited first (lower cell row) wins.
    auto tie = segments_of({{{0, 4}, {2, 4}}, {{0, 2}, {2, 2}}});
    tie[0].normal = {0, -1};
    const auto tied = build_segment_grid(tie, 1.0, 10, 10);
    const BoundaryHit hit = nearest_segment_point_v3(tied, 1, 3, 2);
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.y, 2.0);
    EXPECT_EQ(hit.normal_y, 1.0);
    EXPECT_EQ(hit.distance, 1.0);
    // Past an end: the end point; on the segment: distance 0.
    const auto one = build_segment_grid(segments_of({{{1, 1}, {2, 1}}}), 1.0, 10, 10);
    const BoundaryHit end = nearest_segment_point_v3(one, 3, 2, 2);
    EXPECT_EQ(end.x, 2.0);
    EXPECT_EQ(end.distance, std::sqrt(2.0));
    EXPECT_EQ(nearest_segment_point_v3(one, 1.5, 1, 0).distance, 0.0);
    // Segments off the window (negative side and beyond it) are still found.
    const auto off = build_segment_grid(segments_of({{{-3, -3}, {-2, -3}}, {{30, 5}, {31, 5}}}), 1.0, 10, 10);
    EXPECT_EQ(off.overflow.size(), 2u);
    EXPECT_TRUE(nearest_segment_point_v3(off, -2.5, -2, 1).found);
    EXPECT_EQ(nearest_segment_point_v3(off, 30.5, 6, 1).distance, 1.0);
    EXPECT_FALSE(nearest_segment_point_v3(off, 5, 5, 2).found);
}

TEST(SegmentGrid, NearestMatchesABruteForceScan) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coord(0, 30);
    std::uniform_real_distribution<double> step(-0.8, 0.8);
    std::vector<std::pair<PlanePoint, PlanePoint>> lines;
    for (int i = 0; i < 400; ++i) {
        const PlanePoint a{coord(rng), coord(rng)};
        lines.push_back({a, {a.x + step(rng), a.y + step(rng)}});
    }
    const auto segs = segments_of(lines);
    const SegmentGrid grid = build_segment_grid(segs, 1.0, 30, 30);
    // A narrow window puts most segments into the overflow map: its salt changes no hit.
    const SegmentGrid narrow_a = build_segment_grid(segs, 1.0, 5, 5, 1);
    const SegmentGrid narrow_b = build_segment_grid(segs, 1.0, 5, 5, 0xFEEDFACE12345678ULL);
    for (int q = 0; q < 500; ++q) {
        const double x = coord(rng);
        const double y = coord(rng);
        const BoundaryHit a = nearest_segment_point_v3(narrow_a, x, y, 3);
        const BoundaryHit b = nearest_segment_point_v3(narrow_b, x, y, 3);
        ASSERT_EQ(a.found, b.found);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
        EXPECT_EQ(a.distance, b.distance);
    }
    for (int q = 0; q < 500; ++q) {
        const double x = coord(rng);
        const double y = coord(rng);
        const BoundaryHit hit = nearest_segment_point_v3(grid, x, y, 6);
        double best = std::numeric_limits<double>::infinity();
        for (const auto& s : segs) {
            const double dx = s.end.x - s.start.x;
            const double dy = s.end.y - s.start.y;
            const double t = std::clamp(((x - s.start.x) * dx + (y - s.start.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
            best = std::min(best, std::hypot(x - (s.start.x + t * dx), y - (s.start.y + t * dy)));
        }
        // Within 6 cells every segment of at most 1.2 mm near the point is visited.
        if (best < 4.0) {
            ASSERT_TRUE(hit.found);
            EXPECT_NEAR(hit.distance, best, 1e-12);
        }
    }
}

}  // namespace
}  // namespace corv
