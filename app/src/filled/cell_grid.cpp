#include "filled/cell_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/exact_rounding.hpp"
#include "common/int128.hpp"

namespace corv {
namespace {

constexpr std::uint64_t kWindowLimit = 512;
constexpr i128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr i128 kI64Max = std::numeric_limits<std::int64_t>::max();

// saturating_to_i64(std::ceil(v)) the same way.
inline std::int64_t ceil_to_i64(double v) {
    if (v > -4611686018427387904.0 && v < 4611686018427387904.0) {
        auto whole = static_cast<std::int64_t>(v);
        if (static_cast<double>(whole) < v) ++whole;
        return whole;
    }
    return saturating_to_i64(std::ceil(v));
}

inline CellKey cell_key_of(double x, double y, double cell) { return {floor_to_i64(x / cell), floor_to_i64(y / cell)}; }

bool is_dense(const CellKey& key, std::uint64_t columns, std::uint64_t rows) {
    return key.column >= 0 && key.row >= 0 && static_cast<std::uint64_t>(key.column) < columns &&
           static_cast<std::uint64_t>(key.row) < rows;
}

std::size_t dense_number(const CellKey& key, std::uint64_t columns) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(key.column) + static_cast<std::uint64_t>(key.row) * columns);
}

// Visits the cells of the (2k+1)^2 block around (x, y) in query order: rows ascending, columns
// ascending. visit(key) is called for every cell whose coordinates fit in 64 bits.
template <class Visit>
void visit_window(double x, double y, double cell, double radius, Visit visit) {
    const CellKey centre = cell_key_of(x, y, cell);
    const std::int64_t k = ceil_to_i64(radius / cell);
    for (i128 dy = -static_cast<i128>(k); dy <= k; ++dy) {
        const i128 row = centre.row + dy;
        if (row < kI64Min || row > kI64Max) continue;
        for (i128 dx = -static_cast<i128>(k); dx <= k; ++dx) {
            const i128 column = centre.column + dx;
            if (column < kI64Min || column > kI64Max) continue;
            visit(CellKey{static_cast<std::int64_t>(column), static_cast<std::int64_t>(row)});
        }
    }
}

// The same cells in the same order, split by kind: dense(cell number) for a cell of the window block,
// other(key) for any other. When the whole window lies in the block, as it does for nearly every
// query, the cells are walked by number without the wide coordinate arithmetic.
// The rows and columns of the window around `centre` that lie in the dense block, inclusive; empty
// (first > last) when none does.
struct DenseSpan {
    std::int64_t first_row, last_row, first_column, last_column;
};

DenseSpan dense_span(const CellKey& centre, std::int64_t k, std::uint64_t columns, std::uint64_t rows) {
    const auto clip = [](i128 low, i128 high, std::uint64_t count, std::int64_t& first, std::int64_t& last) {
        first = static_cast<std::int64_t>(std::max<i128>(low, 0));
        last = static_cast<std::int64_t>(std::min<i128>(high, static_cast<i128>(count) - 1));
        if (low > static_cast<i128>(count) - 1 || high < 0) {
            first = 0;
            last = -1;
        }
    };
    DenseSpan span{};
    clip(static_cast<i128>(centre.row) - k, static_cast<i128>(centre.row) + k, rows, span.first_row, span.last_row);
    clip(static_cast<i128>(centre.column) - k, static_cast<i128>(centre.column) + k, columns, span.first_column,
         span.last_column);
    return span;
}

// Inlined into each query so that the per-cell visits are plain loops (the relaxation's hot path).
template <class Dense, class Other>
[[gnu::always_inline]] inline void visit_window_cells(double x, double y, double cell, double radius,
                                                      std::uint64_t columns, std::uint64_t rows, bool any_overflow,
                                                      Dense dense, Other other) {
    const CellKey centre = cell_key_of(x, y, cell);
    const std::int64_t k = ceil_to_i64(radius / cell);
    const auto c = static_cast<std::int64_t>(columns);
    const auto r = static_cast<std::int64_t>(rows);
    if (k >= 0 && k < c && k < r && centre.column >= k && centre.row >= k && centre.column < c - k &&
        centre.row < r - k) {
        for (std::int64_t row = centre.row - k; row <= centre.row + k; ++row) {
            const auto base = static_cast<std::size_t>(row * c);
            for (std::int64_t column = centre.column - k; column <= centre.column + k; ++column) {
                dense(base + static_cast<std::size_t>(column));
            }
        }
        return;
    }
    // With no overflow cell filed, the cells beyond the block hold nothing: the part of the window in
    // the block, in the same order, is the whole answer.
    if (!any_overflow && k >= 0) {
        const DenseSpan span = dense_span(centre, k, columns, rows);
        if (span.first_column > span.last_column) return;
        for (std::int64_t row = span.first_row; row <= span.last_row; ++row) {
            const auto base = static_cast<std::size_t>(row * c);
            for (std::int64_t column = span.first_column; column <= span.last_column; ++column) {
                dense(base + static_cast<std::size_t>(column));
            }
        }
        return;
    }
    visit_window(x, y, cell, radius, [&](const CellKey& key) {
        if (is_dense(key, columns, rows)) {
            dense(dense_number(key, columns));
        } else {
            other(key);
        }
    });
}

}  // namespace

