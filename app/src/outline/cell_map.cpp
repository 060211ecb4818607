/*
 * Finds a cell's stone list by linear probing over a power-of-two slot array. A count of kFree
 * marks an unused slot, while 0 is a cell that is present but empty. A count up to kInline means
 * the indices sit in the slot, a higher one that they sit in the spill list it names; append and
 * remove move them across that border. Growing and erasing relocate slots, so a slot pointer must
 * not be kept across either.
 */
#include "outline/cell_map.hpp"

#include <algorithm>
#include <utility>

namespace corv {

bool CellMap::contains(const Fixed4CellKey& key) const {
    if (slots_.empty()) return false;
    for (std::size_t s = home(key);; s = (s + 1) & mask_) {
        // The count is tested before the key, because a freed slot may still hold its old key. At
        // least half the slots are free, so the probe ends.
        if (slots_[s].count == kFree) return false;
        if (slots_[s].key == key) return true;
    }
}

CellMap::Slot* CellMap::slot_of(const Fixed4CellKey& key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t s = home(key);; s = (s + 1) & mask_) {
        if (slots_[s].count == kFree) return nullptr;
        if (slots_[s].key == key) return &slots_[s];
    }
}

// Takes the smallest power of two from 16 that holds twice the cells: 20 cells need 40, so 64
// slots. It never shrinks the table.
void CellMap::reserve(std::size_t cells) {
    std::size_t want = 16;
    while (want < 2 * cells) want *= 2;
    if (want <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(want, Slot{});
    mask_ = want - 1;
    for (Slot& o : old) {
        if (o.count == kFree) continue;
        std::size_t s = home(o.key);
        while (slots_[s].count != kFree) s = (s + 1) & mask_;
        // Spill numbers stay valid because the side lists aren't touched.
        slots_[s] = o;
    }
}

// Asking for as many cells as there are slots doubles the table; an empty one starts with 16.
void CellMap::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void CellMap::append(const Fixed4CellKey& key, std::size_t index) {
    Slot* slot = slot_of(key);
    if (slot == nullptr) {
        // With 16 slots the ninth key gives 18 > 16 and grows the table. This must precede the
        // probe, since growth changes home positions.
        if (2 * (size_ + 1) > slots_.size()) grow();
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
    // The fourth index moves the three inline ones to a list first, so a cell's indices are never
    // split between both places.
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

bool CellMap::remove(const Fixed4CellKey& key, std::size_t index, bool drop_empty) {
    Slot* slot = slot_of(key);
    if (slot == nullptr) return false;
    if (slot->count <= kInline) {
        std::size_t at = 0;
        while (at < slot->count && slot->items[at] != index) ++at;
        if (at == slot->count) return false;
        // The last index fills the gap, so order within a cell isn't kept.
        slot->items[at] = slot->items[slot->count - 1];
        --slot->count;
    } else {
        std::vector<std::size_t>& list = spills_[slot->spill];
        std::size_t at = 0;
        while (at < list.size() && list[at] != index) ++at;
        if (at == list.size()) return false;
        list[at] = list.back();
        list.pop_back();
        --slot->count;
        // Back at three, the indices return inline and the list becomes reusable, which keeps the
        // count telling where they are.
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

void CellMap::erase_slot(std::size_t s) {
    // Backward-shift deletion keeps every probe run unbroken without tombstones.
    slots_[s].count = kFree;
    --size_;
    std::size_t hole = s;
    // With slots 5, 6 and 7 holding homes 5, 5 and 7, erasing 5 moves 6 into it; 7 stays, being at
    // its home.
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

void CellMap::clear() {
    // The slot array keeps its size for refilling.
    for (Slot& s : slots_) s.count = kFree;
    size_ = 0;
    spills_.clear();
    free_spills_.clear();
}

}  // namespace corv
