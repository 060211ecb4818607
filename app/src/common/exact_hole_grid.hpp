#pragma once
// An exact spacing index of round holes on the 0.0001 mm grid: holes filed by cell, and the test
// whether a new hole keeps a clearance to every filed one, decided on 128-bit integer squares so
// that a hole placed at exactly the clearance is accepted and nothing closer ever is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"

namespace corv {

// Centre and radius in integer units of 0.0001 mm.
struct ExactHole {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t r = 0;

    bool operator==(const ExactHole&) const = default;
};

// Coordinates, radii and clearances the grid takes: within ±kExactHoleLimit units (1e11 mm), so
// every sum and square stays exact in 128 bits. Callers clamp outside values to it.
inline constexpr std::int64_t kExactHoleLimit = 1'000'000'000'000'000;

class ExactHoleGrid {
public:
    // `cell_units` is the side of a cell (at least 1). A cell of the clearance plus twice the largest
    // radius keeps every test to the 3 x 3 cells around a hole; larger holes are still found, by
    // looking as many cells further as their radius needs.
    explicit ExactHoleGrid(std::int64_t cell_units);
    // The same grid, with the cells of centres in [0, width] x [0, height] units (a canvas) held in one
    // block that a test reads without hashing; holes elsewhere are still filed, by key. A canvas of
    // more than about four million cells keeps every cell by key.
    ExactHoleGrid(std::int64_t cell_units, std::int64_t width_units, std::int64_t height_units);

    std::int64_t cell() const { return cell_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // True when every filed hole h keeps (hole.r + h.r + clearance)^2 <= (distance of the centres)^2.
    bool is_clear(const ExactHole& hole, std::int64_t clearance) const {
        // Nothing filed is clear of everything, before any sum with a clearance that may be of any size.
        if (count_ == 0) return true;
        // Mostly a test's reach is at most a cell and its centre's neighbouring cells all lie on the
        // canvas: it then reads only the cells its centre lies near, in one branch to get there.
        const std::int64_t widest = hole.r + largest_radius_ + clearance;
        if ((hole.x >= cell_) & (hole.x < inner_x_end_) & (hole.y >= cell_) & (hole.y < inner_y_end_) &
            (widest <= cell_) & (hole.r + smallest_radius_ + clearance >= 0)) {
            return clear_near(hole, clearance, widest);
        }
        return clear_anywhere(hole, clearance);
    }
    void insert(const ExactHole& hole);

private:
    struct CellKeyHash {
        std::size_t operator()(const CellKey& key) const noexcept;
    };

    CellKey cell_of(const ExactHole& hole) const;
    // is_clear for a centre whose cell and its eight neighbours lie on a canvas of less than 2^31
    // units, and every sum of radii and clearance in [0, widest], widest at most a cell.
    bool clear_near(const ExactHole& hole, std::int64_t clearance, std::int64_t widest) const;
    bool clear_anywhere(const ExactHole& hole, std::int64_t clearance) const;
    bool clear_of(const std::vector<ExactHole>& holes, const ExactHole& hole, std::int64_t clearance) const;
    bool in_block(std::int64_t column, std::int64_t row) const {
        return column >= 0 && row >= 0 && column < block_columns_ && row < block_rows_;
    }
    // The holes of one cell, or null when it holds none.
    const std::vector<ExactHole>* holes_at(std::int64_t column, std::int64_t row) const;

    std::int64_t cell_;
    std::int64_t largest_radius_ = 0;
    std::int64_t smallest_radius_ = 0;  // of the filed holes, when there are any
    std::size_t count_ = 0;
    // Whether the block spans less than 2^31 units each way, so that centres filed in it differ by less.
    bool block_in_64_bits_ = false;
    // Past the canvas's last inner cell (0 without a canvas in 64 bits): a centre in
    // [cell_, inner_x_end_) x [cell_, inner_y_end_) has all its neighbouring cells on the canvas.
    std::int64_t inner_x_end_ = 0;
    std::int64_t inner_y_end_ = 0;
    // The canvas's cells, row by row, and which of them hold a hole (in the order they got their first).
    std::int64_t block_columns_ = 0;
    std::int64_t block_rows_ = 0;
    std::vector<std::vector<ExactHole>> block_;
    std::vector<std::size_t> occupied_block_;
    std::unordered_map<CellKey, std::vector<ExactHole>, CellKeyHash> cells_;  // every other cell
};

// The same exact test for a set of holes that does not change while it is asked: the holes are filed
// once, cell by cell, in one array over their bounding box, so a test reads a few runs of that array
// instead of looking cells up by key. The grid holds at most about four cells per hole (at least
// 1,024); holes spread wider than that get larger cells, which keeps every test exact.
class PackedHoleGrid {
public:
    PackedHoleGrid(std::span<const ExactHole> holes, std::int64_t cell_units);

    std::int64_t cell() const { return cell_; }
    std::size_t size() const { return holes_.size(); }

