#pragma once
// The C library heap's policy every program of ours runs with.

#include <cstddef>
#include <functional>

namespace corv {

// Blocks of at least this many bytes are mapped apart and given back to the system when freed
// (whole sources, big uploads); smaller ones come from the heaps and are reused there.
inline constexpr std::size_t kProgramHeapMappingThreshold = std::size_t{32} << 20;
// Free room at a heap's top that the heap keeps for the next blocks instead of giving it back.
inline constexpr std::size_t kProgramHeapTrimThreshold = std::size_t{64} << 20;

// Small blocks are merged with their free neighbours as they are freed, instead of being held
// apart for quick reuse. A project's records are tens of thousands of small blocks, freed together
// once a command has answered; held apart, they were all merged at once by the next request of a
// kilobyte or more in their thread's heap, and that fell in the next generation's first stage on
// each worker (1 to 2 ms a worker, on the stage's critical path).
//
// Blocks of megabytes (masks, fields, scratch planes, texts of a document) freed by one command are
// kept in the heap for the next, from the program's first command on, instead of being unmapped and
// faulted in page by page again: a heap keeps what it has grown to, up to the trim threshold of free
// room at its top, for as long as the program runs. Called once at a program's start, before its
// threads; values and results never depend on it.
void configure_program_heap();

// Runs a step once on each of a set of threads of the program's own (a pool's), and returns once
// they have all ended.
using HeapThreadSteps = std::function<void(const std::function<void()>& step)>;

// Gives the heaps' free room back to the system: every whole free page inside any heap, and the free
// tops of the main heap and of the heaps of the threads reached, which stay the heaps' to hand out
// again (faulted in afresh when used). A worker thread's heap gives its free top back only from a
// block freed in it, so each thread reached takes and frees one for it: the calling thread, the kept
// scoped workers that are idle, and the threads `on_own_threads` reaches. Other threads (one-off
// threads of a run, and the heaps threads that have ended left behind) keep their heaps' free tops,
// up to the trim threshold each. The kept upload block's pages are left to the system to take back
// under memory pressure too (field_storage.hpp). For a program that has gone idle after large
// commands: it takes each heap's lock in turn and walks its free blocks, and for that moment lets a
// heap keep no free top (a setting other threads read as they free, which is why it runs between
// commands, never beside one). Values never depend on it.
void give_back_free_heap_room(const HeapThreadSteps& on_own_threads = {});

}  // namespace corv
