#pragma once
// Storage for per-pixel buffers of megabytes (distance fields, labels, masks): blocks that ask the
// system for transparent huge pages, and allocators whose new elements are left unset or read as
// zero without being written, so that only the pages a computation writes are ever faulted in.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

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

// How the allocators of storage whose new elements keep the bytes already there (cleared before,
// or written by workers later) build elements: one built without arguments is not touched at all,
// not even given its default value.
struct UntouchedElementConstruction {
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Storage of arrays whose every element is written before it is read, by the team or by readers
// that construct each in its own slot: sizing one leaves the new elements as the heap hands them
// over, so the calling thread does not clear megabytes that are written again straight after.
template <class T>
struct UntouchedAllocator : UntouchedElementConstruction {
    using value_type = T;
    UntouchedAllocator() = default;
    template <class U>
    UntouchedAllocator(const UntouchedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <class U>
    bool operator==(const UntouchedAllocator<U>&) const noexcept {
        return true;
    }
};

// The allocators whose blocks come from one pair of block functions, taking and giving back a block
// of a number of bytes: a count whose bytes would not fit a size is refused as the standard
// allocator refuses it, before any block is asked for, and any two of a kind are equal (a block one
// takes, any other gives back).
template <class T, void* (*Take)(std::size_t), void (*Give)(void*, std::size_t) noexcept>
struct BlockFunctionAllocator : UnsetElementConstruction {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = BlockFunctionAllocator<U, Take, Give>;
    };
    BlockFunctionAllocator() = default;
    template <class U>
    BlockFunctionAllocator(const BlockFunctionAllocator<U, Take, Give>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(Take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { Give(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BlockFunctionAllocator<U, Take, Give>&) const noexcept {
        return true;
    }
};

// The blocks of field values: from the heap, asking for huge pages when large, except that a block
// of kMappedFieldBytes or more (which the C library maps apart anyway, afresh each time) is mapped
// whole huge pages from a huge-page boundary, so that none of its ends is faulted in by small pages.
inline constexpr std::size_t kMappedFieldBytes = std::size_t{32} << 20;
void* allocate_field_block(std::size_t bytes);
void free_field_block(void* block, std::size_t bytes) noexcept;

template <class T>
using FieldAllocator = BlockFunctionAllocator<T, allocate_field_block, free_field_block>;

// Storage written densely from its start (records appended one after another into room reserved at
// once for the most there can be): a block of 2 MiB or more starts on a 2 MiB boundary and
// runs to a whole number of 2 MiB pages, all asking for huge pages, so that every 2 MiB written
// takes one fault instead of 512. Pages past the last one written are never touched. A block that
// ends is kept for the next of its size, as the field blocks are, with its pages left for the system
// to take back under memory pressure. Smaller blocks come from the heap as they would.
void* allocate_huge_paged(std::size_t bytes);
void free_huge_paged(void* block, std::size_t bytes) noexcept;
// The bytes of the huge-paged blocks kept now.
std::size_t kept_huge_paged_bytes();
// The same storage in small pages, for a block of tens of megabytes written once whole: a fresh huge
// page is cleared whole at its first write, and when the system must first compact memory to find
// one (on a virtual machine) a block's first writes have taken several times its small pages'
// faults. Its pages are faulted in only by the first block of a size; later ones of that size
// (in whole 2 MiB) write them again in place. A kept block's pages stay the program's while
// commands come, and are left for the system to take back under memory pressure when the program
// gives its free room back while idle (leave_kept_small_paged_pages_to_system).
void* allocate_small_paged(std::size_t bytes);
void free_small_paged(void* block, std::size_t bytes) noexcept;
// The bytes of the small-paged blocks kept now.
std::size_t kept_small_paged_bytes();
// Leaves the pages of the small-paged blocks kept now to the system to take back under memory
// pressure; a later block that takes one writes them again as its own.
void leave_kept_small_paged_pages_to_system() noexcept;
// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes), however few, for a
// block of the heap that its writer fills whole from its start.
void advise_huge_pages_inside(const void* data, std::size_t bytes) noexcept;

template <class T>
using HugePagedAllocator = BlockFunctionAllocator<T, allocate_huge_paged, free_huge_paged>;

// Storage of a field that its caller computes call after call at the same size (the letter field of
// each placement), as FieldAllocator's, except that the block of a field that ends is kept: the next
// field of that size takes it with its pages still mapped, so that it neither faults them in nor has
// the system clear them again. A few blocks of at least 1 MiB are kept, the most recent first, up to
// a bound of bytes (the oldest go first); smaller blocks come and go through the heap's own bins.
// A block that may be kept starts on a huge page and spans whole huge pages, which the system is
// asked to use: the first field of a size faults a few of them in instead of thousands of small pages.
void* take_kept_field_block(std::size_t bytes);
void keep_field_block(void* block, std::size_t bytes) noexcept;
// The bytes of the blocks kept now.
std::size_t kept_field_bytes();
// Whether a block of `bytes` taken so is kept when it ends (else it goes back to the heap).
bool field_block_is_kept(std::size_t bytes);

// Storage of an upload's buffer, reserved whole when the upload is declared. When the buffer ends,
// wherever the upload's bytes were handed on to, its block is kept for the next upload of the same
// length, whose bodies are then written into pages already mapped instead of pages the system must
// clear first (a heap hands a freed buffer of megabytes back to the system). One block at most is
// kept, taken by the next upload or let go by one of another length; it ends with the process. Its
// pages stay the program's while commands come (the next upload writes them as they are), and are
// left for the system to take back under memory pressure when the program gives its free room back
// while idle (leave_kept_upload_pages_to_system). The caller bounds the lengths it takes blocks
// for. A block is mapped in small pages: the decoding workers fault its pages in side by side the
// first time, where a huge page is cleared by the one worker that touches it first while the
// others wait on it.
void* take_kept_upload_block(std::size_t bytes);
void keep_upload_block(void* block, std::size_t bytes) noexcept;
// The bytes of the upload block kept now (0 or one block's).
std::size_t kept_upload_bytes();
// Leaves the pages of the upload block kept now to the system to take back under memory pressure;
// a later upload that takes the block writes them again as its own.
void leave_kept_upload_pages_to_system() noexcept;

template <class T>
using KeptFieldAllocator = BlockFunctionAllocator<T, take_kept_field_block, keep_field_block>;

// Storage whose new elements read as zero without being written: blocks come from calloc, which
// leaves freshly mapped pages untouched, so only the pages a computation writes are ever faulted in.
// Elements are zero only when the storage is new: size such vectors once, at construction.
void* allocate_zeroed(std::size_t count, std::size_t size);

template <class T>
struct ZeroedAllocator : UntouchedElementConstruction {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_zeroed(n, sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const noexcept {
        return true;
    }
};

// Storage of a plane that reads as zero but for a few runs its writer sets, made call after call at
// the same size (the counter planes of the component labels, mostly zero): new elements read as zero
// without being written. The writer notes each run before it writes it; when the storage ends, the
// runs noted are cleared and the block is kept for the next plane of its size, which then needs
// neither calloc's clearing of a recycled block (megabytes, right after a field of as many) nor
// fresh pages. An allocator without notes (default made) frees its storage as ZeroedAllocator does.
// A copy shares the notes of what it copies: they cover its non-zero elements too, and clearing more
// than was written is harmless. Every write to such storage must be noted, or a kept block comes back
// to the next plane with values in it.
class WrittenRuns {
public:
    // Bytes [first, first + count) of the storage may be non-zero from now on.
    void note(std::size_t first, std::size_t count) {
        const std::lock_guard lock(mutex_);
        runs_.push_back({first, count});
    }
    // Sets every noted byte of the `bytes` of `block` to zero again (runs noted for a larger block of
    // the same notes end at its end).
    void clear(void* block, std::size_t bytes) noexcept;

private:
    struct Run {
        std::size_t first;
        std::size_t count;
    };
    std::mutex mutex_;
    std::vector<Run> runs_;
};

// A block of `bytes` that reads as zero: a kept one of that size, or a new one (in the kept range
// mapped apart, so that only the pages written are ever faulted in; else from calloc).
void* take_cleared_block(std::size_t bytes);
// Keeps a block that reads as zero again (its size within the kept range), or frees it.
void keep_cleared_block(void* block, std::size_t bytes) noexcept;
// The bytes of the cleared blocks kept now.
std::size_t kept_cleared_bytes();

template <class T>
struct RunClearedAllocator : UntouchedElementConstruction {
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    std::shared_ptr<WrittenRuns> runs;

    RunClearedAllocator() = default;
    explicit RunClearedAllocator(std::shared_ptr<WrittenRuns> noted) noexcept : runs(std::move(noted)) {}
    template <class U>
    RunClearedAllocator(const RunClearedAllocator<U>& other) noexcept : runs(other.runs) {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (!runs) return static_cast<T*>(allocate_zeroed(n, sizeof(T)));
        return static_cast<T*>(take_cleared_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!runs) {
            std::free(p);
            return;
        }
        runs->clear(p, n * sizeof(T));
        keep_cleared_block(p, n * sizeof(T));
    }
    // Elements [first, first + count) may be set from now on (call before writing them).
    void note_written(std::size_t first, std::size_t count) const {
        if (runs) runs->note(first * sizeof(T), count * sizeof(T));
    }
    template <class U>
    bool operator==(const RunClearedAllocator<U>& other) const noexcept {
        return runs == other.runs;
    }
};

}  // namespace corv
