#include "common/thread_heap.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace corv {

void reserve_thread_heap(std::size_t bytes) {
    // Below the smallest size the allocator maps on its own instead of taking from the heap.
    constexpr std::size_t kBlock = 64 * 1024;
    // At most half of what one of the allocator's thread heaps can hold: a stage asking for more
    // grows the heap in its own steps past that.
    constexpr std::size_t kMostBytes = 32 * 1024 * 1024;
    // What this thread asked for here before. The allocator keeps a thread heap's pages mapped for
    // growth once they were, even after it returns them, so room asked for once is there later;
    // asking again would only cost (a large request first merges the heap's cached small blocks,
    // which later small requests would have reused as they are).
    thread_local std::size_t reserved = 0;
    const std::size_t wanted = std::min(bytes, kMostBytes);
    if (wanted <= reserved) return;
    reserved = wanted;
    const std::size_t count = wanted / kBlock;
    if (count == 0) return;
    std::vector<void*> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        void* block = std::malloc(kBlock);
        if (block == nullptr) break;  // only room was asked for: what the stage needs it asks itself
        // Kept in sight of the compiler, which may otherwise drop a block that nothing reads.
        asm volatile("" : : "r"(block) : "memory");
        blocks.push_back(block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

}  // namespace corv
