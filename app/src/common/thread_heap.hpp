#pragma once
// Room in the calling thread's heap for a stage about to make many small allocations.

#include <cstddef>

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

// What one allocation of `size` bytes takes of the heap: its size and a word, rounded to 16 bytes
// (for estimates handed to reserve_thread_heap; nothing depends on them being exact).
constexpr std::size_t heap_chunk_bytes(std::size_t size) { return (size + sizeof(std::size_t) + 15) / 16 * 16; }

}  // namespace corv
