#pragma once
// The cell index of the exact stone grid: cell key to the list of stone indices filed under it. An
// open-addressing table whose slots hold the key and up to three indices inline (a longer list
// spills to a side list), keys well mixed over the slots. A caller that probes several cells can
// prefetch their slots first, so that the cache misses overlap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "outline/fixed4.hpp"

namespace corv {

class CellMap {
public:
    // The stone indices filed under `key` (empty when the cell is absent).
    std::span<const std::size_t> find(const Fixed4CellKey& key) const {
        if (slots_.empty()) return {};
        return find_from(key, home(key));
    }
    // The slot where a lookup of `key` starts; prefetching it lets several lookups wait for memory
    // together.
    std::size_t home_slot(const Fixed4CellKey& key) const { return slots_.empty() ? 0 : home(key); }
    void prefetch_slot(std::size_t s) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[s]);
    }
    // find() starting from home_slot(key).
    std::span<const std::size_t> find_from(const Fixed4CellKey& key, std::size_t start) const {
        if (slots_.empty()) return {};
        for (std::size_t s = start;; s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (slot.count == kFree) return {};
            if (slot.key == key) return list(slot);
        }
    }
    bool contains(const Fixed4CellKey& key) const;
    // Appends `index` to the cell's list, creating the cell when absent.
    void append(const Fixed4CellKey& key, std::size_t index);
    // Removes `index` from the cell's list, the last entry taking its place. With `drop_empty` a
    // list that becomes empty takes its cell out of the map; otherwise the empty cell stays.
    // False when the index is not filed there.
    bool remove(const Fixed4CellKey& key, std::size_t index, bool drop_empty);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();
    void reserve(std::size_t cells);

private:
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    static constexpr std::uint32_t kInline = 3;
    struct alignas(64) Slot {
        Fixed4CellKey key;
        std::uint32_t count = kFree;  // kFree marks an unused slot
        std::uint32_t spill = 0;      // the side list holding the entries when count > kInline
        std::array<std::size_t, kInline> items{};
    };

    std::size_t home(const Fixed4CellKey& k) const {
        const u128 ux = static_cast<u128>(k.x);
        const u128 uy = static_cast<u128>(k.y);
        std::uint64_t h = static_cast<std::uint64_t>(ux) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(ux >> 64) * 0x94D049BB133111EBull;
        h += static_cast<std::uint64_t>(uy) * 0xC2B2AE3D27D4EB4Full;
        h ^= static_cast<std::uint64_t>(uy >> 64) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return static_cast<std::size_t>(h) & mask_;
    }
    std::span<const std::size_t> list(const Slot& s) const {
        if (s.count <= kInline) return {s.items.data(), s.count};
        return spills_[s.spill];
    }
    Slot* slot_of(const Fixed4CellKey& key);
    void grow();
    void erase_slot(std::size_t s);

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::vector<std::vector<std::size_t>> spills_;
    std::vector<std::uint32_t> free_spills_;
};

}  // namespace corv
