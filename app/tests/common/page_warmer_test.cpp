#include "common/page_warmer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "common/refused_threads.hpp"

namespace corv {
namespace {

// The warming is a hint: where no thread can be started, or no room is left even for a thread's
// state, warm() (which must not throw) leaves the pages to the filling thread and the buffer is
// written as ever.
TEST(PageWarmer, NoThreadNorRoomForOneLeavesThePagesToTheWriter) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    for (const bool no_room : {false, true}) {
        const int code = exit_code_where_threads_are_refused([&] {
            std::vector<unsigned char> buffer(std::size_t{4} << 20);
            PageWarmer warmer;
            if (no_room) take_every_free_block();
            warmer.warm(buffer.data(), buffer.size());
            for (std::size_t at = 0; at < buffer.size(); at += 4096) buffer[at] = 1;
            warmer.stop();
            return buffer.back() == 0 && buffer.front() == 1 ? 0 : 5;
        });
        EXPECT_EQ(code, 0) << no_room << " (-1: no child, 256 on: ended by a signal, 2: a failure thrown, 3: no limit set, 4: a "
                                         "thread started, 5: another buffer)";
    }
}

}  // namespace
}  // namespace corv
