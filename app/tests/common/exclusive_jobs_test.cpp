#include "common/exclusive_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "common/refused_threads.hpp"

namespace corv {
namespace {

// A begin that runs out of memory (for the run's flag or its listing) gives the busy flag back:
// nothing else ever would, and every later run of the command would be refused as still finishing
// until the program was started again. One with room for the flag but none for its listing fails
// under the job table's lock, which must not be poisoned for every kind of job by it.
TEST(ExclusiveJobs, ABeginWithNoRoomLeftLeavesTheBusyFlagFree) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    for (const bool room_for_the_flag : {false, true}) {
        SCOPED_TRACE(room_for_the_flag ? "room for the flag only" : "no room at all");
        const int code = exit_code_where_threads_are_refused([room_for_the_flag] {
            std::atomic<bool> busy{false};
            FilledJobs jobs;
            const ExclusiveJobTexts texts{"identity", "busy", "lock", "cancelled", "failure"};
            // A flag's block, given back once the heap is used up: the run's flag takes it, its
            // listing (a larger block) finds none.
            CancelFlag spare = make_cancel_flag();
            take_every_free_block();
            if (room_for_the_flag) spare.reset();
            bool threw = false;
            try {
                if (begin_exclusive_job(busy, jobs, 7, texts)) return 6;
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            if (!threw) return 8;
            if (busy.load()) return 5;
            return jobs.mutex.poisoned() ? 7 : 0;
        });
        EXPECT_EQ(code, 0) << "(-1: no child, 256 on: ended by a signal, 2: another failure thrown, 3: no limit set, 4: a thread "
                              "started, 5: the flag kept, 6: the run began after all, 7: the job table poisoned, "
                              "8: nothing thrown)";
    }
}

}  // namespace
}  // namespace corv
