/*
 * Maps a pair of cell coordinates to a list of indices, using an open-addressed hash table with
 * linear probing. Short lists sit inside the slot; once a list exceeds kInline entries it moves to
 * a shared pool of spill vectors, and it moves back when it shrinks. The table keeps some slots
 * free, because every probe loop relies on meeting one to stop. Spans and slot pointers refer to
 * this storage, so a later change to the map can invalidate them.
 */
#include "outline/precision_cell_map.hpp"

#include <algorithm>
#include <utility>

namespace corv {

std::span<const std::uint32_t> PrecisionCellMap::find(std::int64_t cx, std::int64_t cy) const {
    if (slots_.empty()) return {};
    // The mask wraps the probe at the end of the table, which works because the slot count is a
    // power of two.
    for (std::size_t s = home(cx, cy);; s = (s + 1) & mask_) {
        const Slot& slot = slots_[s];
        if (slot.count == kFree) return {};
        if (slot.cx == cx && slot.cy == cy) {
            if (slot.count <= kInline) return {slot.items, slot.count};
            return spills_[slot.spill];
        }
    }
}

PrecisionCellMap::Slot* PrecisionCellMap::slot_of(std::int64_t cx, std::int64_t cy) {
    if (slots_.empty()) return nullptr;
    for (std::size_t s = home(cx, cy);; s = (s + 1) & mask_) {
        if (slots_[s].count == kFree) return nullptr;
        if (slots_[s].cx == cx && slots_[s].cy == cy) return &slots_[s];
    }
}

void PrecisionCellMap::reserve(std::size_t cells) {
    // At most three quarters full, so that probe runs stay short.
    std::size_t want = 16;
    while (want * 3 < cells * 4) want *= 2;
    if (want <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(want, Slot{});
    mask_ = want - 1;
    for (const Slot& o : old) {
        if (o.count == kFree) continue;
        // Homes depend on the mask, so each used slot is placed anew. Spill lists stay put, since
        // the slot carries only their number.
        std::size_t s = home(o.cx, o.cy);
        while (slots_[s].count != kFree) s = (s + 1) & mask_;
        slots_[s] = o;
    }
}

void PrecisionCellMap::append(std::int64_t cx, std::int64_t cy, std::uint32_t index) {
    Slot* slot = slot_of(cx, cy);
    if (slot == nullptr) {
        // Asking for as many cells as there are slots always doubles the table. With 16 slots the
        // thirteenth cell triggers it (52 > 48). This must happen before the free slot is sought,
        // as growing moves every slot.
        if (4 * (size_ + 1) > 3 * slots_.size()) reserve(slots_.empty() ? 16 : slots_.size());
        std::size_t s = home(cx, cy);
        while (slots_[s].count != kFree) s = (s + 1) & mask_;
        slot = &slots_[s];
        slot->cx = cx;
        slot->cy = cy;
        slot->count = 0;
        ++size_;
    }
    if (slot->count < kInline) {
        slot->items[slot->count++] = index;
        return;
    }
    // A full inline list is copied to a spill vector first, and the new index is then added behind
    // it, so order is preserved. Vectors released by remove are reused before the pool grows.
    if (slot->count == kInline) {
        std::uint32_t sp;
        if (!free_spills_.empty()) {
            sp = free_spills_.back();
            free_spills_.pop_back();
        } else {
            sp = static_cast<std::uint32_t>(spills_.size());
            spills_.emplace_back();
        }
        spills_[sp].assign(slot->items, slot->items + kInline);
        slot->spill = sp;
    }
    spills_[slot->spill].push_back(index);
    ++slot->count;
}

void PrecisionCellMap::insert_sorted(std::int64_t cx, std::int64_t cy, std::uint32_t index) {
    append(cx, cy, index);
    // The slot is looked up again because append may have created it or rebuilt the table. The
    // list must already be ascending, as only the new entry is moved.
    Slot* slot = slot_of(cx, cy);
    std::uint32_t* first = slot->count <= kInline ? slot->items : spills_[slot->spill].data();
    std::uint32_t* last = first + slot->count - 1;
    // Bubble the new last entry down to its place.
    for (std::uint32_t* at = last; at != first && *(at - 1) > *at; --at) std::swap(*(at - 1), *at);
}

void PrecisionCellMap::remove(std::int64_t cx, std::int64_t cy, std::uint32_t index) {
    Slot* slot = slot_of(cx, cy);
    if (slot == nullptr) return;
    if (slot->count <= kInline) {
        std::uint32_t at = 0;
        while (at < slot->count && slot->items[at] != index) ++at;
        if (at == slot->count) return;
        std::copy(slot->items + at + 1, slot->items + slot->count, slot->items + at);
        --slot->count;
    } else {
        std::vector<std::uint32_t>& list = spills_[slot->spill];
        const auto at = std::find(list.begin(), list.end(), index);
        if (at == list.end()) return;
        list.erase(at);
        --slot->count;
        // Returning to inline storage at exactly kInline entries is required, since find chooses
        // the storage from the count alone.
        if (slot->count == kInline) {
            std::copy(list.begin(), list.end(), slot->items);
            list.clear();
            free_spills_.push_back(slot->spill);
            slot->spill = 0;
        }
    }
    if (slot->count == 0) erase_slot(static_cast<std::size_t>(slot - slots_.data()));
}

void PrecisionCellMap::erase_slot(std::size_t s) {
    // Backward-shift deletion keeps every probe run unbroken without tombstones.
    slots_[s].count = kFree;
    --size_;
    std::size_t hole = s;
    for (std::size_t j = (s + 1) & mask_; slots_[j].count != kFree; j = (j + 1) & mask_) {
        const std::size_t h = home(slots_[j].cx, slots_[j].cy);
        // Tells whether the entry's home lies after the hole, up to j, allowing for wrap-around;
        // such an entry stays reachable and is left alone. With the hole at 3 and an entry at 5,
        // home 4 stays, but home 2 moves into the hole, since its probe would stop there.
        const bool home_between = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (!home_between) {
            slots_[hole] = slots_[j];
            slots_[j].count = kFree;
            hole = j;
        }
    }
}

}  // namespace corv
