#include "common/exclusive_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "common/refused_threads.hpp"

namespace corv {
namespace {

// A begin that runs out of memory (for the run's flag or its listing) gives the busy flag back:
// nothing else ever would, and every later run of the command would be refused as still finishing
// until the program was started again.
TEST(ExclusiveJobs, ABeginWithNoRoomLeftLeavesTheBusyFlagFree) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    const int code = exit_code_where_threads_are_refused([] {
        std::atomic<bool> busy{false};
        FilledJobs jobs;
        const ExclusiveJobTexts texts{"identity", "busy", "lock", "cancelled", "failure"};
        take_every_free_block();
        try {
            if (begin_exclusive_job(busy, jobs, 7, texts)) return 6;
        } catch (const std::bad_alloc&) {
        }
        return busy.load() ? 5 : 0;
    });
    EXPECT_EQ(code, 0) << "(-1: the process ended, 2: another failure thrown, 3: no limit set, 4: a thread started, "
                          "5: the flag kept, 6: the run began after all)";
}

}  // namespace
}  // namespace corv