std::uint64_t grid_window_cells(double extent, double cell) {
    double q = std::floor(extent / cell);
    if (!(q >= 0.0)) q = 0.0;
    if (q + 2.0 >= static_cast<double>(kWindowLimit)) return kWindowLimit;
    return static_cast<std::uint64_t>(q) + 2;
}

CellGrid new_cell_grid(double cell, double width, double height, std::size_t capacity, std::uint64_t salt) {
    CellGrid grid{cell, grid_window_cells(width, cell), grid_window_cells(height, cell), {}, {}, {},
                  decltype(CellGrid::overflow)(0, SaltedCellHash{salt})};
    grid.head.assign(grid.columns * grid.rows, -1);
    grid.tail.assign(grid.columns * grid.rows, -1);
    grid.next.reserve(capacity);
    return grid;
}

std::int64_t cell_grid_dense_cell(const CellGrid& grid, double x, double y) {
    const CellKey key = cell_key_of(x, y, grid.cell);
    if (!is_dense(key, grid.columns, grid.rows)) return -1;
    return static_cast<std::int64_t>(dense_number(key, grid.columns));
}

namespace {

// Files every point in order as cell_grid_insert would, with the dense case written out: this runs
// on the calling thread before every threaded relaxation step. `dense_cell_of(i)` is point i's dense
// cell number, or -1 when it falls outside the dense block.
template <class DenseCellOf>
void refill_cell_grid(CellGrid& grid, const std::vector<PlanePoint>& points, DenseCellOf dense_cell_of) {
    std::fill(grid.head.begin(), grid.head.end(), -1);
    std::fill(grid.tail.begin(), grid.tail.end(), -1);
    grid.next.assign(points.size(), -1);
    grid.overflow.clear();
    std::int32_t* head = grid.head.data();
    std::int32_t* tail = grid.tail.data();
    std::int32_t* next = grid.next.data();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::int64_t cell = dense_cell_of(i);
        if (cell < 0) {
            grid.overflow[cell_key_of(points[i].x, points[i].y, grid.cell)].push_back(i);
            continue;
        }
        const auto c = static_cast<std::size_t>(cell);
        const auto item = static_cast<std::int32_t>(i);
        if (tail[c] == -1) {
            head[c] = item;
        } else {
            next[static_cast<std::size_t>(tail[c])] = item;
        }
        tail[c] = item;
    }
}

}  // namespace

void rebuild_cell_grid(CellGrid& grid, const std::vector<PlanePoint>& points) {
    refill_cell_grid(grid, points, [&](std::size_t i) { return cell_grid_dense_cell(grid, points[i].x, points[i].y); });
}

void rebuild_cell_grid(CellGrid& grid, const std::vector<PlanePoint>& points, std::span<const std::int64_t> cells) {
    refill_cell_grid(grid, points, [&](std::size_t i) { return cells[i]; });
}

void cell_grid_insert(CellGrid& grid, std::uint64_t i, double x, double y) {
    if (grid.next.size() < i + 1) grid.next.resize(i + 1, -1);
    grid.next[i] = -1;
    const CellKey key = cell_key_of(x, y, grid.cell);
    if (is_dense(key, grid.columns, grid.rows)) {
        const std::size_t c = dense_number(key, grid.columns);
        const auto item = static_cast<std::int32_t>(i);
        if (grid.tail[c] == -1) {
            grid.head[c] = item;
        } else {
            grid.next[static_cast<std::size_t>(grid.tail[c])] = item;
        }
        grid.tail[c] = item;
    } else {
        grid.overflow[key].push_back(i);
    }
}

