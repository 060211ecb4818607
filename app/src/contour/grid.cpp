#include "contour/grid.hpp"

#include <algorithm>
#include <cstdint>

#include "common/exact_rounding.hpp"
#include "contour/contour_units.hpp"

namespace corv {
namespace {

constexpr std::int64_t kSmallOffset = std::int64_t{1} << 31;
constexpr std::uint64_t kSmallSpan = std::uint64_t{1} << 31;

std::uint64_t cell_index(const StoneGrid& g, GridCell c) { return c.row * g.columns + c.column; }

// |d| < 2^31: the sum of two such squares stays below 2^63.
bool small_offset(std::int64_t d) {
    return static_cast<std::uint64_t>(d) + (kSmallOffset - 1) < static_cast<std::uint64_t>(2 * kSmallOffset - 1);
}

i128 distance_sq(const StoneGrid& g, std::size_t e, std::int64_t x, std::int64_t y) {
    // Offsets below 2^31 in both axes: the same square without the 128-bit products. Every neighbour
    // a clearance test compares lies within a few cells.
    std::int64_t dx = 0, dy = 0;
    if (!__builtin_sub_overflow(g.xs[e], x, &dx) && !__builtin_sub_overflow(g.ys[e], y, &dy) && small_offset(dx) &&
        small_offset(dy))
        return dx * dx + dy * dy;
    const i128 wx = static_cast<i128>(g.xs[e]) - x;
    const i128 wy = static_cast<i128>(g.ys[e]) - y;
    return wx * wx + wy * wy;
}

// floor(v / cell) + 1 clamped to [0, cells - 1], for cell >= 1 and cells >= 2, in 64 bits: the
// quotient is clamped before the 1 is added so that nothing can overflow.
std::uint64_t grid_axis_cell(std::int64_t v, std::int64_t cell, std::uint64_t cells) {
    const std::int64_t q = floor_divide(v, cell);
    const auto top = static_cast<std::int64_t>(cells) - 2;
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(q, -1, top) + 1);
}

void link_at_head(StoneGrid& g, std::size_t e, std::uint64_t cell) {
    const std::int32_t head = g.heads[cell];
    if (head == -1) g.first_filled.push_back(cell);
    g.next[e] = head;
    g.prev[e] = -1;
    if (head >= 0) g.prev[static_cast<std::size_t>(head)] = static_cast<std::int32_t>(e);
    g.heads[cell] = static_cast<std::int32_t>(e);
    g.entry_cell[e] = cell;
    g.linked[e] = 1;
}


}  // namespace

StoneGrid new_stone_grid(std::int64_t cell, std::uint64_t width, std::uint64_t height, std::uint64_t capacity) {
    StoneGrid g;
    g.cell = std::max<std::int64_t>(cell, 1);
    g.cell_sq = static_cast<i128>(g.cell) * g.cell;
    g.cell_sq9 = 9 * g.cell_sq;
    const auto c = static_cast<std::uint64_t>(g.cell);
    g.columns = std::max<std::uint64_t>(width / c + 3, 4);
    g.rows = std::max<std::uint64_t>(height / c + 3, 4);
    g.heads.assign(g.columns * g.rows, -1);
    g.first_filled.reserve(std::min(g.columns * g.rows, capacity));
    g.next.reserve(capacity);
    g.prev.reserve(capacity);
    g.entry_cell.reserve(capacity);
    g.xs.reserve(capacity);
    g.ys.reserve(capacity);
    g.linked.reserve(capacity);
    return g;
}

GridCell stone_grid_cell_of(const StoneGrid& grid, std::int64_t x, std::int64_t y) {
    // The clearance tests ask for a cell several times a stone: with a positive cell and the counts of
    // any real frame, all in 64 bits.
    if (grid.cell > 0 && grid.columns >= 2 && grid.rows >= 2 && grid.columns < (std::uint64_t{1} << 62) &&
        grid.rows < (std::uint64_t{1} << 62))
        return {grid_axis_cell(x, grid.cell, grid.columns), grid_axis_cell(y, grid.cell, grid.rows)};
    const i128 column = (grid.cell > 0 ? floor_divide(x, grid.cell) : floor_div(x, grid.cell)) + i128{1};
    const i128 row = (grid.cell > 0 ? floor_divide(y, grid.cell) : floor_div(y, grid.cell)) + i128{1};
    return {static_cast<std::uint64_t>(std::clamp<i128>(column, 0, static_cast<i128>(grid.columns) - 1)),
            static_cast<std::uint64_t>(std::clamp<i128>(row, 0, static_cast<i128>(grid.rows) - 1))};
}

void stone_grid_insert(StoneGrid& grid, std::int64_t x, std::int64_t y) {
    const std::size_t e = grid.xs.size();
    grid.next.push_back(-1);
    grid.prev.push_back(-1);
    grid.entry_cell.push_back(0);
    grid.xs.push_back(x);
    grid.ys.push_back(y);
    grid.linked.push_back(0);
    link_at_head(grid, e, cell_index(grid, stone_grid_cell_of(grid, x, y)));
}

