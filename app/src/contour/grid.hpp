#pragma once
// StoneGrid: a uniform bucket grid over the frame (cell = the minimum centre distance) with per-cell
// doubly linked lists of entries, exact 128-bit distance queries, constant-time insertion and moves.
// Cell column c covers [(c-1)*cell, c*cell); points outside the frame land in the border cells.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/int128.hpp"

namespace corv {

struct StoneGrid {
    std::int64_t cell = 1;
    i128 cell_sq = 1;
    i128 cell_sq9 = 9;
    std::uint64_t columns = 4;
    std::uint64_t rows = 4;
    std::vector<std::int32_t> heads;          // columns*rows, -1 = empty
    std::vector<std::uint64_t> first_filled;  // cells in the order they became non-empty
    // Per entry, in insertion order.
    std::vector<std::int32_t> next;
    std::vector<std::int32_t> prev;
    std::vector<std::uint64_t> entry_cell;
    std::vector<std::int64_t> xs;
    std::vector<std::int64_t> ys;
    std::vector<std::uint8_t> linked;

    std::size_t size() const { return xs.size(); }
};

struct GridCell {
    std::uint64_t column = 0;
    std::uint64_t row = 0;
    friend bool operator==(const GridCell&, const GridCell&) = default;
};

// Best entry of stone_grid_nearest_within; the caller starts it as not found.
struct NearestTagged {
    bool found = false;
    i128 d_sq = 0;
    std::uint64_t tag = 0;
};

// A cell size below 1 is taken as 1.
StoneGrid new_stone_grid(std::int64_t cell, std::uint64_t width, std::uint64_t height, std::uint64_t capacity);
GridCell stone_grid_cell_of(const StoneGrid& grid, std::int64_t x, std::int64_t y);
// The new entry's index is the number of entries before the call.
void stone_grid_insert(StoneGrid& grid, std::int64_t x, std::int64_t y);
void stone_grid_move(StoneGrid& grid, std::size_t entry, std::int64_t x, std::int64_t y);
// Empties the grid for reuse; cell size, columns and rows stay.
void stone_grid_clear(StoneGrid& grid);

// No entry but the ignored ones at squared distance < cell^2 in the 3 x 3 cells around (x, y).
bool stone_grid_is_clear(const StoneGrid& grid, std::int64_t x, std::int64_t y, std::optional<std::size_t> ignore_a,
                         std::optional<std::size_t> ignore_b);
// Some entry at squared distance <= r_sq in the (2k+1) x (2k+1) cells around (x, y).
bool stone_grid_any_within(const StoneGrid& grid, std::int64_t x, std::int64_t y, std::uint64_t k, u128 r_sq);
// Some entry within three quarters of a cell (16 d^2 <= 9 cell^2) in the 3 x 3 cells.
bool stone_grid_any_crowding(const StoneGrid& grid, std::int64_t x, std::int64_t y);
// Updates `best` with the 3 x 3 entries at squared distance <= r_sq: smaller d^2 wins, then the
// smaller tag. `tags` holds one tag per entry.
void stone_grid_nearest_within(const StoneGrid& grid, std::span<const std::uint64_t> tags, std::int64_t x,
                               std::int64_t y, i128 r_sq, NearestTagged& best);
// values[the nearest entry of the 3 x 3 cells around the rounded point] (ties: smaller entry index),
// or none when those cells are empty.
std::optional<double> stone_grid_nearest_in_cells(const StoneGrid& grid, std::span<const double> values, double x,
                                                  double y);

// Visits the entries of the cells within `reach` of (x, y)'s cell, row by row, columns ascending, each
// cell from its head; stops when visit returns true and reports whether it did.
template <class Visit>
bool stone_grid_any_in_cells(const StoneGrid& g, std::int64_t x, std::int64_t y, std::uint64_t reach, Visit visit) {
    const GridCell c = stone_grid_cell_of(g, x, y);
    const std::uint64_t r0 = c.row >= reach ? c.row - reach : 0;
    const std::uint64_t r1 = std::min(c.row + reach, g.rows - 1);
    const std::uint64_t c0 = c.column >= reach ? c.column - reach : 0;
    const std::uint64_t c1 = std::min(c.column + reach, g.columns - 1);
    for (std::uint64_t r = r0; r <= r1; ++r) {
        for (std::uint64_t col = c0; col <= c1; ++col) {
            for (std::int32_t e = g.heads[r * g.columns + col]; e >= 0; e = g.next[static_cast<std::size_t>(e)]) {
                if (visit(static_cast<std::size_t>(e))) return true;
            }
        }
    }
    return false;
}

}  // namespace corv
