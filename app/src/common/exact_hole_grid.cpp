#include "common/exact_hole_grid.hpp"

#include <algorithm>
#include <bit>

#include "common/exact_rounding.hpp"
#include "common/int128.hpp"
#include "common/splitmix64.hpp"

namespace corv {
namespace {

constexpr std::int64_t kSmallDifference = std::int64_t{1} << 31;

// floor(units / cell) from a quotient within two of it. Out of line: the callers' common case never
// needs it, and inlined its 128-bit steps crowd their registers.
[[gnu::noinline]] std::int64_t floor_from_near_quotient(std::int64_t q, std::int64_t units, std::int64_t cell) {
    while (static_cast<i128>(q) * cell > units) --q;
    while ((static_cast<i128>(q) + 1) * cell <= units) ++q;
    return q;
}

// `clear_of` for callers that have shown every difference and sum below 2^31, so the squares are
// exact in 64 bits and the 128-bit steps can be left out.
inline bool clear_in_64_bits(const std::vector<ExactHole>& holes, const ExactHole& hole, std::int64_t clearance) {
    for (const ExactHole& other : holes) {
        const std::int64_t dx = hole.x - other.x;
        const std::int64_t dy = hole.y - other.y;
        const std::int64_t sum = hole.r + other.r + clearance;
        if (dx * dx + dy * dy < sum * sum) return false;
    }
    return true;
}

}  // namespace

std::size_t ExactHoleGrid::CellKeyHash::operator()(const CellKey& key) const noexcept {
    const auto column = static_cast<std::uint64_t>(key.column);
    const auto row = static_cast<std::uint64_t>(key.row);
    return static_cast<std::size_t>(splitmix64_mix(column ^ std::rotl(row, 32)));
}

ExactHoleGrid::ExactHoleGrid(std::int64_t cell_units) : cell_(std::max<std::int64_t>(cell_units, 1)) {}

ExactHoleGrid::ExactHoleGrid(std::int64_t cell_units, std::int64_t width_units, std::int64_t height_units)
    : ExactHoleGrid(cell_units) {
    constexpr std::int64_t kMostBlockCells = 4'194'304;
    if (width_units < 0 || height_units < 0) return;
    const std::int64_t columns = width_units / cell_ + 1;
    const std::int64_t rows = height_units / cell_ + 1;
    if (columns > kMostBlockCells / rows) return;
    block_columns_ = columns;
    block_rows_ = rows;
    block_.resize(static_cast<std::size_t>(columns * rows));
    block_in_64_bits_ = static_cast<i128>(columns) * cell_ <= kSmallDifference &&
                        static_cast<i128>(rows) * cell_ <= kSmallDifference;
    if (block_in_64_bits_) {
        inner_x_end_ = (columns - 1) * cell_;
        inner_y_end_ = (rows - 1) * cell_;
    }
}

const std::vector<ExactHole>* ExactHoleGrid::holes_at(std::int64_t column, std::int64_t row) const {
    if (in_block(column, row)) {
        const std::vector<ExactHole>& holes = block_[static_cast<std::size_t>(row * block_columns_ + column)];
        return holes.empty() ? nullptr : &holes;
    }
    if (cells_.empty()) return nullptr;
    const auto found = cells_.find(CellKey{column, row});
    return found == cells_.end() ? nullptr : &found->second;
}

CellKey ExactHoleGrid::cell_of(const ExactHole& hole) const {
    return {floor_divide(hole.x, cell_), floor_divide(hole.y, cell_)};
}

bool ExactHoleGrid::clear_of(const std::vector<ExactHole>& holes, const ExactHole& hole,
                             std::int64_t clearance) const {
    for (const ExactHole& other : holes) {
        const i128 dx = static_cast<i128>(hole.x) - other.x;
        const i128 dy = static_cast<i128>(hole.y) - other.y;
        const i128 reach = static_cast<i128>(hole.r) + other.r + clearance;
        if (dx * dx + dy * dy < reach * reach) return false;
    }
    return true;
}

bool ExactHoleGrid::clear_near(const ExactHole& hole, std::int64_t clearance, std::int64_t widest) const {
    // Every centre on the canvas lies below 2^31, and so does the cell: the quotients fit 32 bits, and
    // every difference and sum is below 2^31, so the squares are exact in 64 bits.
    const auto cell = static_cast<std::uint32_t>(cell_);
    const auto column = static_cast<std::int64_t>(static_cast<std::uint32_t>(hole.x) / cell);
    const auto row = static_cast<std::int64_t>(static_cast<std::uint32_t>(hole.y) / cell);
    const auto clear_of_cell = [&](const std::vector<ExactHole>& holes) { return clear_in_64_bits(holes, hole, clearance); };
    // The hole's own cell first: a hole that conflicts is most often there, and a test that fails
    // ends at its first conflict. The answer does not depend on the order.
    const std::vector<ExactHole>* own = block_.data() + row * block_columns_ + column;
    if (!clear_of_cell(*own)) return false;
    // A conflicting hole lies less than `widest` from the centre (every sum of radii and clearance is
    // then at most that), so a side cell counts only when the centre is that near its side, and a
    // corner cell only when that near its corner: about two thirds of the neighbourhood's holes on a
    // dense canvas.
    const std::int64_t ox = hole.x - column * cell_;  // in [0, cell_)
    const std::int64_t oy = hole.y - row * cell_;
    const std::int64_t to_right = cell_ - ox;
    const std::int64_t to_bottom = cell_ - oy;
    const bool left = ox < widest;
    const bool right = to_right < widest;
    const bool top = oy < widest;
    const bool bottom = to_bottom < widest;
    const std::int64_t reach2 = widest * widest;
    const std::int64_t stride = block_columns_;
    if (left && !clear_of_cell(own[-1])) return false;
    if (right && !clear_of_cell(own[1])) return false;
    if (top && !clear_of_cell(own[-stride])) return false;
    if (bottom && !clear_of_cell(own[stride])) return false;
    if (top && left && ox * ox + oy * oy < reach2 && !clear_of_cell(own[-stride - 1])) return false;
    if (top && right && to_right * to_right + oy * oy < reach2 && !clear_of_cell(own[-stride + 1])) return false;
    if (bottom && left && ox * ox + to_bottom * to_bottom < reach2 && !clear_of_cell(own[stride - 1])) return false;
    if (bottom && right && to_right * to_right + to_bottom * to_bottom < reach2 && !clear_of_cell(own[stride + 1])) {
        return false;
    }
    return true;
}

bool ExactHoleGrid::clear_anywhere(const ExactHole& hole, std::int64_t clearance) const {
    if (count_ == 0) return true;
    // A hole that can conflict lies within `reach` of the centre, so within `span` cells of its cell.
    const std::int64_t reach = std::max<std::int64_t>(hole.r + largest_radius_ + clearance, 0);
    const std::int64_t span = reach / cell_ + (reach % cell_ != 0 ? 1 : 0);
    const i128 side = 2 * static_cast<i128>(span) + 1;
    if (side * side > static_cast<i128>(occupied_block_.size() + cells_.size())) {
        // A neighbourhood larger than the occupied cells: visiting those is cheaper and just as complete.
        return std::ranges::all_of(occupied_block_,
                                   [&](std::size_t cell) { return clear_of(block_[cell], hole, clearance); }) &&
               std::ranges::all_of(cells_, [&](const auto& entry) { return clear_of(entry.second, hole, clearance); });
    }
    const CellKey centre = cell_of(hole);
    const std::int64_t column0 = centre.column - span;
    const std::int64_t column1 = centre.column + span;
    if (in_block(column0, centre.row - span) && in_block(column1, centre.row + span)) {
        // The whole neighbourhood on the canvas, whose cells are filed nowhere else: runs of the block.
        // There every centre lies in the block, so on a block of less than 2^31 units and radii of
        // ordinary size every difference and sum is below 2^31 and the squares are exact in 64 bits.
        const std::int64_t widest = hole.r + largest_radius_ + clearance;
        const std::int64_t narrowest = hole.r + smallest_radius_ + clearance;
        if (block_in_64_bits_ && widest < kSmallDifference && -narrowest < kSmallDifference) {
            const auto clear_of_cell = [&](const std::vector<ExactHole>& holes) {
                return clear_in_64_bits(holes, hole, clearance);
            };
            // The hole's own cell first: a hole that conflicts is most often there, and a test that
            // fails ends at its first conflict. The answer does not depend on the order.
            const std::vector<ExactHole>* own = block_.data() + centre.row * block_columns_ + centre.column;
            if (!clear_of_cell(*own)) return false;
            for (std::int64_t row = centre.row - span; row <= centre.row + span; ++row) {
                const std::vector<ExactHole>* line = block_.data() + row * block_columns_;
                for (std::int64_t column = column0; column <= column1; ++column) {
                    if (row == centre.row && column == centre.column) continue;
                    if (!clear_of_cell(line[column])) return false;
                }
            }
            return true;
        }
        for (std::int64_t row = centre.row - span; row <= centre.row + span; ++row) {
            const std::vector<ExactHole>* line = block_.data() + row * block_columns_;
            for (std::int64_t column = column0; column <= column1; ++column) {
                if (!clear_of(line[column], hole, clearance)) return false;
            }
        }
        return true;
    }
    for (std::int64_t row = centre.row - span; row <= centre.row + span; ++row) {
        for (std::int64_t column = column0; column <= column1; ++column) {
            const std::vector<ExactHole>* holes = holes_at(column, row);
            if (holes != nullptr && !clear_of(*holes, hole, clearance)) return false;
        }
    }
    return true;
}

void ExactHoleGrid::insert(const ExactHole& hole) {
    const CellKey key = cell_of(hole);
    if (in_block(key.column, key.row)) {
        const auto cell = static_cast<std::size_t>(key.row * block_columns_ + key.column);
        if (block_[cell].empty()) {
            // Room for a cell's usual share at once: a dense design files about eight holes a cell,
            // which growing one hole at a time reaches after four allocations.
            constexpr std::size_t kUsualCellHoles = 8;
            block_[cell].reserve(kUsualCellHoles);
            occupied_block_.push_back(cell);
        }
        block_[cell].push_back(hole);
    } else {
        cells_[key].push_back(hole);
    }
    largest_radius_ = std::max(largest_radius_, hole.r);
    smallest_radius_ = count_ == 0 ? hole.r : std::min(smallest_radius_, hole.r);
    ++count_;
}

// Inline: the filing and every lookup take it two or three times a hole.
[[gnu::always_inline]] inline std::int64_t PackedHoleGrid::cells_below(std::int64_t units) const {
    // The quotient in floating point, truncated, is within two of the floor for every value the grid
    // takes (below 2^52 in size); the integer steps then make it exact without a division. Mostly it
    // is the floor already, which one product in 64 bits confirms.
    auto q = static_cast<std::int64_t>(static_cast<double>(units) * inverse_cell_);
    std::int64_t low = 0;
    if (!__builtin_mul_overflow(q, cell_, &low) && low <= units &&
        static_cast<std::uint64_t>(units) - static_cast<std::uint64_t>(low) < static_cast<std::uint64_t>(cell_)) {
        return q;
    }
    return floor_from_near_quotient(q, units, cell_);
}

PackedHoleGrid::PackedHoleGrid(std::span<const ExactHole> holes, std::int64_t cell_units)
    : cell_(std::max<std::int64_t>(cell_units, 1)) {
    if (holes.empty()) return;
    std::int64_t x1 = holes.front().x;
    std::int64_t y1 = holes.front().y;
    x0_ = x1;
    y0_ = y1;
    smallest_radius_ = holes.front().r;
    for (const ExactHole& h : holes) {
        x0_ = std::min(x0_, h.x);
        y0_ = std::min(y0_, h.y);
        x1 = std::max(x1, h.x);
        y1 = std::max(y1, h.y);
        largest_radius_ = std::max(largest_radius_, h.r);
        smallest_radius_ = std::min(smallest_radius_, h.r);
    }
    const i128 limit = std::max<i128>(4 * static_cast<i128>(holes.size()), 1024);
    for (;;) {
        const i128 columns = (static_cast<i128>(x1) - x0_) / cell_ + 1;
        const i128 rows = (static_cast<i128>(y1) - y0_) / cell_ + 1;
        if (columns * rows <= limit) {
            columns_ = static_cast<std::int64_t>(columns);
            rows_ = static_cast<std::int64_t>(rows);
            break;
        }
        cell_ = cell_ > INT64_MAX / 2 ? INT64_MAX : cell_ * 2;
    }
    inverse_cell_ = 1.0 / static_cast<double>(cell_);
    // A centre less than 2^31 from both ends of the box is less than that from every filed centre.
    const auto saturate = [](i128 v) {
        return static_cast<std::int64_t>(std::clamp<i128>(v, INT64_MIN, INT64_MAX));
    };
    near_x_above_ = saturate(static_cast<i128>(x0_) + static_cast<i128>(columns_) * cell_ - kSmallDifference);
    near_x_below_ = saturate(static_cast<i128>(x0_) + kSmallDifference);
    near_y_above_ = saturate(static_cast<i128>(y0_) + static_cast<i128>(rows_) * cell_ - kSmallDifference);
    near_y_below_ = saturate(static_cast<i128>(y0_) + kSmallDifference);
    // Counting sort by cell, each hole's cell found once (by multiplication, not division). Only the
    // places are scattered, into an array an eighth of the holes' size that stays in the cache; the
    // holes are then read into cell order one after another, reads that do not wait on each other,
    // where writing each hole straight to its place would miss the cache for nearly every hole.
    const std::size_t count = holes.size();
    std::vector<std::size_t> cells(count);
    starts_.assign(static_cast<std::size_t>(columns_ * rows_) + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const ExactHole& h = holes[i];
        cells[i] = static_cast<std::size_t>(cells_below(h.y - y0_) * columns_ + cells_below(h.x - x0_));
        ++starts_[cells[i] + 1];
    }
    for (std::size_t i = 1; i < starts_.size(); ++i) starts_[i] += starts_[i - 1];
    order_.resize(count);
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t i = 0; i < count; ++i) order_[next[cells[i]]++] = i;
    holes_.resize(count);
    for (std::size_t k = 0; k < count; ++k) holes_[k] = holes[order_[k]];
}