void stone_grid_move(StoneGrid& grid, std::size_t entry, std::int64_t x, std::int64_t y) {
    if (grid.linked[entry] != 0) {
        const std::int32_t p = grid.prev[entry], n = grid.next[entry];
        if (p >= 0) {
            grid.next[static_cast<std::size_t>(p)] = n;
        } else {
            grid.heads[grid.entry_cell[entry]] = n;
        }
        if (n >= 0) grid.prev[static_cast<std::size_t>(n)] = p;
        grid.prev[entry] = -1;
        grid.next[entry] = -1;
        grid.linked[entry] = 0;
    }
    grid.xs[entry] = x;
    grid.ys[entry] = y;
    link_at_head(grid, entry, cell_index(grid, stone_grid_cell_of(grid, x, y)));
}

void stone_grid_clear(StoneGrid& grid) {
    for (const std::uint64_t cell : grid.first_filled) grid.heads[cell] = -1;
    grid.first_filled.clear();
    grid.next.clear();
    grid.prev.clear();
    grid.entry_cell.clear();
    grid.xs.clear();
    grid.ys.clear();
    grid.linked.clear();
}

bool stone_grid_is_clear(const StoneGrid& grid, std::int64_t x, std::int64_t y, std::optional<std::size_t> ignore_a,
                         std::optional<std::size_t> ignore_b) {
    // No entry has the largest index, so it stands for "none".
    const std::size_t a = ignore_a.value_or(SIZE_MAX), b = ignore_b.value_or(SIZE_MAX);
    // The most asked question of the contour solvers. When none of the 3 x 3 cells is a border cell
    // (which also holds the points beyond the frame), every entry met lies in [0, (cells - 2) cell)
    // on both axes, as does the point: below 2^31 units every offset and square fits 64 bits. Most
    // rows of three cells are empty, and a row whose three heads are all -1 is passed over at once.
    const auto cu = static_cast<std::uint64_t>(grid.cell);
    if (grid.cell > 0 && grid.columns >= 4 && grid.rows >= 4 && grid.columns < kSmallSpan && grid.rows < kSmallSpan &&
        cu < kSmallSpan) {
        const std::uint64_t span_x = (grid.columns - 2) * cu, span_y = (grid.rows - 2) * cu;
        const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y);
        // x in [cell, (columns - 3) cell): the point's column floor(x / cell) + 1 has inner cells on
        // both sides.
        if (span_x < kSmallSpan && span_y < kSmallSpan && ux >= cu && uy >= cu && ux < span_x - cu &&
            uy < span_y - cu) {
            const auto limit = static_cast<std::int64_t>(grid.cell_sq);
            const std::int32_t* heads = grid.heads.data() + (uy / cu) * grid.columns + ux / cu;
            const std::int32_t* next = grid.next.data();
            const std::int64_t* xs = grid.xs.data();
            const std::int64_t* ys = grid.ys.data();
            for (int r = 0; r < 3; ++r, heads += grid.columns) {
                if ((heads[0] & heads[1] & heads[2]) < 0) continue;
                for (int k = 0; k < 3; ++k) {
                    for (std::int32_t e = heads[k]; e >= 0; e = next[e]) {
                        const auto entry = static_cast<std::size_t>(e);
                        if (entry == a || entry == b) continue;
                        const std::int64_t dx = xs[entry] - x, dy = ys[entry] - y;
                        if (dx * dx + dy * dy < limit) return false;
                    }
                }
            }
            return true;
        }
    }
    return !stone_grid_any_in_cells(grid, x, y, 1, [&](std::size_t e) {
        return e != a && e != b && distance_sq(grid, e, x, y) < grid.cell_sq;
    });
}

bool stone_grid_any_within(const StoneGrid& grid, std::int64_t x, std::int64_t y, std::uint64_t k, u128 r_sq) {
    return stone_grid_any_in_cells(grid, x, y, k,
                                   [&](std::size_t e) { return static_cast<u128>(distance_sq(grid, e, x, y)) <= r_sq; });
}

bool stone_grid_any_crowding(const StoneGrid& grid, std::int64_t x, std::int64_t y) {
    return stone_grid_any_in_cells(grid, x, y, 1,
                                   [&](std::size_t e) { return 16 * distance_sq(grid, e, x, y) <= grid.cell_sq9; });
}

void stone_grid_nearest_within(const StoneGrid& grid, std::span<const std::uint64_t> tags, std::int64_t x,
                               std::int64_t y, i128 r_sq, NearestTagged& best) {
    stone_grid_any_in_cells(grid, x, y, 1, [&](std::size_t e) {
        const i128 d = distance_sq(grid, e, x, y);
        if (d <= r_sq && (!best.found || d < best.d_sq || (d == best.d_sq && tags[e] < best.tag))) {
            best = {true, d, tags[e]};
        }
        return false;
    });
}

std::optional<double> stone_grid_nearest_in_cells(const StoneGrid& grid, std::span<const double> values, double x,
                                                  double y) {
    const std::int64_t px = round_to_units(x), py = round_to_units(y);
    std::optional<std::size_t> winner;
    i128 best = 0;
    stone_grid_any_in_cells(grid, px, py, 1, [&](std::size_t e) {
        const i128 d = distance_sq(grid, e, px, py);
        if (!winner || d < best || (d == best && e < *winner)) {
            winner = e;
            best = d;
        }
        return false;
    });
    if (!winner) return std::nullopt;
    return values[*winner];
}

}  // namespace corv
