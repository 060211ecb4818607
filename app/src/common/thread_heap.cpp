#include "common/thread_heap.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corv {
namespace {

// Below the smallest size the allocator maps on its own instead of taking from the heap.
constexpr std::size_t kBlock = 64 * 1024;

// glibc's own allocator, whose chunk header may be read; a sanitizer's allocator puts a poisoned
// guard there instead, or a block at the very start of its mapping, with nothing mapped before it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORV_CHUNK_HEADER_UNREADABLE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORV_CHUNK_HEADER_UNREADABLE 1
#endif

// Whether the allocator mapped `block` apart from the thread's heap (a request at or above its
// mapping threshold, which it raises as mapped blocks are freed): the flag glibc keeps beside a
// chunk's size. Elsewhere every block counts as mapped, and room is taken in small blocks.
bool mapped_apart(const void* block) {
#if defined(__GLIBC__) && !defined(CORV_CHUNK_HEADER_UNREADABLE)
    constexpr std::size_t kMappedChunk = 2;
    // The word before the block is the allocator's own: read through an address the compiler does
    // not tie to the block.
    const unsigned char* at = static_cast<const unsigned char*>(block) - sizeof(std::size_t);
    asm("" : "+r"(at));
    std::size_t size_word = 0;
    std::memcpy(&size_word, at, sizeof size_word);
    return (size_word & kMappedChunk) != 0;
#else
    (void)block;
    return true;
#endif
}

// Room taken one small block after another: each block the heap lacks grows it by one step.
void reserve_in_small_blocks(std::size_t bytes) {
    const std::size_t count = bytes / kBlock;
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

}  // namespace

void reserve_thread_heap(std::size_t bytes) {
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
    if (wanted < kBlock) return;
    // One block of the whole room, when the heap gives it: the heap grows in one step (one change
    // of the memory map instead of one a small block), and freed again the block joins the heap's
    // free top. A block the allocator mapped apart grew nothing: the room is then taken in small
    // blocks, each below the mapping threshold.
    void* whole = std::malloc(wanted);
    if (whole == nullptr) return;
    asm volatile("" : : "r"(whole) : "memory");
    const bool apart = mapped_apart(whole);
    std::free(whole);
    if (apart) reserve_in_small_blocks(wanted);
}

}  // namespace corv
