#pragma once
// Storage for per-pixel buffers of megabytes (distance fields, labels, masks): blocks that ask the
// system for transparent huge pages, and allocators whose new elements are left unset or read as
// zero without being written, so that only the pages a computation writes are ever faulted in.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace corv {

// Storage of field values. A new element is left unset (every computation writes each node once, and
// the fields of large sources run to tens of megabytes); large blocks ask the system for huge pages.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// How the allocators of field values build elements: one built without arguments is left unset.
struct UnsetElementConstruction {
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
struct FieldAllocator : UnsetElementConstruction {
    using value_type = T;
    FieldAllocator() = default;
    template <class U>
    FieldAllocator(const FieldAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>().allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <class U>
    bool operator==(const FieldAllocator<U>&) const noexcept {
        return true;
    }
};

// Storage of a field that its caller computes call after call at the same size (the letter field of
// each placement), as FieldAllocator's, except that the block of a field that ends is kept: the next
// field of that size takes it with its pages still mapped, so that it neither faults them in nor has
// the system clear them again. A few blocks of at least 1 MiB are kept, the most recent first, up to
// a bound of bytes (the oldest go first); smaller blocks come and go through the heap's own bins.
void* take_kept_field_block(std::size_t bytes);
void keep_field_block(void* block, std::size_t bytes) noexcept;
// The bytes of the blocks kept now.
std::size_t kept_field_bytes();

template <class T>
struct KeptFieldAllocator : UnsetElementConstruction {
    using value_type = T;
    KeptFieldAllocator() = default;
    template <class U>
    KeptFieldAllocator(const KeptFieldAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(take_kept_field_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { keep_field_block(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const KeptFieldAllocator<U>&) const noexcept {
        return true;
    }
};

// Storage whose new elements read as zero without being written: blocks come from calloc, which
// leaves freshly mapped pages untouched, so only the pages a computation writes are ever faulted in.
// Elements are zero only when the storage is new: size such vectors once, at construction.
void* allocate_zeroed(std::size_t count, std::size_t size);

template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_zeroed(n, sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace corv
