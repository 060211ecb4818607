#include "common/thread_heap.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace corv {
namespace {

// Whatever the request, from nothing to more than any heap holds, the call returns (it neither
// throws nor tries to reserve room it cannot have) and keeps none of the blocks it took: the
// thread's heap holds less than one block more in use afterwards (the allocator caches the call's
// own small list), and nothing more when it is asked again.
TEST(ThreadHeap, AnyRequestReturnsAndKeepsNothing) {
    constexpr std::size_t kBlock = 64 * 1024;
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, kBlock, std::size_t{3'000'000},
                                    std::size_t{1} << 40, std::numeric_limits<std::size_t>::max()}) {
        // On a thread of its own, as a worker calls it: the thread gets a heap of its own.
        std::size_t before = 0, once = 0, again = 0;
        std::thread([&] {
            before = mallinfo2().uordblks;
            reserve_thread_heap(bytes);
            once = mallinfo2().uordblks;
            reserve_thread_heap(bytes);
            again = mallinfo2().uordblks;
        }).join();
        EXPECT_LT(once - before, kBlock) << bytes;
        EXPECT_EQ(again, once) << bytes;
    }
}

// The end of the writable mapping that holds `at`, or 0.
std::uintptr_t writable_end_of(const void* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return 0;
    std::uintptr_t end_found = 0;
    unsigned long begin = 0, end = 0;
    char perms[8] = {};
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::sscanf(line, "%lx-%lx %7s", &begin, &end, perms) != 3) continue;
        if (address >= begin && address < end && perms[0] == 'r' && perms[1] == 'w') end_found = end;
    }
    std::fclose(maps);
    return end_found;
}

// The room asked for is writable at once in the thread's heap, right after the call, whether the
// allocator takes a request of that size from the heap (after a freed mapped block raised its
// threshold) or maps it apart: a block the thread takes next has the room behind it. In a process
// of its own, so that the thread's heap is a new one and not one an earlier thread left grown.
TEST(ThreadHeap, RoomAskedForIsWritableAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps no thread heaps";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        const char* name;
        std::size_t bytes;
        bool threshold_raised;
    };
    for (const Case c : {Case{"mapped apart", 6 * kMiB, false}, Case{"from the heap", 6 * kMiB, true},
                         Case{"from the heap, small", kMiB, true}}) {
        EXPECT_EXIT(
            {
                if (c.threshold_raised) {
                    // A mapped block freed raises the allocator's threshold past its size.
                    void* large = std::malloc(16 * kMiB);
                    asm volatile("" : : "r"(large) : "memory");
                    std::free(large);
                }
                std::uintptr_t room = 0;
                std::thread([&] {
                    reserve_thread_heap(c.bytes);
                    void* next = std::malloc(64);
                    asm volatile("" : : "r"(next) : "memory");
                    const std::uintptr_t end = writable_end_of(next);
                    room = end > reinterpret_cast<std::uintptr_t>(next) ? end - reinterpret_cast<std::uintptr_t>(next) : 0;
                    std::free(next);
                }).join();
                std::exit(room + 64 * 1024 >= c.bytes ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

// Lines asked for writing are neither written nor faulted in, wherever they lie: in pages that may
// not be read, past a mapping's end, at the lowest addresses, in pages never touched (they stay
// out of memory) and in pages holding data (it stays as it was). A write, a read or a fault would
// end the process, change the bytes or bring the untouched pages in.
TEST(ThreadHeap, LinesAskedForWritingAreNeitherWrittenNorFaultedIn) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t kPages = 4;
    void* mapped = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* base = static_cast<unsigned char*>(mapped);
    // Page 0 holds data, page 1 is never touched, page 2 may not be read, page 3 is unmapped.
    std::memset(base, 0x5A, page);
    ASSERT_EQ(mprotect(base + 2 * page, page, PROT_NONE), 0);
    ASSERT_EQ(munmap(base + 3 * page, page), 0);
    struct Case {
        const char* name;
        const void* from;
        std::size_t bytes;
    };
    for (const Case c : {Case{"data", base, page}, Case{"never touched", base + page, page},
                         Case{"no access", base + 2 * page, page}, Case{"past the end", base + 3 * page, page},
                         Case{"across all of them", base, kPages * page}, Case{"the lowest addresses", nullptr, page},
                         Case{"nothing", base + page, 0}}) {
        ask_lines_for_writing(c.from, c.bytes);
        ask_heap_room_after(c.from, c.bytes);
        unsigned char resident[2] = {};
        ASSERT_EQ(mincore(base, 2 * page, resident), 0) << c.name;
        EXPECT_EQ(resident[1] & 1, 0) << c.name;
        for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(base[i], 0x5A) << c.name << " at " << i;
    }
    munmap(base, 3 * page);
}

}  // namespace
}  // namespace corv
