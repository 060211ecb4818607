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

namespace corv {

// One indexed stone: its centre (mm) and, for layout stones, its position in the layout. A copy
// of a change keeps the change's own `id` when that is a non-negative integer.
struct IndexedStone {
    double x = 0;
    double y = 0;
    std::optional<std::uint64_t> id;
};

struct DropCellKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const DropCellKey&) const = default;
};

struct DropCellKeyHash {
    std::size_t operator()(const DropCellKey& key) const noexcept;
};

struct DropStoneIndex {
    double cell = 1;  // mm; every index of the drop checks uses the context's pitch
    std::unordered_map<DropCellKey, std::vector<IndexedStone>, DropCellKeyHash> cells;
    std::size_t size = 0;
};

// floor(v / cell) as a saturating 64-bit integer (NaN gives 0).
std::int64_t drop_cell_coordinate(double v, double cell);

// Appends a copy of the stone to its cell. The centre must be finite.
void insert_indexed_stone(DropStoneIndex& index, const IndexedStone& stone);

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