void cell_grid_remove(CellGrid& grid, std::uint64_t i, double x, double y) {
    const CellKey key = cell_key_of(x, y, grid.cell);
    if (is_dense(key, grid.columns, grid.rows)) {
        const std::size_t c = dense_number(key, grid.columns);
        std::int32_t previous = -1;
        for (std::int32_t at = grid.head[c]; at != -1; at = grid.next[static_cast<std::size_t>(at)]) {
            if (static_cast<std::uint64_t>(at) != i) {
                previous = at;
                continue;
            }
            const std::int32_t following = grid.next[static_cast<std::size_t>(at)];
            if (previous == -1) {
                grid.head[c] = following;
            } else {
                grid.next[static_cast<std::size_t>(previous)] = following;
            }
            if (grid.tail[c] == at) grid.tail[c] = previous;
            grid.next[static_cast<std::size_t>(at)] = -1;
            return;
        }
        return;
    }
    const auto found = grid.overflow.find(key);
    if (found == grid.overflow.end()) return;
    auto& items = found->second;
    const auto at = std::find(items.begin(), items.end(), i);
    if (at != items.end()) items.erase(at);
}

void query_cell_grid(const CellGrid& grid, double x, double y, double radius, std::vector<std::uint64_t>& out) {
    out.clear();
    const bool any_overflow = !grid.overflow.empty();
    const std::int32_t* head = grid.head.data();
    const std::int32_t* next = grid.next.data();
    // The window inside the dense block, as nearly every query has it, written out here: the
    // relaxation asks this for every stone of every iteration.
    const CellKey centre = cell_key_of(x, y, grid.cell);
    const std::int64_t k = ceil_to_i64(radius / grid.cell);
    const auto columns = static_cast<std::int64_t>(grid.columns);
    const auto rows = static_cast<std::int64_t>(grid.rows);
    if (k >= 0 && k < columns && k < rows && centre.column >= k && centre.row >= k && centre.column < columns - k &&
        centre.row < rows - k) {
        for (std::int64_t row = centre.row - k; row <= centre.row + k; ++row) {
            const auto base = static_cast<std::size_t>(row * columns);
            for (std::int64_t column = centre.column - k; column <= centre.column + k; ++column) {
                for (std::int32_t at = head[base + static_cast<std::size_t>(column)]; at != -1;
                     at = next[static_cast<std::size_t>(at)]) {
                    out.push_back(static_cast<std::uint64_t>(at));
                }
            }
        }
        return;
    }
    visit_window_cells(
        x, y, grid.cell, radius, grid.columns, grid.rows, any_overflow,
        [&](std::size_t c) {
            for (std::int32_t at = head[c]; at != -1; at = next[static_cast<std::size_t>(at)]) {
                out.push_back(static_cast<std::uint64_t>(at));
            }
        },
        [&](const CellKey& key) {
            if (!any_overflow) return;
            const auto found = grid.overflow.find(key);
            if (found != grid.overflow.end()) out.insert(out.end(), found->second.begin(), found->second.end());
        });
}

bool file_cell_runs(const CellGrid& grid, const std::vector<PlanePoint>& points, std::span<const std::int64_t> cells,
                    CellRuns& runs) {
    const std::size_t n = points.size();
    const std::size_t count = grid.columns * grid.rows;
    if (n > std::numeric_limits<std::uint32_t>::max() || cells.size() != n) return false;
    runs.start.assign(count + 1, 0);
    std::uint32_t* start = runs.start.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (cells[i] < 0 || static_cast<std::uint64_t>(cells[i]) >= count) return false;
        ++start[static_cast<std::size_t>(cells[i])];
    }
    std::uint32_t total = 0;
    for (std::size_t c = 0; c <= count; ++c) {
        total += start[c];
        start[c] = total;  // the end of cell c for now
    }
    runs.item.resize(n);
    runs.point.resize(n);
    // Backwards, so that each cell's end comes down to its beginning and its items ascend.
    for (std::size_t i = n; i-- > 0;) {
        const std::uint32_t at = --start[static_cast<std::size_t>(cells[i])];
        runs.item[at] = static_cast<std::uint32_t>(i);
        runs.point[at] = points[i];
    }
    return true;
}

