#pragma once
// How far a point of a scatter field lies from the field's shape, as one scatter run measures it:
// 0 inside a covered cell; outside, the distance to the nearest outline segment when the field has
// an outline, else the distance to the nearest covered cell through an exact distance transform of
// the mask, computed once for the run over the part of the field within reach of the shape.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/exact_hole_grid.hpp"
#include "common/job_registry.hpp"
#include "common/splitmix64.hpp"
#include "contour/edt.hpp"
#include "contour/edt_window_nodes.hpp"
#include "scatter/scatter_field.hpp"

namespace corv {

class ShapeDistance {
public:
    // Only distances below `reach_mm` matter to the run; farther points may report any value of at
    // least `reach_mm`. Failures: "cancelled", and "Unsupported Scatter recipe." for a field whose
    // distance transform would be unreasonably large (never a field the studio builds). `beside`, when
    // given, runs once on the calling thread unless that second failure comes first: while the
    // transform's workers compute, where it has workers (the caller's own work that does not read it).
    static std::expected<ShapeDistance, std::string> prepare(const ScatterField& field, double reach_mm,
                                                             const CancelFlag& cancel,
                                                             const std::function<void()>& beside = nullptr);
    // prepare's result, kept for the next run over an equal field: the same mask, cell counts, size
    // and outline, and the same reach. A studio's runs over one artwork differ in their recipes (the
    // density, the gap, the palette, the seed) far more often than in the mask, whose preparation is
    // then a comparison of the mask with the kept copy. `beside` runs either way, as prepare runs it.
    // The result refers to nothing of the field, and may be shared by runs on other threads. Only a
    // preparation without the whole lattice of distances is kept (the lattice of a large reach runs
    // to tens of megabytes, held for as long as the process runs); any other lets the kept one go.
    static std::expected<std::shared_ptr<const ShapeDistance>, std::string> prepare_kept(
        const ScatterField& field, double reach_mm, const CancelFlag& cancel,
        const std::function<void()>& beside = nullptr);

