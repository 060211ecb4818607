#pragma once
// Room in the calling thread's heap for a stage about to make many small allocations.

#include <cstddef>
#include <cstdint>

namespace corv {

// Makes the calling thread's heap hold about `bytes` more before the stage's own allocations come.
// The allocator gives each worker thread a heap of its own and grows it page by page as small
// allocations need, each step changing the process's memory map under the lock that the other
// threads' map changes and page faults wait for: a worker building thousands of records in a fresh
// heap takes that lock once a page while its team does the same. Grown here once, in one step when
// the heap gives the whole room as one block (else in steps of 64 KiB), the records are carved from
// room already mapped. Nothing is kept: the blocks are freed again (in reverse order, so that each
// one joins the free top of the heap), and a thread that has asked for as much room before returns
// at once. Values and results never depend on it.
void reserve_thread_heap(std::size_t bytes);

// Asks the cache for the lines of the `bytes` from `from` on, for writing: lines another core wrote
// last, or that no cache holds, come in side by side while the caller does other work, instead of
// one at a time as its writes stall on them. A hint only: nothing is read or written, and an
// address no mapping holds is never touched; values and results never depend on it.
inline void ask_lines_for_writing(const void* from, std::size_t bytes) noexcept {
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(from);
    for (std::uintptr_t at = begin; at < begin + bytes; at += 64) {
#if defined(__x86_64__)
        // The baseline instruction set has no write hint the compiler would emit; processors that
        // lack this one run it as a no-op.
        asm volatile("prefetchw (%0)" : : "r"(at));
#else
        __builtin_prefetch(reinterpret_cast<const void*>(at), 1, 3);
#endif
    }
}

// Asks for the `bytes` of memory that begin `kHeapRoomAhead` bytes past `block` (one the calling
// thread has just allocated) for writing. The allocator carves a thread's small blocks one after
// another out of its heap's free room, and every allocation takes and gives back the heap's lock,
// an instruction that waits for each write before it to reach the cache. A stage building thousands
// of records of small blocks in room no cache holds then waits, block after block, for the line its
// last writes missed (the header of the room left, just past the block), one line at a time. Asked
// for a few blocks ahead as each is made, the lines arrive side by side while the records are built.
// Where the block came from elsewhere, the lines asked for are merely not used.
inline constexpr std::size_t kHeapRoomAhead = 512;
inline void ask_heap_room_after(const void* block, std::size_t bytes) noexcept {
    // Counted as an address, not as a place in the block, which it lies past.
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(block) + kHeapRoomAhead;
    ask_lines_for_writing(reinterpret_cast<const void*>(ahead), bytes);
}

// What one allocation of `size` bytes takes of the heap: its size and a word, rounded to 16 bytes
// (for estimates handed to reserve_thread_heap; nothing depends on them being exact).
constexpr std::size_t heap_chunk_bytes(std::size_t size) { return (size + sizeof(std::size_t) + 15) / 16 * 16; }

}  // namespace corv
