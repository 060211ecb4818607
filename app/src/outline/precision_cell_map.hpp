#pragma once
// The cell index of the 0.0001 mm grid checks: cell (cx, cy) to the stone indices filed there, each
// list in insertion order (a removal shifts the later entries down). Slots of 32 bytes hold the key
// and up to two indices inline, a longer list spilling to a side list, the table at most three
// quarters full: a lattice at the pitch has one stone per cell, so a build is one allocation, not
// one per cell.

#include <cstddef>
#include <cstdint>
#include <span>

#include "outline/inline_cell_map.hpp"

namespace corv {

struct PrecisionCell {
    std::int64_t cx = 0;
    std::int64_t cy = 0;
    friend bool operator==(const PrecisionCell&, const PrecisionCell&) = default;
};

struct PrecisionCellMapTraits {
    using Key = PrecisionCell;
    using Item = std::uint32_t;
    static constexpr std::uint32_t kInline = 2;
    static constexpr std::size_t kAlign = alignof(std::int64_t);
    static constexpr std::size_t kLoadNum = 3;
    static constexpr std::size_t kLoadDen = 4;
    static constexpr std::size_t kFirstCells = 16;
    static std::uint64_t home(const PrecisionCell& c) {
        std::uint64_t h = static_cast<std::uint64_t>(c.cx) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(c.cy) * 0xC2B2AE3D27D4EB4Full;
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