    struct Reach {
        double distance = 0;
        bool covered = false;  // read only for points within the reach
    };
    // A distance to the shape, never below the true one, and whether the point lies in a covered
    // cell (distance 0). The mask form rounds up to the transform's lattice of half cells, by at most
    // about half a cell. Points far beyond the reach are turned away by the shape's box before the
    // mask is read.
    Reach measure(double x, double y) const;
    // Where a point lies, as far as a run needs to know before its distance: beyond the shape's box
    // (measure gives the far value), in a covered cell, surely within reach (not covered, and its
    // distance below the reach, found without reading the mask's distances), or to be measured.
    // The field's width and height must be positive, as a run requires of it: the point's cell is
    // then finite for any point in the shape's box.
    enum class Lie { beyond = 0, covered = 1, within = 2, measured = 3 };
    Lie lie_of(double x, double y) const;
    // lie_of for the points of whole units, u / units_per_mm mm, of [0, last_x] across and [0, last_y]
    // down: the same answers, with the point's box test made on its units and its cell read from
    // tables of each column's and row's first unit. A run branches on the answer, a coin around an
    // artwork, and lie_of's two divisions for the millimetres and two for the cell lie on the way to it.
    struct UnitCells {
        // The units in the box: first, and how many more (an empty side holds none of [0, last]).
        std::int64_t x_first = 0;
        std::uint64_t x_more = 0;
        std::int64_t y_first = 0;
        std::uint64_t y_more = 0;
        // The cell of unit u is within one of u * scale; starts[c] is the first unit of cell c or
        // after, for every cell up to that of the last unit, then twice one past the last unit (an
        // estimate one above the last cell reads both).
        double column_scale = 0;
        double row_scale = 0;
        std::vector<std::int64_t> column_starts;
        std::vector<std::int64_t> row_starts;
    };
    UnitCells unit_cells(double units_per_mm, std::int64_t last_x, std::int64_t last_y) const;
    [[gnu::always_inline]] Lie lie_of_units(const UnitCells& cells, std::int64_t x, std::int64_t y) const {
        if (!((static_cast<std::uint64_t>(x - cells.x_first) <= cells.x_more) &
              (static_cast<std::uint64_t>(y - cells.y_first) <= cells.y_more))) {
            return Lie::beyond;
        }
        if (!any_covered_) return use_outline_ ? Lie::measured : Lie::beyond;
        return lie_of_cell(cell_of_unit(cells.column_starts, cells.column_scale, x),
                           cell_of_unit(cells.row_starts, cells.row_scale, y));
    }
    // lie_of_units for the point a run makes of two draws, the units round_draw(splitmix64_unit(draw) *
    // last) of each side: the same answers, read from the draws' top bits. A run branches on the
    // answer, a coin, and the conversions to units and the cells' estimates were most of the way to it.
    // Each side's box is a window of its draws, and its cells a table over the draws' top `bits` bits.
    // The draws of an entry span less than a cell, so they meet at most two: the entry holds the first
    // (above kNextBits) and, below them, the rest of the draw (its bits below the table's) where the
    // next begins. None where a side has too many cells for a table of 2^16 entries.
    struct DrawCells {
        static constexpr unsigned kNextBits = 44;
        DrawWindow x_box{kDrawValues, 0};
        DrawWindow y_box{kDrawValues, 0};
        unsigned bits = 0;
        std::vector<std::uint64_t> columns;
        std::vector<std::uint64_t> rows;
    };
    std::optional<DrawCells> draw_cells(const UnitCells& cells, std::int64_t last_x, std::int64_t last_y) const;
    [[gnu::always_inline]] Lie lie_of_draws(const DrawCells& cells, std::uint64_t first, std::uint64_t second) const {
        if (!(cells.x_box.contains(first) & cells.y_box.contains(second))) return Lie::beyond;
        if (!any_covered_) return use_outline_ ? Lie::measured : Lie::beyond;
        return lie_of_cell(cell_of_draw(cells.columns, cells.bits, first),
                           cell_of_draw(cells.rows, cells.bits, second));
    }
    // The cells of the covered cells' box every point of whole units of which lies less than h.r + extra
    // from the centre of one of `holes` (in units, as `cells` counts them), one bit a cell laid out as
    // the covered cells' bits are. A run keeping a gap from the stones it keeps clear of finds no room
    // in such a cell for a stone of radius extra less the gap: the gaps between an artwork's stones.
    std::vector<std::uint64_t> cells_near_holes(const UnitCells& cells, std::span<const ExactHole> holes,
                                                std::int64_t extra) const;
    // Whether the point of two draws lies in a cell of such bits; the point must lie in the draws' box.
    [[gnu::always_inline]] bool in_marked_cell(const DrawCells& cells, const std::vector<std::uint64_t>& marks,
                                               std::uint64_t first, std::uint64_t second) const {
        return marked_cell(marks, cell_of_draw(cells.columns, cells.bits, first),
                           cell_of_draw(cells.rows, cells.bits, second));
    }
    // Whether a cell's bit is set (none outside the covered cells' box), without a branch.
    [[gnu::always_inline]] bool marked_cell(const std::vector<std::uint64_t>& marks, std::int64_t column,
                                            std::int64_t row) const {
        const auto k = static_cast<std::uint64_t>(column - box_column0_);
        const auto line = static_cast<std::uint64_t>(row - box_row0_);
        // Without a covered cell the box is empty (its last column before its first).
        const std::uint64_t in_box =
            static_cast<std::uint64_t>(any_covered_) &
            static_cast<std::uint64_t>(k <= static_cast<std::uint64_t>(box_column1_ - box_column0_)) &
            static_cast<std::uint64_t>(line <= static_cast<std::uint64_t>(box_row1_ - box_row0_));
        const std::uint64_t word = marks[in_box * (line * static_cast<std::uint64_t>(bit_words_) + k / 64)];
        return (in_box & (word >> (k % 64))) != 0;
    }
    // measure's distance for a point lie_of found within or to be measured.
    double distance_uncovered(double x, double y) const;
    // True when no point of abscissa x is in reach, whatever its ordinate (measure gives the far value).
    // Both sides are taken at once: a run's attempts fall on either side at random, and one branch
    // mispredicts half as often as two.
    bool beyond_reach_across(double x) const { return !((x >= reach_x0_) & (x <= reach_x1_)); }
    // The whole units u in [0, last] whose abscissa u / units_per_mm is not beyond the reach across:
    // [first, last_in_reach], or first > last when there is none. A run decides its attempts on
    // their units with one subtraction and one comparison, with no division to wait for.
    struct UnitSpan {
        std::int64_t first = 0;
        std::int64_t last = -1;
    };
    UnitSpan units_in_reach_across(double units_per_mm, std::int64_t last) const;
    double distance(double x, double y) const { return measure(x, y).distance; }
    // The ordinates in reach, [low, high] (none when low > high): a point of any other ordinate is
    // beyond reach whatever its abscissa, and measure gives it the far value.
    struct Extent {
        double low;
        double high;
    };
    Extent reach_down() const { return {reach_y0_, reach_y1_}; }
    // For the points of ordinates in [y_low, y_high], the abscissas [low, high] outside which every
    // point is beyond the reach (measure gives at least reach_mm); none when low > high. The rows of a
    // round shape are narrower than its box, whose corners lie beyond the reach.
    Extent reach_across_between(double y_low, double y_high) const;

private:
    explicit ShapeDistance(const ScatterField& field)
        : outline_(field.outline),
          columns_(static_cast<double>(field.gw)),
          rows_(static_cast<double>(field.gh)),
          width_(field.width),
          height_(field.height) {}
    // The whole units u of [0, last] with low <= u / units_per_mm <= high: [first, last_in], or
    // first > last_in when there is none.
    static UnitSpan units_between(double low, double high, double units_per_mm, std::int64_t last);
    // The cell of unit u >= 0 from its estimate u * scale, which lies within one of it: the estimate
    // moved by the starts of its cell and the next, read at once.
    [[gnu::always_inline]] static std::int64_t cell_of_unit(const std::vector<std::int64_t>& starts, double scale,
                                                            std::int64_t u) {
        const auto estimate = static_cast<std::int64_t>(static_cast<double>(u) * scale);
        const auto k = static_cast<std::size_t>(estimate);
        return estimate - static_cast<std::int64_t>(u < starts[k]) + static_cast<std::int64_t>(u >= starts[k + 1]);
    }
    // draw_cells's tables at out.bits, false where an entry's draws meet more than two cells.
    static bool fill_draw_tables(const UnitCells& cells, std::int64_t last_x, std::int64_t last_y, DrawCells& out);
    // The cell of a draw from its side's table.
    [[gnu::always_inline]] static std::int64_t cell_of_draw(const std::vector<std::uint64_t>& table, unsigned bits,
                                                            std::uint64_t draw) {
        const std::uint64_t entry = table[draw >> (64 - bits)];
        const std::uint64_t rest = (draw >> 11) & ((std::uint64_t{1} << (53 - bits)) - 1);
        constexpr std::uint64_t kNext = (std::uint64_t{1} << DrawCells::kNextBits) - 1;
        return static_cast<std::int64_t>((entry >> DrawCells::kNextBits) +
                                         static_cast<std::uint64_t>(rest >= (entry & kNext)));
    }
    // lie_of past its box test, for a shape with covered cells: the point's cell column and row.
    [[gnu::always_inline]] Lie lie_of_cell(std::int64_t cell_column, std::int64_t cell_row) const {
        // Whether the point is covered, and whether its block is within, are coins for a run's points:
        // both are read without a branch, from the first place where the point lies outside their boxes.
        const auto k = static_cast<std::uint64_t>(cell_column - box_column0_);
        const auto line = static_cast<std::uint64_t>(cell_row - box_row0_);
        const std::uint64_t in_box =
            static_cast<std::uint64_t>(k <= static_cast<std::uint64_t>(box_column1_ - box_column0_)) &
            static_cast<std::uint64_t>(line <= static_cast<std::uint64_t>(box_row1_ - box_row0_));
        const std::uint64_t word = covered_bits_[in_box * (line * static_cast<std::uint64_t>(bit_words_) + k / 64)];
        const std::uint64_t covered = in_box & (word >> (k % 64));
        if (within_blocks_.empty()) return covered != 0 ? Lie::covered : Lie::measured;
        const auto across = static_cast<std::uint64_t>(cell_column - block_column0_) / kBlockCells;
        const auto down = static_cast<std::uint64_t>(cell_row - block_row0_) / kBlockCells;
        const std::uint64_t in_blocks =
            static_cast<std::uint64_t>(across < static_cast<std::uint64_t>(block_columns_)) &
            static_cast<std::uint64_t>(down < static_cast<std::uint64_t>(block_rows_));
        const std::uint64_t within =
            in_blocks & (within_blocks_[in_blocks * (down * static_cast<std::uint64_t>(within_words_) + across / 64)] >>
                         (across % 64));
        // covered 1, within 2, else measured 3.
        return static_cast<Lie>(3 - within - 2 * covered + covered * within);
    }
    double mask_distance(double x, double y) const;
    // field_covers, read from the covered cells' box one bit a cell: the mask itself is too large to
    // stay in the cache while a run reads it at random places.
    bool covers(double x, double y) const;
    bool covers_cell(double column, double row) const;
    void file_covered_bits(const ScatterField& field);
    void file_blocks_within(std::int64_t measured_first_column, std::int64_t measured_last_column,
                            std::int64_t measured_first_row, std::int64_t measured_last_row);

