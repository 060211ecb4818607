#pragma once
// The hashed stone index of a drop context: stones by square cell, each cell's list in insertion
// order, so that neighbour lookups touch only the cells around a point. The context's index holds
// its unselected layout stones ({x, y, id}); a change index, private to one check, holds copies of
// accepted changes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry_indexes.hpp"

namespace corv {

// One indexed stone: its centre (mm) and, for layout stones, its position in the layout. A copy
// of a change keeps the change's own `id` when that is a non-negative integer.
struct IndexedStone {
    double x = 0;
    double y = 0;
    std::optional<std::uint64_t> id;
};

struct DropCellKeyHash {
    std::size_t operator()(const CellKey& key) const noexcept;
};

// Stones inserted one by one go to the hashed cells. A whole layout built at once
// (`build_indexed_stones`) goes to a dense grid over its cells' bounding box instead, when that box
// holds few more cells than stones: one counting sort, no allocation per cell, and a lookup that
// is an array index. Both forms answer neighbour lookups in the same order.
struct DropStoneIndex {
    double cell = 1;  // mm; every index of the drop checks uses the context's pitch
    std::unordered_map<CellKey, std::vector<IndexedStone>, DropCellKeyHash> cells;
    std::size_t size = 0;
    // The dense grid: `columns` x `rows` cells from cell (x0, y0); the stones of cell c are
    // stones[starts[c] .. starts[c + 1]) in insertion order. Empty when the hashed form is used.
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::vector<std::uint32_t> starts;
    std::vector<IndexedStone> stones;
};

// floor(v / cell) as a saturating 64-bit integer (NaN gives 0).
std::int64_t drop_cell_coordinate(double v, double cell);

// Appends a copy of the stone to its cell. The centre must be finite. Not for an index made by
// `build_indexed_stones` with its dense grid.
void insert_indexed_stone(DropStoneIndex& index, const IndexedStone& stone);

// Replaces the index's stones with `stones` (finite centres), in their order.
void build_indexed_stones(DropStoneIndex& index, std::vector<IndexedStone> stones);

// Every stone of the (2k + 1) x (2k + 1) cells around (x, y)'s cell, k = ceil(reach / cell): rows
// (y) outer, columns (x) inner, insertion order within a cell; no distance filter. Replaces `out`.
void gather_indexed_neighbours(const DropStoneIndex& index, double x, double y, double reach,
                               std::vector<IndexedStone>& out);

// The member `key` of a stone or change object when it is a finite JSON number (integers read as
// doubles); nothing otherwise.
std::optional<double> finite_number_member(const nlohmann::json& object, const char* key);

// A record's `id` as the drop orderings read it: a non-negative JSON integer, else none (texts,
// fractions and negative numbers count as no id).
std::optional<std::uint64_t> drop_record_id(const nlohmann::json& record);

}  // namespace corv