void cell_runs_near(const CellGrid& grid, const CellRuns& runs, double x, double y, double radius, double reach,
                    std::vector<CellRun>& out) {
    out.clear();
    const auto columns = static_cast<std::int64_t>(grid.columns);
    const auto rows = static_cast<std::int64_t>(grid.rows);
    const std::uint32_t* start = runs.start.data();
    const auto add_rows = [&](std::int64_t first_row, std::int64_t last_row, std::int64_t first, std::int64_t last) {
        if (first > last) return;
        for (std::int64_t row = first_row; row <= last_row; ++row) {
            const auto base = static_cast<std::size_t>(row * columns);
            const std::uint32_t begin = start[base + static_cast<std::size_t>(first)];
            const std::uint32_t end = start[base + static_cast<std::size_t>(last) + 1];
            if (begin < end) out.push_back({begin, end});
        }
    };
    // Every filed point lies in the dense block, so its coordinates are within 513 cells of the
    // origin, and its cell's bounds, the differences and the products by the inverse below round by
    // far less than the widening (a millionth of the reach and a billionth of a cell): the rows and
    // columns of cells farther than the widened reach along one axis hold only points that fail the
    // caller's gate. The box of the rest, not the disc: a row's own cut costs more than it saves.
    const double c = grid.cell;
    const double inverse = 1.0 / c;
    const double wide = std::fabs(reach) * (1.0 + 1e-6) + 2e-9 * c;
    const double half = ceil_to_i64(radius / c);
    const double wide_cells = wide * inverse;
    if (wide_cells < 4.0 && wide_cells + 1e-3 < half && x >= 0.0 && y >= 0.0 && x * inverse < 1e15 &&
        y * inverse < 1e15) {
        // The box then lies inside the window about (x, y), whatever its centre cell. Its bounds
        // lie below 10^15 cells, so a truncation is their floor where they are not negative and 0
        // where they are, which the clamp to the block makes of the floor too. NaN fails the test.
        add_rows(std::max<std::int64_t>(0, static_cast<std::int64_t>((y - wide) * inverse)),
                 std::min(rows - 1, static_cast<std::int64_t>((y + wide) * inverse)),
                 std::max<std::int64_t>(0, static_cast<std::int64_t>((x - wide) * inverse)),
                 std::min(columns - 1, static_cast<std::int64_t>((x + wide) * inverse)));
        return;
    }
    const CellKey centre = cell_key_of(x, y, grid.cell);
    const std::int64_t k = ceil_to_i64(radius / grid.cell);
    if (k < 0) return;
    // The window wholly inside the block, as nearly every query has it, without the wide arithmetic.
    const DenseSpan span = k < columns && k < rows && centre.column >= k && centre.row >= k &&
                                   centre.column < columns - k && centre.row < rows - k
                               ? DenseSpan{centre.row - k, centre.row + k, centre.column - k, centre.column + k}
                               : dense_span(centre, k, grid.columns, grid.rows);
    if (span.first_column > span.last_column) return;
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(reach))) {
        add_rows(span.first_row, span.last_row, span.first_column, span.last_column);
        return;
    }
    add_rows(std::max(span.first_row, floor_to_i64((y - wide) * inverse)),
             std::min(span.last_row, floor_to_i64((y + wide) * inverse)),
             std::max(span.first_column, floor_to_i64((x - wide) * inverse)),
             std::min(span.last_column, floor_to_i64((x + wide) * inverse)));
}

SegmentGrid build_segment_grid(const std::vector<FillBoundarySegment>& segments, double cell, double width,
                               double height, std::uint64_t salt) {
    SegmentGrid grid{cell, grid_window_cells(width, cell), grid_window_cells(height, cell), {}, {},
                     decltype(SegmentGrid::overflow)(0, SaltedCellHash{salt})};
    const std::size_t cells = grid.columns * grid.rows;
    std::vector<CellKey> keys;
    keys.reserve(segments.size());
    std::vector<std::uint32_t> counts(cells, 0);
    for (const FillBoundarySegment& s : segments) {
        keys.push_back(cell_key_of((s.start.x + s.end.x) / 2.0, (s.start.y + s.end.y) / 2.0, cell));
        if (is_dense(keys.back(), grid.columns, grid.rows)) ++counts[dense_number(keys.back(), grid.columns)];
    }
    grid.offsets.assign(cells + 1, 0);
    for (std::size_t k = 0; k < cells; ++k) grid.offsets[k + 1] = grid.offsets[k] + counts[k];
    grid.records.resize(grid.offsets[cells]);
    std::vector<std::uint32_t> cursor(grid.offsets.begin(), grid.offsets.end() - 1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const FillBoundarySegment& s = segments[i];
        const double dx = s.end.x - s.start.x;
        const double dy = s.end.y - s.start.y;
        const GridSegment record{s.start.x,
                                 s.start.y,
                                 dx,
                                 dy,
                                 dx * dx + dy * dy,
                                 s.normal.x,
                                 s.normal.y,
                                 std::min(s.start.x, s.end.x),
                                 std::max(s.start.x, s.end.x),
                                 std::min(s.start.y, s.end.y),
                                 std::max(s.start.y, s.end.y)};
        if (is_dense(keys[i], grid.columns, grid.rows)) {
            grid.records[cursor[dense_number(keys[i], grid.columns)]++] = record;
        } else {
            grid.overflow[keys[i]].push_back(record);
        }
    }
    return grid;
}