PackedHoleGrid::Window PackedHoleGrid::window(const ExactHole& hole, std::int64_t clearance) const {
    Window w;
    if (holes_.empty()) return w;
    const std::int64_t reach = std::max<std::int64_t>(hole.r + largest_radius_ + clearance, 0);
    // The cells within reach on either side: ceil(reach / cell).
    const std::int64_t span = reach == 0 ? 0 : cells_below(reach - 1) + 1;
    const std::int64_t column = cells_below(hole.x - x0_);
    const std::int64_t row = cells_below(hole.y - y0_);
    w.c0 = std::max<std::int64_t>(column - span, 0);
    w.c1 = std::min<std::int64_t>(column + span, columns_ - 1);
    w.r0 = std::max<std::int64_t>(row - span, 0);
    w.r1 = std::min<std::int64_t>(row + span, rows_ - 1);
    if (w.c0 > w.c1 || w.r0 > w.r1) return Window{};
    // Most holes lie near the box and are of ordinary size: then every difference and sum is known
    // to be small without measuring the box of the cells in reach.
    const std::int64_t widest = hole.r + largest_radius_ + clearance;
    const std::int64_t narrowest = hole.r + smallest_radius_ + clearance;
    if (hole.x > near_x_above_ && hole.x < near_x_below_ && hole.y > near_y_above_ && hole.y < near_y_below_ &&
        widest < kSmallDifference && -narrowest < kSmallDifference) {
        w.in_64_bits = true;
        return w;
    }
    // Every hole of these cells lies in their box, so the largest difference of centres and the
    // largest sum of radii are known before any hole is read. Neighbours a few cells apart stay far
    // below 2^31; only holes of extreme size or spread need 128 bits.
    const auto farthest = [](std::int64_t at, i128 low, i128 high) { return std::max(at - low, high - at); };
    const i128 reach_x = farthest(hole.x, static_cast<i128>(x0_) + static_cast<i128>(w.c0) * cell_,
                                  static_cast<i128>(x0_) + (static_cast<i128>(w.c1) + 1) * cell_);
    const i128 reach_y = farthest(hole.y, static_cast<i128>(y0_) + static_cast<i128>(w.r0) * cell_,
                                  static_cast<i128>(y0_) + (static_cast<i128>(w.r1) + 1) * cell_);
    const i128 sum_high = static_cast<i128>(hole.r) + largest_radius_ + clearance;
    const i128 sum_low = static_cast<i128>(hole.r) + smallest_radius_ + clearance;
    const i128 small = kSmallDifference;
    w.in_64_bits = reach_x < small && reach_y < small && sum_high < small && -sum_low < small;
    return w;
}

bool PackedHoleGrid::is_clear(const ExactHole& hole, std::int64_t clearance) const {
    return !find_overlap(hole, clearance, [](std::size_t) { return true; });
}

}  // namespace corv
