#pragma once
// A table of stones by square cell for passes that query every stone's neighbourhood: dense while
// the layout's cells are few for its stones, the shared spatial hash otherwise.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "repair/repair_stone_index.hpp"

namespace corv {

// A dense cell table is used while it holds at most this many cells per stone (plus a few
// thousand); a layout spread wider falls back to the sparse hash. Both visit the same cells in the
// same order.
inline constexpr std::size_t kDenseCellsPerStone = 4;
inline constexpr std::size_t kDenseCellsSlack = 4096;

// Stones filed in square cells of edge C, queried in rows of increasing y, each row by increasing
// x, each cell in stone order, exactly as the shared spatial hash visits them.
class StoneCellGrid {
public:
    StoneCellGrid(const std::vector<PlanePoint>& centre, const std::vector<std::uint8_t>& valid, double cell)
        : cell_(cell), hash_(new_point_grid(cell)) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < centre.size(); ++i) {
            if (!valid[i]) continue;
            const CellKey key = key_of(centre[i]);
            if (count++ == 0) {
                low_ = high_ = key;
            } else {
                low_ = {std::min(low_.column, key.column), std::min(low_.row, key.row)};
                high_ = {std::max(high_.column, key.column), std::max(high_.row, key.row)};
            }
        }
        const i128 columns = count == 0 ? 0 : i128(high_.column) - low_.column + 1;
        const i128 rows = count == 0 ? 0 : i128(high_.row) - low_.row + 1;
        dense_ = count == 0 || (columns <= i128(kDenseCellsPerStone * count + kDenseCellsSlack) &&
                                rows <= i128(kDenseCellsPerStone * count + kDenseCellsSlack) &&
                                columns * rows <= i128(kDenseCellsPerStone * count + kDenseCellsSlack));
        if (!dense_) {
            for (std::size_t i = 0; i < centre.size(); ++i) {
                if (valid[i]) spatial_hash_insert(hash_, centre[i].x, centre[i].y, i);
            }
            return;
        }
        columns_ = static_cast<std::int64_t>(columns);
        rows_ = static_cast<std::int64_t>(rows);
        start_.assign(static_cast<std::size_t>(columns_ * rows_) + 1, 0);
        for (std::size_t i = 0; i < centre.size(); ++i) {
            if (valid[i]) ++start_[slot(key_of(centre[i])) + 1];
        }
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        items_.resize(count);
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < centre.size(); ++i) {
            if (valid[i]) items_[fill[slot(key_of(centre[i]))]++] = static_cast<std::uint32_t>(i);
        }
    }

    template <class Visit>
    void for_each_candidate(PlanePoint p, double reach, Visit&& visit) const {
        if (!dense_) {
            for (const std::uint64_t i : spatial_hash_query(hash_, p.x, p.y, reach)) visit(static_cast<std::size_t>(i));
            return;
        }
        if (items_.empty()) return;
        const std::int64_t k = saturating_to_i64(std::ceil(reach / cell_));
        if (k < 0) return;
        const CellKey centre = key_of(p);
        const i128 first_row = std::max<i128>(i128(centre.row) - k, low_.row);
        const i128 last_row = std::min<i128>(i128(centre.row) + k, high_.row);
        const i128 first_column = std::max<i128>(i128(centre.column) - k, low_.column);
        const i128 last_column = std::min<i128>(i128(centre.column) + k, high_.column);
        if (first_column > last_column) return;
        for (i128 row = first_row; row <= last_row; ++row) {
            const auto base = static_cast<std::size_t>((row - low_.row) * columns_);
            const std::uint32_t from = start_[base + static_cast<std::size_t>(first_column - low_.column)];
            const std::uint32_t to = start_[base + static_cast<std::size_t>(last_column - low_.column) + 1];
            for (std::uint32_t at = from; at < to; ++at) visit(static_cast<std::size_t>(items_[at]));
        }
    }

private:
    CellKey key_of(PlanePoint p) const {
        return {saturating_to_i64(std::floor(p.x / cell_)), saturating_to_i64(std::floor(p.y / cell_))};
    }
    std::size_t slot(CellKey key) const {
        return static_cast<std::size_t>((key.row - low_.row) * columns_ + (key.column - low_.column));
    }

    double cell_;
    SpatialHash hash_;
    bool dense_ = true;
    CellKey low_{};
    CellKey high_{};
    std::int64_t columns_ = 0;
    std::int64_t rows_ = 0;
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> items_;
};

}  // namespace corv
