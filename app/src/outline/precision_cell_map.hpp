#pragma once
// The cell index of the 0.0001 mm grid checks: cell (cx, cy) to the stone indices filed there, each
// list in insertion order (a removal shifts the later entries down). An open-addressing table of
// 32-byte slots holding the key and up to two indices inline, a longer list spilling to a side
// list: a lattice at the pitch has one stone per cell, so a build is one allocation, not one per
// cell.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corv {

class PrecisionCellMap {
public:
    // The indices filed under (cx, cy); empty when the cell is absent.
    std::span<const std::uint32_t> find(std::int64_t cx, std::int64_t cy) const;
    void append(std::int64_t cx, std::int64_t cy, std::uint32_t index);
    // Files `index` before the first larger index of the cell's list (a list kept ascending stays so).
    void insert_sorted(std::int64_t cx, std::int64_t cy, std::uint32_t index);
    // Removes `index` keeping the order of the others; a list that becomes empty takes its cell out.
    void remove(std::int64_t cx, std::int64_t cy, std::uint32_t index);
    void reserve(std::size_t cells);
    std::size_t size() const { return size_; }

private:
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    static constexpr std::uint32_t kInline = 2;
    struct Slot {
        std::int64_t cx = 0;
        std::int64_t cy = 0;
        std::uint32_t count = kFree;  // kFree marks an unused slot
        std::uint32_t items[kInline] = {0, 0};
        std::uint32_t spill = 0;  // the side list holding the entries when count > kInline
    };

    std::size_t home(std::int64_t cx, std::int64_t cy) const {
        std::uint64_t h = static_cast<std::uint64_t>(cx) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(cy) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return static_cast<std::size_t>(h) & mask_;
    }
    Slot* slot_of(std::int64_t cx, std::int64_t cy);
    void erase_slot(std::size_t s);

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::vector<std::vector<std::uint32_t>> spills_;
    std::vector<std::uint32_t> free_spills_;
};

}  // namespace corv
