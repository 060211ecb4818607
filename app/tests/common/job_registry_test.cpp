/*
 * Checks the sweep that removes idle or cancelled jobs from a JobRegistry and takes them off the
 * separate FilledJobs table, along with the unlisting helper and the seeded id hash. The two sides
 * are linked by a shared CancelFlag: the registry entry and the table hold the same instance, and
 * a table entry is given up only to its own instance. Single passes run on a ManualClock, so idle
 * time is set and not waited for, while the last tests run the sweeper loop at a 1 ms interval.
 * Held and poisoned locks and failing passes are covered as well.
 */
#include "common/job_registry.hpp"

#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/manual_clock.hpp"
#include "common/refused_threads.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Payload types for the registry template. No test reads their contents, because a sweep goes by
// key, activity time and flag.
struct TestJob {
    int payload = 0;
};
struct TestSide {
    int payload = 0;
};
using Registry = JobRegistry<TestJob, TestSide>;

// One registry, its clock and the table. The table is held by shared pointer because SweepOptions
// shares ownership of it.
struct Fixture {
    ManualClock clock;
    std::shared_ptr<FilledJobs> table = std::make_shared<FilledJobs>();
    Registry registry;

    // Registers a job in the registry and lists its flag in the table under table_id.
    CancelFlag add_job(std::uint64_t key, std::uint64_t table_id, bool listed = true) {
        // One flag goes to both places, so raising it through either is seen by the other. The two
        // ids are separate parameters because image jobs are listed under a different number than
        // their registry key.
        CancelFlag flag = make_cancel_flag();
        registry.jobs.emplace(key, JobEntry<TestJob>{std::make_shared<TestJob>(), clock.now(), flag});
        if (listed) table->jobs[table_id] = flag;
        return flag;
    }
    // Leaves the idle limit at its default; the tests that use these options unchanged rely on a
    // job idle for 120 s being swept.
    SweepOptions options() const {
        SweepOptions o;
        o.table = table;
        return o;
    }
};

