#include "common/program_heap.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace corv {
namespace {

// Once the policy is set, small blocks freed between blocks still in use (so that none can join a
// neighbour) are not held apart in the heap's quick lists: the count of such held blocks does not
// grow, where without the policy it grows by about one a block beyond the thread's small cache.
TEST(ProgramHeap, FreedSmallBlocksAreNotHeldApart) {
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

}  // namespace
}  // namespace corv
