#include "common/program_heap.hpp"

#include <cstdlib>

#include "common/field_storage.hpp"
#include "common/scoped_workers.hpp"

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

namespace {

// A block larger than a heap keeps apart for quick reuse, taken and freed on the calling thread: its
// heap, which gives its free top back only when a block of its own is freed, then does.
void give_back_own_heap_top() {
    void* volatile block = std::malloc(std::size_t{1} << 20);
    std::free(block);
}

}  // namespace

void give_back_free_heap_room(const HeapThreadSteps& on_own_threads) {
    leave_kept_upload_pages_to_system();
    leave_kept_small_paged_pages_to_system();
#if defined(__GLIBC__)
    // For the moment a heap keeps no free top: the next block freed in it gives the top back. The
    // threshold comes back whatever happens meanwhile (a step that cannot be made for want of
    // memory), or every large block freed afterwards would give its room back and the next command
    // fault it in again.
    struct KeptTopRestored {
        KeptTopRestored() { mallopt(M_TRIM_THRESHOLD, 0); }
        ~KeptTopRestored() { mallopt(M_TRIM_THRESHOLD, static_cast<int>(kProgramHeapTrimThreshold)); }
        KeptTopRestored(const KeptTopRestored&) = delete;
        KeptTopRestored& operator=(const KeptTopRestored&) = delete;
    } restored;
    give_back_own_heap_top();
    run_on_each_idle_kept_thread(give_back_own_heap_top);
    if (on_own_threads) on_own_threads(give_back_own_heap_top);
    // The main heap's top, and the whole free pages inside every heap.
    malloc_trim(0);
#else
    static_cast<void>(on_own_threads);
#endif
}

}  // namespace corv
