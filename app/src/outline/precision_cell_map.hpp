#pragma once
// The cell index of the 0.0001 mm grid checks: cell (cx, cy) to the stone indices filed there, each
// list in insertion order (a removal shifts the later entries down). Slots of 32 bytes hold the key
// and up to two indices inline, a longer list spilling to a side list, the table at most three
// quarters full: a lattice at the pitch has one stone per cell, so a build is one allocation, not
// one per cell.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/geometry_indexes.hpp"
#include "outline/inline_cell_map.hpp"

namespace corv {

// A cell of the grid checks: (floor(x / cell), floor(y / cell)) of the positions filed there.
using PrecisionCellKey = CellKey;
// The hash of the grid checks' node maps (the layout diagnostics' cells too).
struct PrecisionCellKeyHash {
    std::size_t operator()(const PrecisionCellKey& k) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(k.column) * 0x9E3779B97F4A7C15ULL;
        h ^= static_cast<std::uint64_t>(k.row) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

struct PrecisionCellMapTraits {
    using Key = PrecisionCellKey;
    using Item = std::uint32_t;
    static constexpr std::uint32_t kInline = 2;
    static constexpr std::size_t kAlign = alignof(std::int64_t);
    static constexpr std::size_t kLoadNum = 3;
    static constexpr std::size_t kLoadDen = 4;
    static constexpr std::size_t kFirstCells = 16;
    static std::uint64_t home(const PrecisionCellKey& c) {
        std::uint64_t h = static_cast<std::uint64_t>(c.column) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(c.row) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return h;
    }
};

class PrecisionCellMap {
public:
    // The indices filed under (cx, cy); empty when the cell is absent.
    std::span<const std::uint32_t> find(std::int64_t cx, std::int64_t cy) const { return map_.find({cx, cy}); }
    void append(std::int64_t cx, std::int64_t cy, std::uint32_t index) { map_.append({cx, cy}, index); }
    // Files `index` before the first larger index of the cell's list (a list kept ascending stays so).
    void insert_sorted(std::int64_t cx, std::int64_t cy, std::uint32_t index) { map_.insert_sorted({cx, cy}, index); }
    // Removes `index` keeping the order of the others; a list that becomes empty takes its cell out.
    void remove(std::int64_t cx, std::int64_t cy, std::uint32_t index) { map_.remove_in_order({cx, cy}, index); }
    void reserve(std::size_t cells) { map_.reserve(cells); }
    std::size_t size() const { return map_.size(); }

private:
    InlineCellMap<PrecisionCellMapTraits> map_;
};

}  // namespace corv
