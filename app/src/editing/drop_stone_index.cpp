/*
 * Sorts stones into square cells and collects the stones in the cells around a point, in an order
 * that does not depend on how they are stored. A batch build picks a dense row-major grid or a
 * hash map by how widely the stones are spread, and the lookup tells the two apart by a column
 * count above zero. Insertion and lookup derive cells with the same function and cell size, so
 * that size must not change while stones are held. Two small JSON readers stand apart at the end.
 */
#include "editing/drop_stone_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/geometry_indexes.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"

namespace corv {

std::size_t DropCellKeyHash::operator()(const CellKey& key) const noexcept {
    // Unsigned arithmetic makes negative coordinates and overflowing products wrap in a defined
    // way.
    std::uint64_t h = static_cast<std::uint64_t>(key.column) * 0x9E3779B97F4A7C15ULL;
    // Mixing the column's hash into the row's term makes (1, 2) and (2, 1) hash differently.
    h ^= static_cast<std::uint64_t>(key.row) * 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

namespace {

// Cell offsets wrap like the index's own keys would never reach: stop at the range's ends instead.
std::int64_t offset_cell(std::int64_t c, std::int64_t d) {
    std::int64_t out = 0;
    // A sum can only overflow in the direction of d, so the sign of d picks the end to stop at.
    if (__builtin_add_overflow(c, d, &out)) {
        return d < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

}  // namespace

// Rounding down rather than towards zero keeps cells equally wide across the origin: with cell 1,
// -0.5 falls in cell -1 and 0.5 in cell 0.
std::int64_t drop_cell_coordinate(double v, double cell) { return saturating_to_i64(std::floor(v / cell)); }

void insert_indexed_stone(DropStoneIndex& index, const IndexedStone& stone) {
    const CellKey key{drop_cell_coordinate(stone.x, index.cell), drop_cell_coordinate(stone.y, index.cell)};
    index.cells[key].push_back(stone);
    // Counted apart from the map, whose own size is the number of occupied cells.
    ++index.size;
}

void build_indexed_stones(DropStoneIndex& index, std::vector<IndexedStone> stones) {
    index.cells.clear();
    index.starts.clear();
    index.stones.clear();
    // Zero columns marks the hashed form for the lookup, so an empty or sparse build must leave it
    // at zero.
    index.columns = index.rows = 0;
    index.size = stones.size();
    if (stones.empty()) return;
    const auto key_of = [&](const IndexedStone& stone) {
        return CellKey{drop_cell_coordinate(stone.x, index.cell), drop_cell_coordinate(stone.y, index.cell)};
    };
    // Inverted extremes let the first stone set both corners of the box.
    CellKey low{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
    CellKey high{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
    for (const IndexedStone& stone : stones) {
        const CellKey key = key_of(stone);
        low = {std::min(low.column, key.column), std::min(low.row, key.row)};
        high = {std::max(high.column, key.column), std::max(high.row, key.row)};
    }
    // The box's width and height in cells, in floating point so that no subtraction overflows.
    const double width = static_cast<double>(high.column) - static_cast<double>(low.column) + 1.0;
    const double height = static_cast<double>(high.row) - static_cast<double>(low.row) + 1.0;
    // The dense form may spend up to four cells per stone plus 4096. With 100 stones the limit is
    // 4496, so a 67 x 67 box (4489 cells) is dense and a 68 x 68 box (4624) is hashed. The count
    // must also fit the 32-bit entries of starts and place.
    if (width * height > 4.0 * static_cast<double>(stones.size()) + 4096.0 ||
        stones.size() >= std::numeric_limits<std::uint32_t>::max()) {
        index.cells.reserve(stones.size());
        for (const IndexedStone& stone : stones) index.cells[key_of(stone)].push_back(stone);
        return;
    }
    index.x0 = low.column;
    index.y0 = low.row;
    index.columns = static_cast<std::int64_t>(width);
    index.rows = static_cast<std::int64_t>(height);
    const auto slot = [&](const IndexedStone& stone) {
        const CellKey key = key_of(stone);
        // Row-major position: with x0 = -2, y0 = 3 and 5 columns, cell (1, 4) gets (4 - 3) * 5 + 3
        // = 8.
        return static_cast<std::size_t>((key.row - index.y0) * index.columns + (key.column - index.x0));
    };
    // Counting sort: each cell's end first, then places given from the last stone backwards, which
    // leaves every entry at its cell's start and keeps each cell in insertion order.
    const auto cells = static_cast<std::size_t>(index.columns * index.rows);
    // The extra last entry lets the final cell find its end at starts[c + 1] like the others.
    index.starts.assign(cells + 1, 0);
    for (const IndexedStone& stone : stones) ++index.starts[slot(stone)];
    // Counts 2, 0, 3 become the ends 2, 2, 5; the backward pass below then lowers them to the
    // starts 0, 2, 2.
    for (std::size_t c = 1; c < cells; ++c) index.starts[c] += index.starts[c - 1];
    index.starts[cells] = static_cast<std::uint32_t>(stones.size());
    // The stones are permuted in place: a fresh array of them would cost more in first-touch page
    // faults than the sort itself.
    std::vector<std::uint32_t> place(stones.size());
    for (std::size_t i = stones.size(); i-- > 0;) place[i] = --index.starts[slot(stones[i])];
    for (std::size_t i = 0; i < stones.size(); ++i) {
        // Each swap puts one stone in its final place, so the total work is linear. With place =
        // {2, 0, 1}, the first swap gives {1, 0, 2} and the second {0, 1, 2}. Both arrays must be
        // swapped together to stay in step.
        while (place[i] != i) {
            const std::uint32_t to = place[i];
            std::swap(stones[i], stones[to]);
            std::swap(place[i], place[to]);
        }
    }
    index.stones = std::move(stones);
}

void gather_indexed_neighbours(const DropStoneIndex& index, double x, double y, double reach,
                               std::vector<IndexedStone>& out) {
    out.clear();
    const std::int64_t k = saturating_to_i64(std::ceil(reach / index.cell));
    const std::int64_t cx = drop_cell_coordinate(x, index.cell);
    const std::int64_t cy = drop_cell_coordinate(y, index.cell);
    if (index.columns > 0) {
        // Clamping the window to the box keeps row and column indexes valid; a window wholly
        // outside leaves an empty range.
        const std::int64_t row_low = std::max(offset_cell(cy, -k), index.y0);
        const std::int64_t row_high = std::min(offset_cell(cy, k), index.y0 + index.rows - 1);
        const std::int64_t column_low = std::max(offset_cell(cx, -k), index.x0);
        const std::int64_t column_high = std::min(offset_cell(cx, k), index.x0 + index.columns - 1);
        for (std::int64_t row = row_low; row <= row_high; ++row) {
            const auto first = static_cast<std::size_t>((row - index.y0) * index.columns + (column_low - index.x0));
            const auto last = first + static_cast<std::size_t>(std::max<std::int64_t>(column_high - column_low + 1, 0));
            // A window beside the box has no columns in common with it, and its first slot may lie
            // past the grid, so this test must come before starts is read.
            if (last <= first) continue;
            // Cells next to each other in a row are also adjacent in the stone array, so one copy
            // takes the row's whole span.
            out.insert(out.end(), index.stones.begin() + index.starts[first], index.stones.begin() + index.starts[last]);
        }
        return;
    }
    if (index.cells.empty()) return;
    // A window wider than the index has cells visits the occupied cells that fall inside it, in the
    // same row-then-column order.
    const auto side = static_cast<double>(k) * 2.0 + 1.0;
    // With k = 2 the window has 25 cells: six occupied cells (limit 24) are scanned, while seven
    // (limit 28) are looked up one by one. This also bounds the loops below when the reach is
    // huge.
    if (side * side > static_cast<double>(index.cells.size()) * 4.0) {
        std::vector<const std::pair<const CellKey, std::vector<IndexedStone>>*> inside;
        const std::int64_t x0 = offset_cell(cx, -k), x1 = offset_cell(cx, k);
        const std::int64_t y0 = offset_cell(cy, -k), y1 = offset_cell(cy, k);
        for (const auto& entry : index.cells) {
            const CellKey& key = entry.first;
            if (key.column >= x0 && key.column <= x1 && key.row >= y0 && key.row <= y1) inside.push_back(&entry);
        }
        // The hash map iterates in no specified order, so sorting is what makes the result match
        // the other paths.
        std::sort(inside.begin(), inside.end(), [](const auto* a, const auto* b) {
            return a->first.row != b->first.row ? a->first.row < b->first.row : a->first.column < b->first.column;
        });
        for (const auto* entry : inside) out.insert(out.end(), entry->second.begin(), entry->second.end());
        return;
    }
    for (std::int64_t j = -k; j <= k; ++j) {
        for (std::int64_t i = -k; i <= k; ++i) {
            const auto it = index.cells.find(CellKey{offset_cell(cx, i), offset_cell(cy, j)});
            if (it != index.cells.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        }
    }
}

std::optional<double> finite_number_member(const nlohmann::json& object, const char* key) {
    const nlohmann::json* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    // A JSON value built in memory can hold NaN or infinity and still count as a number.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::uint64_t> drop_record_id(const nlohmann::json& record) {
    return unsigned_value(member(record, "id"));
}

}  // namespace corv
