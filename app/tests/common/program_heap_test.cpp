#include "common/program_heap.hpp"

#include <gtest/gtest.h>

#include "common/scoped_workers.hpp"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace corv {
namespace {

// Once the policy is set, small blocks freed between blocks still in use (so that none can join a
// neighbour) are not held apart in the heap's quick lists: the count of such held blocks does not
// grow, where without the policy it grows by about one a block beyond the thread's small cache.
TEST(ProgramHeap, FreedSmallBlocksAreNotHeldApart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator is not the C library's";
#endif
    configure_program_heap();
    constexpr int kBlocks = 200;
    std::vector<void*> freed, kept;
    freed.reserve(kBlocks);
    kept.reserve(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        for (const std::size_t size : {std::size_t{24}, std::size_t{40}, std::size_t{72}}) {
            freed.push_back(std::malloc(size));
            kept.push_back(std::malloc(size));
        }
    }
    const std::size_t held_before = mallinfo2().smblks;
    for (void* block : freed) std::free(block);
    const std::size_t held_after = mallinfo2().smblks;
    for (void* block : kept) std::free(block);
    EXPECT_EQ(held_after, held_before);
}

// Whether a block of `bytes` was mapped apart from the heap: the count of such blocks while it is
// held, against the count before.
bool mapped_apart_while_held(std::size_t bytes) {
    // Free room the process left at the heap's top could serve a block the policy would map.
    malloc_trim(0);
    const std::size_t before = mallinfo2().hblks;
    void* block = std::malloc(bytes);
    EXPECT_NE(block, nullptr);
    const std::size_t held = mallinfo2().hblks;
    std::free(block);
    return held > before;
}

// Blocks of megabytes come from the heap from the program's first on (the library alone maps every
// block of 128 KiB and more until it has freed a mapped one), and only blocks of the mapping
// threshold and beyond are mapped apart (asked first, before the heap's top has grown for the others).
TEST(ProgramHeap, OnlyBlocksFromTheMappingThresholdOnAreMappedApart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator is not the C library's";
#endif
    configure_program_heap();
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const struct {
        std::size_t bytes;
        bool mapped;
    } cases[] = {
        {kProgramHeapMappingThreshold, true},
        {kProgramHeapMappingThreshold + 16 * kMiB, true},
        {256 * 1024, false},
        {4 * kMiB, false},
        {kProgramHeapMappingThreshold - kMiB, false},
    };
    for (const auto& c : cases) EXPECT_EQ(mapped_apart_while_held(c.bytes), c.mapped) << c.bytes << " bytes";
}

// A freed block of megabytes stays with the heap for the next one of its size: the heap neither
// gives its pages back when it is freed nor grows again when the size is asked for once more.
TEST(ProgramHeap, FreedLargeBlockIsKeptForTheNext) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator is not the C library's";
#endif
    configure_program_heap();
    // Room already free at the top would add to this block's and could pass the trim threshold.
    malloc_trim(0);
    constexpr std::size_t kBytes = std::size_t{8} << 20;
    auto* block = static_cast<unsigned char*>(std::malloc(kBytes));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < kBytes; i += 4096) block[i] = 1;
    const std::size_t held = mallinfo2().arena;
    std::free(block);
    EXPECT_EQ(mallinfo2().arena, held);
    void* again = std::malloc(kBytes);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(mallinfo2().arena, held);
    std::free(again);
}

// The process's resident bytes.
long long resident_bytes() {
    long long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    const int read = std::fscanf(statm, "%lld %lld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// A block of `bytes` with every page touched (through a volatile pointer: a block that is only
// written and freed could be left out by the compiler).
void* touched_block(std::size_t bytes) {
    void* block = std::malloc(bytes);
    if (block == nullptr) std::_Exit(3);
    auto* pages = static_cast<volatile unsigned char*>(block);
    for (std::size_t i = 0; i < bytes; i += 4096) pages[i] = 1;
    return block;
}

// In a fresh child process under the policy (the test program's own heaps would blur the figure):
// how many bytes the give-back took off the resident size once `leave_free_room` has run.
long long given_back_in_child(const std::function<void()>& leave_free_room) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        configure_program_heap();
        leave_free_room();
        const long long before = resident_bytes();
        give_back_free_heap_room();
        const long long drop = before - resident_bytes();
        const bool sent = ::write(pipe_ends[1], &drop, sizeof drop) == static_cast<ssize_t>(sizeof drop);
        std::_Exit(sent ? 0 : 2);
    }
    ::close(pipe_ends[1]);
    long long drop = -1;
    if (child < 0 || ::read(pipe_ends[0], &drop, sizeof drop) != static_cast<ssize_t>(sizeof drop)) drop = -1;
    ::close(pipe_ends[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return drop;
}

// The room the policy keeps in the heaps after a large command goes back to the system: the free top
// of the main heap and of a kept worker's heap (which only a block freed on that worker gives back),
// and a free block inside a heap (below one still in use), the main one or a worker thread's.
TEST(ProgramHeap, GiveBackReturnsTheFreeRoomTheHeapsKeep) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator is not the C library's";
#endif
    constexpr std::size_t kBytes = std::size_t{24} << 20;
    constexpr long long kAtLeast = 20LL << 20;
    const struct {
        const char* room;
        std::function<void()> leave;
    } cases[] = {
        {"the main heap's top", [] { std::free(touched_block(kBytes)); }},
        {"inside the main heap",
         [] {
             void* block = touched_block(kBytes);
             void* above = touched_block(4096);  // in use: the block cannot join the heap's top
             std::free(block);
             static_cast<void>(above);
         }},
        {"a kept worker's heap's top",
         [] {
             run_scoped_workers(1, [](std::size_t) { std::free(touched_block(kBytes)); });
         }},
        {"inside a worker's heap",
         [] {
             std::thread([] {
                 void* block = touched_block(kBytes);
                 void* above = touched_block(4096);
                 std::free(block);
                 static_cast<void>(above);
             }).join();
         }},
    };
    for (const auto& c : cases) EXPECT_GE(given_back_in_child(c.leave), kAtLeast) << c.room;
}

// A give-back whose step fails (no memory for it) still puts the kept top back: a large block freed
// afterwards stays in the heap for the next, as before the give-back.
TEST(ProgramHeap, FailedGiveBackKeepsTheHeapsTopsAfterwards) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator is not the C library's";
#endif
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_ends[0]);
        configure_program_heap();
        malloc_trim(0);
        try {
            give_back_free_heap_room([](const std::function<void()>&) { throw std::bad_alloc(); });
        } catch (const std::bad_alloc&) {
        }
        // Whatever reading the figure leaves in the heap is made before the block, not above it.
        static_cast<void>(resident_bytes());
        void* block = touched_block(std::size_t{24} << 20);
        const long long before = resident_bytes();
        std::free(block);
        const long long drop = before - resident_bytes();
        const bool sent = ::write(pipe_ends[1], &drop, sizeof drop) == static_cast<ssize_t>(sizeof drop);
        std::_Exit(sent ? 0 : 2);
    }
    ::close(pipe_ends[1]);
    long long drop = -1;
    const bool read = ::read(pipe_ends[0], &drop, sizeof drop) == static_cast<ssize_t>(sizeof drop);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(read) << status;
    EXPECT_LT(drop, 4LL << 20) << "the freed top went back to the system: the heap keeps no top any more";
}

}  // namespace
}  // namespace corv
