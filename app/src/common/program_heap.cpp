#include "common/program_heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corv {

void configure_program_heap() {
#if defined(__GLIBC__)
    // No fast bins: a freed small block goes to the thread's cache or is merged on the spot.
    mallopt(M_MXFAST, 0);
    // Blocks below the mapping threshold come from the heaps, and a heap keeps up to the trim
    // threshold of free room at its top instead of giving it back. Left to itself the library
    // starts at 128 KiB for both and raises them only once a mapped block of that size has been
    // freed: until then every multi-megabyte block of a command is mapped, cleared by the system and
    // unmapped again, and the first command that takes the same size from a heap grows the heap
    // page by page once more. Set once, the values it would reach after a block of 32 MiB.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kProgramHeapMappingThreshold));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kProgramHeapTrimThreshold));
#endif
}

void give_back_free_heap_room() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace corv
