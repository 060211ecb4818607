#include "common/thread_heap.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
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

}  // namespace
}  // namespace corv
