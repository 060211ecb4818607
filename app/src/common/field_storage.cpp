#include "common/field_storage.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace corv {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    // Asking before the pages are first touched cuts their faults by a factor of 512; on a virtual
    // machine the faults of 4 KiB pages can cost more than the whole transform. Only a hint.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* allocate_zeroed(std::size_t count, std::size_t size) {
    void* p = std::calloc(count == 0 ? 1 : count, size);
    if (p == nullptr) throw std::bad_alloc();
    advise_huge_pages(p, count * size);
    return p;
}

}  // namespace corv
