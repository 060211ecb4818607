#pragma once
// The cell index of the exact stone grid: cell key to the list of stone indices filed under it.
// Slots hold the key and up to three indices inline (a longer list spills to a side list), one
// cache line each, keys well mixed over the slots and the table at most half full. A caller that
// probes several cells can prefetch their slots first, so that the cache misses overlap.

#include <cstddef>
#include <cstdint>

#include "outline/fixed4.hpp"
#include "outline/inline_cell_map.hpp"

namespace corv {

struct ExactCellMapTraits {
    using Key = Fixed4CellKey;
    using Item = std::size_t;
    static constexpr std::uint32_t kInline = 3;
    static constexpr std::size_t kAlign = 64;
    static constexpr std::size_t kLoadNum = 1;
    static constexpr std::size_t kLoadDen = 2;
    static constexpr std::size_t kFirstCells = 8;
    static std::uint64_t home(const Fixed4CellKey& k) {
        const u128 ux = static_cast<u128>(k.x);
        const u128 uy = static_cast<u128>(k.y);
        std::uint64_t h = static_cast<std::uint64_t>(ux) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(ux >> 64) * 0x94D049BB133111EBull;
        h += static_cast<std::uint64_t>(uy) * 0xC2B2AE3D27D4EB4Full;
        h ^= static_cast<std::uint64_t>(uy >> 64) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return h;
    }
};

using CellMap = InlineCellMap<ExactCellMapTraits>;

}  // namespace corv
