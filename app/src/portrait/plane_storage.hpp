#pragma once
// Storage of the portrait planes. One generation makes and drops dozens of 1.6 MB float planes and
// 0.4 MB byte planes, stage after stage. From the general heap each new plane arrives as pages that
// the system maps and clears again, because the heap hands its freed top back between stages.
// While a PlaneReuse is open on a thread, the large blocks that the thread's planes let go of are
// kept and handed out again to its next plane of the same size; closing it frees what it kept. A
// plane may outlive the scope or move to another thread: its block is ordinary heap memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

namespace corv {

// A block of the given size, one kept by the thread's open scope when it holds one of that size.
void* take_plane_block(std::size_t bytes);
// Gives a block back: kept by the thread's open scope when it is large, freed otherwise.
void give_plane_block(void* block, std::size_t bytes) noexcept;

// Reuse of plane blocks on this thread until it closes (scopes nest; the innermost keeps).
class PlaneReuse {
public:
    PlaneReuse() noexcept;
    ~PlaneReuse();
    PlaneReuse(const PlaneReuse&) = delete;
    PlaneReuse& operator=(const PlaneReuse&) = delete;

private:
    friend void* take_plane_block(std::size_t bytes);
    friend void give_plane_block(void* block, std::size_t bytes) noexcept;

    struct Kept {
        void* block;
        std::size_t bytes;
    };
    // More planes than this are never alive together in one generation; beyond it blocks are freed.
    static constexpr std::size_t kMaxKept = 64;
    std::array<Kept, kMaxKept> kept_{};
    std::size_t count_ = 0;
    PlaneReuse* outer_ = nullptr;
};

template <class T>
struct PlaneAllocator {
    using value_type = T;
    PlaneAllocator() = default;
    template <class U>
    PlaneAllocator(const PlaneAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(take_plane_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { give_plane_block(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PlaneAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace corv