TEST(JobRegistrySweep, IdleLimitIsInclusiveAtTheWholeSecondBoundary) {
    struct Case {
        std::chrono::nanoseconds idle;
        std::chrono::nanoseconds limit;
        bool removed;
    };
    // Exactly 120 s counts as idle, while 119.9 s must not be rounded up to it. The portrait pair
    // checks the same edge at 599 s and 600 s.
    const Case cases[] = {
        {120s, kJobIdleLimit, true},
        {119'900ms, kJobIdleLimit, false},
        {599s, kPortraitIdleLimit, false},
        {600s, kPortraitIdleLimit, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        CancelFlag flag = f.add_job(7, 7);
        f.clock.advance(c.idle);
        SweepOptions options = f.options();
        options.idle_limit = c.limit;
        auto pass = sweep_job_registry_once(f.registry, options, f.clock.now());
        EXPECT_FALSE(pass.skipped);
        EXPECT_EQ(f.registry.jobs.contains(7), !c.removed) << c.idle.count();
        EXPECT_EQ(f.table->jobs.contains(7), !c.removed) << c.idle.count();
        EXPECT_EQ(flag->load(), c.removed) << "a removed job's work must see its flag raised";
    }
}

TEST(JobRegistrySweep, PortraitSweepWithoutTableRemovesAndRaisesOnly) {
    Fixture f;
    CancelFlag flag = f.add_job(3, 3);
    f.clock.advance(600s);
    // Built by hand and not through f.options(), so that no table is set and the pass has nothing
    // to unlist from.
    SweepOptions options;
    options.idle_limit = kPortraitIdleLimit;
    sweep_job_registry_once(f.registry, options, f.clock.now());
    EXPECT_TRUE(f.registry.jobs.empty());
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(f.table->jobs.contains(3)) << "portrait jobs are never unlisted by their sweeper";
}

TEST(JobRegistrySweep, FlaggedEntryGoesAtNextPassAndIsUnlisted) {
    Fixture f;
    CancelFlag flagged = f.add_job(11, 11);
    CancelFlag fresh = f.add_job(12, 12);
    // One second is far below the idle limit, so the flag alone can explain the removal, and job
    // 12 shows that unflagged neighbours stay.
    f.clock.advance(1s);
    flagged->store(true);
    auto pass = sweep_job_registry_once(f.registry, f.options(), f.clock.now());
    EXPECT_EQ(pass.removed, 1u);
    EXPECT_FALSE(f.registry.jobs.contains(11));
    EXPECT_FALSE(f.table->jobs.contains(11));
    EXPECT_TRUE(f.registry.jobs.contains(12));
    EXPECT_TRUE(f.table->jobs.contains(12));
    EXPECT_FALSE(fresh->load());
}

// A pass whose list of swept jobs cannot grow (no memory left) stops there without poisoning the
// registry: a poisoned lock would refuse every later step of every job of the kind. The flagged job
// stays flagged for the next pass.
TEST(JobRegistrySweep, APassWithNoRoomForItsListLeavesTheRegistryUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    // The body runs in a child process, since it uses up the memory of the process it is in; its
    // return value comes back as the exit code.
    const int code = exit_code_where_threads_are_refused([] {
        Fixture f;
        CancelFlag flagged = f.add_job(11, 11);
        flagged->store(true);
        // Everything the pass needs is prepared before the free memory is taken, so the allocation
        // that fails is one made by the pass itself.
        const SweepOptions options = f.options();
        take_every_free_block();
        try {
            (void)sweep_job_registry_once(f.registry, options, f.clock.now());
        } catch (const std::bad_alloc&) {
        }
        if (f.registry.mutex.poisoned()) return 5;
        // The job has to be in both places still: a pass that stopped halfway, with the job gone
        // from one side only, would leave nothing for the next pass to finish.
        return !f.registry.jobs.contains(11) || !f.table->jobs.contains(11) ? 6 : 0;
    });
    EXPECT_EQ(code, 0) << "(-1: no child, 256 on: ended by a signal, 2: another failure thrown, 3: no limit set, 4: a thread started, "
                          "5: the registry poisoned, 6: the pass swept after all)";
}

TEST(JobRegistrySweep, NewerFlagInstanceUnderTheSameIdStays) {
    Fixture f;
    f.add_job(5, 5);
    CancelFlag newer = make_cancel_flag();
    // The registry entry for 5 still holds the first flag while the table holds this one. The
    // sweep drops the entry, finds another instance in the table and must leave it there.
    f.table->jobs[5] = newer;  // the id was reused by another job
    f.clock.advance(120s);
    sweep_job_registry_once(f.registry, f.options(), f.clock.now());
    EXPECT_TRUE(f.registry.jobs.empty());
    ASSERT_TRUE(f.table->jobs.contains(5));
    EXPECT_EQ(f.table->jobs[5].get(), newer.get());
    // Raising the flag by id instead of by instance would cancel the unrelated job that now uses
    // number 5.
    EXPECT_FALSE(newer->load());
}

TEST(JobRegistrySweep, ClockEarlierThanLastActivityCountsAsNotIdle) {
    Fixture f;
    f.add_job(1, 1);
    // The pass is told a time 500 s before the last activity. A difference taken without its sign
    // would read as 500 s idle and sweep a job that is in use.
    auto pass = sweep_job_registry_once(f.registry, f.options(), f.clock.now() - 500s);
    EXPECT_EQ(pass.removed, 0u);
    EXPECT_TRUE(f.registry.jobs.contains(1));
}

TEST(JobRegistrySweep, ImageGenerationsCleansSecondTableAndUnlistsUnderTheJobsOwnId) {
    Fixture f;
    // The offset works out at 6,000,000,000,000: the registry key is the job's own id less the
    // offset, and the sweep has to add it back to find the table entry.
    const std::uint64_t job_id = 10'000'000'000'005ULL;
    const std::uint64_t key = job_id - kImageJobIdOffset;
    ASSERT_EQ(key, 4'000'000'000'005ULL);
    f.add_job(key, job_id);
    f.registry.side.emplace(key, std::make_shared<TestSide>());
    // A side entry with no job of its own: cleaning goes by the keys just swept and must not clear
    // the table as a whole.
    f.registry.side.emplace(key + 1, std::make_shared<TestSide>());
    f.clock.advance(121s);
    SweepOptions options = f.options();
    options.id_offset = kImageJobIdOffset;
    options.clean_side_table = true;
    sweep_job_registry_once(f.registry, options, f.clock.now());
    EXPECT_TRUE(f.registry.jobs.empty());
    EXPECT_FALSE(f.registry.side.contains(key));
    EXPECT_TRUE(f.registry.side.contains(key + 1));
    EXPECT_FALSE(f.table->jobs.contains(job_id));
}

TEST(JobRegistrySweep, HeldOrBrokenRegistryLockSkipsThePassWithoutWaiting) {
    Fixture f;
    f.add_job(9, 9);
    f.clock.advance(200s);
    {
        auto held = f.registry.mutex.lock();
        ASSERT_TRUE(held);
        // The pass runs on a second thread while this one holds the lock, so waiting for the lock
        // would show as a timeout here.
        auto pass = std::async(std::launch::async, [&] {
            return sweep_job_registry_once(f.registry, f.options(), f.clock.now());
        });
        ASSERT_EQ(pass.wait_for(10s), std::future_status::ready) << "the sweeper must never wait";
        EXPECT_TRUE(pass.get().skipped);
        EXPECT_TRUE(f.table->jobs.contains(9));
    }
    // With the lock released the same job goes at once, which shows that only the lock had held
    // the pass back.
    EXPECT_EQ(sweep_job_registry_once(f.registry, f.options(), f.clock.now()).removed, 1u);

    Fixture broken;
    broken.add_job(2, 2);
    broken.clock.advance(200s);
    try {
        // The exception unwinds through the held guard, which poisons the mutex. The later pass
        // must skip such a registry, not sweep data its owner may have left half changed.
        auto g = broken.registry.mutex.lock();
        throw std::runtime_error("owner failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(sweep_job_registry_once(broken.registry, broken.options(), broken.clock.now()).skipped);
    EXPECT_TRUE(broken.table->jobs.contains(2));
}

TEST(RemoveJobIfCurrent, RemovesOnlyItsOwnFlagAndIsHarmlessTwice) {
    FilledJobs table;
    CancelFlag mine = make_cancel_flag();
    table.jobs[4] = mine;
    // Both flags are down, so comparing values would wrongly match; only the identity of the
    // instance tells them apart.
    remove_job_if_current(table, 4, make_cancel_flag());
    EXPECT_TRUE(table.jobs.contains(4)) << "a flag of the same value but another instance removes nothing";
    remove_job_if_current(table, 4, mine);
    EXPECT_FALSE(table.jobs.contains(4));
    remove_job_if_current(table, 4, mine);
    EXPECT_FALSE(table.jobs.contains(4));
    EXPECT_EQ(mine.use_count(), 1) << "the table and the call dropped their references";
}

TEST(RemoveJobIfCurrent, PoisonedTableRemovesNothing) {
    FilledJobs table;
    CancelFlag mine = make_cancel_flag();
    table.jobs[4] = mine;
    try {
        // Throwing while the guard is held poisons the table's lock, and the removal must then
        // leave the entry alone even though id and flag match.
        auto g = table.mutex.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    remove_job_if_current(table, 4, mine);
    EXPECT_TRUE(table.jobs.contains(4));
}

TEST(SeededIdHash, EachMapDrawsItsOwnSeed) {
    SeededIdHash a;
    SeededIdHash b;
    EXPECT_NE(a.seed, b.seed);
    // The same id under two seeds: the seed has to enter the hash, not just be stored.
    EXPECT_NE(a(42), b(42));
}

// A registry and the filled-jobs table holding one job whose flag is raised: the next pass sweeps it.
struct OneCancelledJob {
    // The clock is never advanced, so the raised flag is the only reason for a removal.
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::shared_ptr<FilledJobs> table = std::make_shared<FilledJobs>();
    ManualClock clock;
    SweepOptions options;
    OneCancelledJob() {
        CancelFlag flag = make_cancel_flag();
        // The job pointer is null, so the sweep has to manage without looking at the job itself.
        registry->jobs.emplace(1, JobEntry<TestJob>{nullptr, clock.now(), flag});
        table->jobs[1] = flag;
        flag->store(true);
        options.table = table;
    }
};

TEST(JobRegistrySweeper, ThreadPassesUntilStopped) {
    OneCancelledJob job;
    {
        // The jthread's destructor asks for a stop and joins at the end of this inner block, so
        // the checks below run once the sweeper has finished.
        std::jthread sweeper([&](std::stop_token stop) {
            run_job_registry_sweeper(job.registry, job.options, job.clock.source(), 1ms, stop);
        });
        for (int i = 0; i < 5000; ++i) {
            {
                // Polls through the table's lock and not the registry's, because a pass that finds
                // the registry held is skipped. The guard ends before the sleep, so the sweeper
                // can take the table in between.
                auto g = job.table->mutex.lock();
                if (job.table->jobs.empty()) break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    auto g = job.registry->mutex.lock();
    EXPECT_TRUE(job.registry->jobs.empty());
    auto t = job.table->mutex.lock();
    EXPECT_TRUE(job.table->jobs.empty());
}

// A pass that fails (its clock here; no memory for its list of swept jobs in the field) does not
// leave the sweeper by an exception, which would end the program from the sweeper's own thread: it
// goes on, and the next pass sweeps.
TEST(JobRegistrySweeper, AFailedPassLeavesTheNextToSweep) {
    OneCancelledJob job;
    std::stop_source stop;
    int passes = 0;
    // The clock is read once a pass. The first reading throws; the second asks for the stop and
    // still returns a time, so that pass must run to its end and sweep before the loop leaves.
    const MonotonicClock failing_first = [&] {
        if (++passes == 1) throw std::runtime_error("clock failed");
        stop.request_stop();  // this pass is the last
        return job.clock.now();
    };
    // Runs on the test's own thread, so an exception that escaped would be caught here instead of
    // ending the program.
    EXPECT_NO_THROW(run_job_registry_sweeper(job.registry, job.options, failing_first, 1ms, stop.get_token()));
    EXPECT_EQ(passes, 2);
    auto g = job.registry->mutex.lock();
    // The lock must still be granted: the failed first pass may not leave the registry poisoned.
    ASSERT_TRUE(g);
    EXPECT_TRUE(job.registry->jobs.empty());
    auto t = job.table->mutex.lock();
    EXPECT_TRUE(job.table->jobs.empty());
}

}  // namespace
}  // namespace corv