BoundaryHit nearest_segment_point_v3(const SegmentGrid& grid, double x, double y, double radius) {
    BoundaryHit hit;
    double best = std::numeric_limits<double>::infinity();
    double gate = std::numeric_limits<double>::infinity();
    const auto consider = [&](const GridSegment& g) {
        if (best != std::numeric_limits<double>::infinity()) {
            const double bx = x - std::min(std::max(x, g.x_min), g.x_max);
            const double by = y - std::min(std::max(y, g.y_min), g.y_max);
            if (bx * bx + by * by >= gate) return;
        }
        double t = ((x - g.start_x) * g.delta_x + (y - g.start_y) * g.delta_y) / g.squared_length;
        if (!(t > 0.0)) t = 0.0;  // also a NaN t
        if (t > 1.0) t = 1.0;
        const double qx = g.start_x + t * g.delta_x;
        const double qy = g.start_y + t * g.delta_y;
        const double ex = x - qx;
        const double ey = y - qy;
        if (ex * ex + ey * ey >= gate) return;
        if (std::isnan(ex) || std::isnan(ey)) return;
        const double ax = std::fabs(ex);
        const double ay = std::fabs(ey);
        const double m = ax > ay ? ax : ay;
        double distance = 0.0;
        if (m != 0.0) {
            const double rx = ax / m;
            const double ry = ay / m;
            distance = m * std::sqrt(rx * rx + ry * ry);
        }
        if (!(distance < best)) return;
        best = distance;
        gate = (distance + 1e-11) * (distance + 1e-11);
        hit = {true, qx, qy, g.normal_x, g.normal_y, distance};
    };
    const bool any_overflow = !grid.overflow.empty();
    // The records of a dense block are filed cell after cell, so one row of the window is one run of
    // records in the same order as its cells one by one (the part of the row in the block, when no
    // record lies beyond it).
    const CellKey centre = cell_key_of(x, y, grid.cell);
    const std::int64_t k = ceil_to_i64(radius / grid.cell);
    const auto columns = static_cast<std::int64_t>(grid.columns);
    const auto rows = static_cast<std::int64_t>(grid.rows);
    const bool inside = k >= 0 && k < columns && k < rows && centre.column >= k && centre.row >= k &&
                        centre.column < columns - k && centre.row < rows - k;
    if (inside || (!any_overflow && k >= 0)) {
        const DenseSpan span = inside ? DenseSpan{centre.row - k, centre.row + k, centre.column - k, centre.column + k}
                                      : dense_span(centre, k, grid.columns, grid.rows);
        if (span.first_column > span.last_column) return hit;
        const std::uint32_t* offsets = grid.offsets.data();
        for (std::int64_t row = span.first_row; row <= span.last_row; ++row) {
            const auto base = static_cast<std::size_t>(row * columns);
            const std::uint32_t end = offsets[base + static_cast<std::size_t>(span.last_column) + 1];
            for (std::uint32_t r = offsets[base + static_cast<std::size_t>(span.first_column)]; r < end; ++r) {
                consider(grid.records[r]);
            }
        }
        return hit;
    }
    visit_window_cells(
        x, y, grid.cell, radius, grid.columns, grid.rows, any_overflow,
        [&](std::size_t c) {
            for (std::uint32_t r = grid.offsets[c]; r < grid.offsets[c + 1]; ++r) consider(grid.records[r]);
        },
        [&](const CellKey& key) {
            if (!any_overflow) return;
            const auto found = grid.overflow.find(key);
            if (found != grid.overflow.end()) {
                for (const GridSegment& g : found->second) consider(g);
            }
        });
    return hit;
}

}  // namespace corv
