#pragma once
// A sweep over a task's allocations (allocation_failure_points.hpp) needs the program's operator new
// to count them, so this header replaces it: include it from ONE source file of a test program (a
// second one does not link); the program's other files that sweep include
// allocation_failure_points.hpp.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "common/allocation_failure_points.hpp"

// Every allocation of the test program goes through here, the aligned ones too. The blocks come
// from malloc's heap, and the deletes below give them back there.
void* operator new(std::size_t size) {
    return corv::test::allocation_failure_sweep::allocate_or_ask_the_handler(
        [&] { return std::malloc(size == 0 ? 1 : size); });
}

void* operator new(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc takes only sizes that are multiples of the alignment.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
    return corv::test::allocation_failure_sweep::allocate_or_ask_the_handler(
        [&] { return std::aligned_alloc(align, rounded); });
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

// The nothrow forms as the standard library writes them, through the counted ones above (a stable
// sort takes its buffer so). Left out, a sanitizer build gives them from its own heap, and the
// deletes above hand those blocks to malloc's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
