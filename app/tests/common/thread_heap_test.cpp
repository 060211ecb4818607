#include "common/thread_heap.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <limits>
#include <thread>

namespace corv {
namespace {

// Whatever the request, from nothing to more than any heap holds, the call returns (it neither
// throws nor tries to reserve room it cannot have) and keeps none of the memory it took: asked again
// and again, the thread's heap holds no more in use than after the first time (the allocator's own
// caches of small blocks count as in use, so the first call is the baseline).
TEST(ThreadHeap, AnyRequestReturnsAndKeepsNothing) {
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{64 * 1024}, std::size_t{3'000'000},
                                    std::size_t{1} << 40, std::numeric_limits<std::size_t>::max()}) {
        // On a thread of its own, as a worker calls it: the thread gets a heap of its own.
        std::size_t first = 0, last = 0;
        std::thread([&] {
            reserve_thread_heap(bytes);
            first = mallinfo2().uordblks;
            for (int i = 0; i < 10; ++i) reserve_thread_heap(bytes);
            last = mallinfo2().uordblks;
        }).join();
        EXPECT_EQ(last, first) << bytes;
    }
}

}  // namespace
}  // namespace corv
