#pragma once
// The whole pages inside a block of memory, for the hints that the system takes a page at a time
// (huge pages, lazy freeing, populating ahead): a hint over a partial page would reach the bytes
// of a neighbouring block.

#include <cstddef>
#include <cstdint>

namespace corv {

// [first, last) of the whole pages of `page` bytes (a power of two) inside [data, data + bytes);
// empty (first >= last) when there is none.
struct WholePages {
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    bool empty() const noexcept { return last <= first; }
    std::size_t bytes() const noexcept { return empty() ? 0 : static_cast<std::size_t>(last - first); }
};

inline WholePages whole_pages_inside(const void* data, std::size_t bytes, std::uintptr_t page) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    return {(begin + page - 1) & ~(page - 1), (begin + bytes) & ~(page - 1)};
}

}  // namespace corv