    // The field's outline, shared with it (never changed once built): a kept result outlives the field.
    std::shared_ptr<const OutlineDistanceIndex> outline_;
    // The field's cells across and down, and its size, as field_cell_of takes them.
    double columns_ = 0;
    double rows_ = 0;
    double width_ = 0;
    double height_ = 0;
    double reach_ = 0;
    bool any_covered_ = false;
    bool use_outline_ = false;
    // The box of the covered cells and the outline, grown by the reach; nothing outside is in reach.
    double reach_x0_ = 0;
    double reach_x1_ = -1;
    double reach_y0_ = 0;
    double reach_y1_ = -1;
    // Where lattice places are counted from, in cells (it may lie past the mask, where nothing is
    // covered), the last place a point's cell rounds to, the place of the lattice's first node, and
    // the part where points are measured; outside that part every point is beyond reach.
    std::int64_t window_column_ = 0;
    std::int64_t window_row_ = 0;
    std::int64_t last_column_ = 0;
    std::int64_t last_row_ = 0;
    std::int64_t lattice_column0_ = 0;
    std::int64_t lattice_row0_ = 0;
    double measured_x0_ = 0;
    double measured_x1_ = 0;
    double measured_y0_ = 0;
    double measured_y1_ = 0;
    double cell_width_ = 0;
    double cell_height_ = 0;
    // The covered cells' box (first and last column and row) and its cells, one bit each, row by row,
    // `bit_words_` words a row.
    std::int64_t box_column0_ = 0;
    std::int64_t box_column1_ = -1;
    std::int64_t box_row0_ = 0;
    std::int64_t box_row1_ = -1;
    std::int64_t bit_words_ = 0;
    std::vector<std::uint64_t> covered_bits_;
    // Each row of the mask that has a covered cell, with its first and last covered column, in order.
    struct CoveredRow {
        std::int64_t row;
        std::int64_t first;
        std::int64_t last;
    };
    std::vector<CoveredRow> covered_rows_;
    // Blocks of kBlockCells x kBlockCells cells, from cell (block_column0_, block_row0_), `block_columns_`
    // a row, one bit each (`within_words_` words a row): 1 where every uncovered point of the block
    // lies surely within reach. Points near the
    // shape are mostly turned away by the gap, which needs no distance, so a run reads the distance of
    // such a point only for the stones the gap lets through.
    static constexpr std::int64_t kBlockCells = 4;
    std::int64_t block_column0_ = 0;
    std::int64_t block_row0_ = 0;
    std::int64_t block_columns_ = 0;
    std::int64_t block_rows_ = 0;
    std::int64_t within_words_ = 0;
    std::vector<std::uint64_t> within_blocks_;
    // The transform's values: the whole lattice, or for a window whose values fit 16 bits, each node
    // as it is read.
    LatticeDistanceField lattice_;
    std::optional<WindowNodeDistances> nodes_;
};

}  // namespace corv
