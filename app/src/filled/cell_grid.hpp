#pragma once
// The two uniform grids of the filled engine: a dense window of at most 512 x 512 cells from the frame
// origin plus an overflow map for every cell outside it, so memory stays bounded and points off the
// frame are still filed and found. CellGrid files item indices; SegmentGrid files boundary segments
// and finds the nearest boundary point. The overflow maps are only probed by key.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/geometry_indexes.hpp"

namespace corv {

struct CellGrid {
    double cell = 1.0;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> tail;
    std::vector<std::int32_t> next;
    std::unordered_map<CellKey, std::vector<std::uint64_t>, SaltedCellHash> overflow;
};

// Columns (or rows) of a window: min(floor(extent / cell) + 2, 512); a NaN or negative quotient is 0.
std::uint64_t grid_window_cells(double extent, double cell);

CellGrid new_cell_grid(double cell, double width, double height, std::size_t capacity,
                       std::uint64_t salt = draw_hash_salt());
// Refills the grid with points 0 .. n-1 in order: every cell then lists ascending indices.
void rebuild_cell_grid(CellGrid& grid, const std::vector<PlanePoint>& points);
// The dense window cell of (x, y), or -1 when it lies outside the window (in the overflow map).
std::int64_t cell_grid_dense_cell(const CellGrid& grid, double x, double y);
// rebuild_cell_grid with cells[i] = cell_grid_dense_cell of points[i] worked out beforehand (by the
// threads that moved the points): the same grid, with only the filing left to the caller.
void rebuild_cell_grid(CellGrid& grid, const std::vector<PlanePoint>& points, std::span<const std::int64_t> cells);
void cell_grid_insert(CellGrid& grid, std::uint64_t i, double x, double y);
// (x, y) is the position under which i was inserted; an index not filed there changes nothing.
void cell_grid_remove(CellGrid& grid, std::uint64_t i, double x, double y);
// Clears out, then appends every item of the (2k+1)^2 cells around (x, y), k = ceil(radius / cell):
// rows ascending, columns ascending, each cell in its list order. No distance filter.
void query_cell_grid(const CellGrid& grid, double x, double y, double radius, std::vector<std::uint64_t>& out);

// A CellGrid's dense block filed again cell after cell: the items of dense cell c are
// item[start[c] .. start[c + 1]) in ascending order, each with its point beside it, so one row of a
// query window is one run of items in query_cell_grid's order and the points are read in a row.
struct CellRuns {
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> item;
    std::vector<PlanePoint> point;
};

struct CellRun {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// Files points 0 .. n-1 under cells[i] (cell_grid_dense_cell of points[i]). False, and the runs of no
// use, when a point lies outside the dense block or n does not fit the 32-bit items: the caller then
// files the grid itself.
bool file_cell_runs(const CellGrid& grid, const std::vector<PlanePoint>& points, std::span<const std::int64_t> cells,
                    CellRuns& runs);
// The runs of query_cell_grid's window of (x, y, radius) over runs filed by file_cell_runs, rows
// ascending, cut down to the rows and columns of cells that come within `reach` of (x, y): every
// filed point whose squared distance from (x, y), worked out as (x - px)^2 + (y - py)^2, is below
// reach^2 lies in them, in the window's order (the rows and columns left out lie farther along one
// axis by a margin far above the rounding). A point off the finite plane keeps the whole window.
void cell_runs_near(const CellGrid& grid, const CellRuns& runs, double x, double y, double radius, double reach,
                    std::vector<CellRun>& out);

// An edge of the filled region's boundary with its inward unit normal: the ring segment the
// boundary indexes file (named apart from the outline engine's own boundary segment, which both
// live in one program).
using FillBoundarySegment = RingSegment;

struct GridSegment {
    double start_x, start_y;
    double delta_x, delta_y;
    double squared_length;
    double normal_x, normal_y;
    double x_min, x_max, y_min, y_max;
};

struct SegmentGrid {
    double cell = 1.0;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<std::uint32_t> offsets;
    std::vector<GridSegment> records;
    std::unordered_map<CellKey, std::vector<GridSegment>, SaltedCellHash> overflow;
};

struct BoundaryHit {
    bool found = false;
    double x = 0.0;
    double y = 0.0;
    double normal_x = 0.0;
    double normal_y = 0.0;
    double distance = 0.0;
};

// Each segment is filed once, under the cell of its midpoint.
SegmentGrid build_segment_grid(const std::vector<FillBoundarySegment>& segments, double cell, double width,
                               double height, std::uint64_t salt = draw_hash_salt());
// The nearest point on the segments filed in the cells of the radius window; the first record visited
// wins among equal distances. The distance may exceed the radius.
BoundaryHit nearest_segment_point_v3(const SegmentGrid& grid, double x, double y, double radius);

}  // namespace corv
