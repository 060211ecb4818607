#pragma once
// The table under the cell indexes: cell key to the list of entries filed under it. Open addressing
// with linear probing from the key's home slot; a slot holds the key and up to `kInline` entries
// inline, a longer list spilling to a side list, so that a lattice with a stone or two per cell is
// filed with one allocation, not one per cell. Deletion shifts later slots of the probe run back,
// so runs stay unbroken without tombstones.
//
// `Traits` gives Key (with ==), Item, kInline, kAlign (the slot's alignment), kLoadNum / kLoadDen
// (the table is kept at most that full), kFirstCells (what the first append reserves) and
// home(key), the key's well-mixed hash before masking.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace corv {

template <class Traits>
class InlineCellMap {
public:
    using Key = typename Traits::Key;
    using Item = typename Traits::Item;

    // The entries filed under `key` (empty when the cell is absent).
    std::span<const Item> find(const Key& key) const {
        if (slots_.empty()) return {};
        return find_from(key, home(key));
    }
    // The slot where a lookup of `key` starts; prefetching it lets several lookups wait for memory
    // together.
    std::size_t home_slot(const Key& key) const { return slots_.empty() ? 0 : home(key); }
    void prefetch_slot(std::size_t s) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[s]);
    }
    // find() starting from home_slot(key). Always inline: a placement test reads up to eighteen
    // cells through it, and whether the compiler inlined it otherwise changed with whatever else
    // shared its batch of sources.
    [[gnu::always_inline]] std::span<const Item> find_from(const Key& key, std::size_t start) const {
        if (slots_.empty()) return {};
        for (std::size_t s = start;; s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (slot.count == kFree) return {};
            if (slot.key == key) return list(slot);
        }
    }
    bool contains(const Key& key) const { return slot_index(key) != kNone; }

    // Appends `index` to the cell's list, creating the cell when absent.
    void append(const Key& key, Item index) {
        Slot* slot = slot_of(key);
        if (slot == nullptr) {
            if (Traits::kLoadDen * (size_ + 1) > Traits::kLoadNum * slots_.size()) {
                reserve(slots_.empty() ? Traits::kFirstCells : slots_.size());
            }
            std::size_t s = home(key);
            while (slots_[s].count != kFree) s = (s + 1) & mask_;
            slot = &slots_[s];
            slot->key = key;
            slot->count = 0;
            ++size_;
        }
        if (slot->count < kInline) {
            slot->items[slot->count++] = index;
            return;
        }
        if (slot->count == kInline) {
            std::uint32_t sp;
            if (!free_spills_.empty()) {
                sp = free_spills_.back();
                free_spills_.pop_back();
            } else {
                sp = static_cast<std::uint32_t>(spills_.size());
                spills_.emplace_back();
            }
            spills_[sp].assign(slot->items.begin(), slot->items.end());
            slot->spill = sp;
        }
        spills_[slot->spill].push_back(index);
        ++slot->count;
    }

    // Files `index` before the first larger entry of the cell's list (a list kept ascending stays so).
    void insert_sorted(const Key& key, Item index) {
        append(key, index);
        Slot* slot = slot_of(key);
        Item* first = slot->count <= kInline ? slot->items.data() : spills_[slot->spill].data();
        Item* last = first + slot->count - 1;
        // Bubble the new last entry down to its place.
        for (Item* at = last; at != first && *(at - 1) > *at; --at) std::swap(*(at - 1), *at);
    }

    // Removes `index` from the cell's list, the last entry taking its place. With `drop_empty` a
    // list that becomes empty takes its cell out of the map; otherwise the empty cell stays.
    // False when the index is not filed there.
    bool remove(const Key& key, Item index, bool drop_empty) {
        return remove_entry(key, index, drop_empty, false);
    }
    // Removes `index` keeping the order of the others; a list that becomes empty takes its cell out.
    bool remove_in_order(const Key& key, Item index) { return remove_entry(key, index, true, true); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        for (Slot& s : slots_) s.count = kFree;
        size_ = 0;
        spills_.clear();
        free_spills_.clear();
    }
    void reserve(std::size_t cells) {
        std::size_t want = 16;
        while (want * Traits::kLoadNum < cells * Traits::kLoadDen) want *= 2;
        if (want <= slots_.size()) return;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(want, Slot{});
        mask_ = want - 1;
        for (const Slot& o : old) {
            if (o.count == kFree) continue;
            std::size_t s = home(o.key);
            while (slots_[s].count != kFree) s = (s + 1) & mask_;
            slots_[s] = o;
        }
    }

private:
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    static constexpr std::uint32_t kInline = Traits::kInline;
    static constexpr std::size_t kNone = ~std::size_t{0};
    struct alignas(Traits::kAlign) Slot {
        Key key{};
        std::uint32_t count = kFree;  // kFree marks an unused slot
        std::uint32_t spill = 0;      // the side list holding the entries when count > kInline
        std::array<Item, kInline> items{};
    };

    std::size_t home(const Key& key) const { return static_cast<std::size_t>(Traits::home(key)) & mask_; }
    std::span<const Item> list(const Slot& s) const {
        if (s.count <= kInline) return {s.items.data(), s.count};
        return spills_[s.spill];
    }
    std::size_t slot_index(const Key& key) const {
        if (slots_.empty()) return kNone;
        for (std::size_t s = home(key);; s = (s + 1) & mask_) {
            if (slots_[s].count == kFree) return kNone;
            if (slots_[s].key == key) return s;
        }
    }
    Slot* slot_of(const Key& key) {
        const std::size_t s = slot_index(key);
        return s == kNone ? nullptr : &slots_[s];
    }

    bool remove_entry(const Key& key, Item index, bool drop_empty, bool keep_order) {
        Slot* slot = slot_of(key);
        if (slot == nullptr) return false;
        if (slot->count <= kInline) {
            std::uint32_t at = 0;
            while (at < slot->count && slot->items[at] != index) ++at;
            if (at == slot->count) return false;
            if (keep_order) {
                std::copy(slot->items.begin() + at + 1, slot->items.begin() + slot->count, slot->items.begin() + at);
            } else {
                slot->items[at] = slot->items[slot->count - 1];
            }
            --slot->count;
        } else {
            std::vector<Item>& list = spills_[slot->spill];
            const auto at = std::find(list.begin(), list.end(), index);
            if (at == list.end()) return false;
            if (keep_order) {
                list.erase(at);
            } else {
                *at = list.back();
                list.pop_back();
            }
            --slot->count;
            if (slot->count == kInline) {
                std::copy(list.begin(), list.end(), slot->items.begin());
                list.clear();
                free_spills_.push_back(slot->spill);
                slot->spill = 0;
            }
        }
        if (drop_empty && slot->count == 0) erase_slot(static_cast<std::size_t>(slot - slots_.data()));
        return true;
    }

    void erase_slot(std::size_t s) {
        slots_[s].count = kFree;
        --size_;
        std::size_t hole = s;
        for (std::size_t j = (s + 1) & mask_; slots_[j].count != kFree; j = (j + 1) & mask_) {
            const std::size_t h = home(slots_[j].key);
            // Move j into the hole when its home does not lie cyclically in (hole, j].
            const bool home_between = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
            if (!home_between) {
                slots_[hole] = slots_[j];
                slots_[j].count = kFree;
                hole = j;
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::vector<std::vector<Item>> spills_;
    std::vector<std::uint32_t> free_spills_;
};

}  // namespace corv