    // True when every filed hole h keeps (hole.r + h.r + clearance)^2 <= (distance of the centres)^2.
    bool is_clear(const ExactHole& hole, std::int64_t clearance) const;

    // Calls visit(i) for every filed hole h with (hole.r + h.r + clearance)^2 > (distance of the
    // centres)^2, where i is the place of h in the holes the grid was built from; in cell order.
    template <class Visit>
    void for_each_overlap(const ExactHole& hole, std::int64_t clearance, Visit&& visit) const {
        find_overlap(hole, clearance, [&](std::size_t i) {
            visit(order_[i]);
            return false;
        });
    }

    // Calls visit(i, overlaps) for every filed hole h of the cells in reach of `hole`, in cell order:
    // i is the place of h in the holes the grid was built from, `overlaps` whether
    // (hole.r + h.r + clearance)^2 > (distance of the centres)^2. For a caller that records the
    // answer without branching on it: which of a few dozen candidates overlap is not predictable.
    template <class Visit>
    void for_each_candidate(const ExactHole& hole, std::int64_t clearance, Visit&& visit) const {
        const Window w = window(hole, clearance);
        for (std::int64_t r = w.r0; r <= w.r1; ++r) {
            const std::size_t begin = starts_[static_cast<std::size_t>(r * columns_ + w.c0)];
            const std::size_t end = starts_[static_cast<std::size_t>(r * columns_ + w.c1) + 1];
            if (w.in_64_bits) {
                for (std::size_t i = begin; i < end; ++i) visit(order_[i], overlaps_64(hole, holes_[i], clearance));
            } else {
                for (std::size_t i = begin; i < end; ++i) visit(order_[i], overlaps_128(hole, holes_[i], clearance));
            }
        }
    }

private:
    // The cells a hole can overlap, and whether every difference and sum of radii there stays below
    // 2^31, so that squares and their sum are exact in 64 bits. Empty when no cell is in reach.
    struct Window {
        std::int64_t c0 = 0;
        std::int64_t c1 = -1;
        std::int64_t r0 = 0;
        std::int64_t r1 = -1;
        bool in_64_bits = false;
    };
    Window window(const ExactHole& hole, std::int64_t clearance) const;
    // Offers each overlapping filed hole's place in holes_ to stop(i), in cell order, until it
    // returns true; true when it did.
    template <class Stop>
    bool find_overlap(const ExactHole& hole, std::int64_t clearance, Stop&& stop) const {
        const Window w = window(hole, clearance);
        for (std::int64_t r = w.r0; r <= w.r1; ++r) {
            const std::size_t begin = starts_[static_cast<std::size_t>(r * columns_ + w.c0)];
            const std::size_t end = starts_[static_cast<std::size_t>(r * columns_ + w.c1) + 1];
            if (w.in_64_bits) {
                for (std::size_t i = begin; i < end; ++i)
                    if (overlaps_64(hole, holes_[i], clearance) && stop(i)) return true;
            } else {
                for (std::size_t i = begin; i < end; ++i)
                    if (overlaps_128(hole, holes_[i], clearance) && stop(i)) return true;
            }
        }
        return false;
    }
    static bool overlaps_64(const ExactHole& a, const ExactHole& b, std::int64_t clearance) {
        const std::int64_t dx = a.x - b.x;
        const std::int64_t dy = a.y - b.y;
        const std::int64_t sum = a.r + b.r + clearance;
        return dx * dx + dy * dy < sum * sum;
    }
    static bool overlaps_128(const ExactHole& a, const ExactHole& b, std::int64_t clearance) {
        const i128 dx = static_cast<i128>(a.x) - b.x;
        const i128 dy = static_cast<i128>(a.y) - b.y;
        const i128 sum = static_cast<i128>(a.r) + b.r + clearance;
        return dx * dx + dy * dy < sum * sum;
    }
    // floor(units / cell) for the offsets and reaches of holes within the grid's limits.
    std::int64_t cells_below(std::int64_t units) const;

    std::int64_t cell_ = 1;
    double inverse_cell_ = 1;
    std::int64_t x0_ = 0;
    std::int64_t y0_ = 0;
    std::int64_t columns_ = 0;
    std::int64_t rows_ = 0;
    std::int64_t largest_radius_ = 0;
    std::int64_t smallest_radius_ = 0;
    // Centres strictly between these bounds lie less than 2^31 from every point of the grid's box.
    std::int64_t near_x_above_ = 0;
    std::int64_t near_x_below_ = 0;
    std::int64_t near_y_above_ = 0;
    std::int64_t near_y_below_ = 0;
    std::vector<std::size_t> starts_;  // columns_ * rows_ + 1 offsets into holes_, row by row
    std::vector<ExactHole> holes_;       // in cell order
    std::vector<std::size_t> order_;     // the place of each of holes_ in the holes given
};

}  // namespace corv
