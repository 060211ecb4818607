// Eight threads register, cancel and finish jobs and uploads while sweepers run. Meant to be run
// under ThreadSanitizer as well as in the normal build.

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/job_registry.hpp"
#include "common/manual_clock.hpp"
#include "common/upload_registry.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

struct StressJob {
    std::vector<int> data = std::vector<int>(16, 1);
};

// Three helper threads (two sweepers and one that moves the clock) run beside the workers, all
// sharing one listing table. Every job and upload must end by its own thread, by an abort or by a
// sweep, so the test passes only when the registries, the side map and the table are all empty at
// the end.
TEST(RegistryStress, ConcurrentJobsUploadsAndSweepers) {
    ManualClock clock;
    auto table = std::make_shared<FilledJobs>();
    auto first = std::make_shared<JobRegistry<StressJob>>();
    auto second = std::make_shared<JobRegistry<StressJob, StressJob>>();
    SourceUploads uploads;
    StaleUploadSweepSet sweep_set{nullptr, nullptr, &uploads, nullptr, nullptr, nullptr};

    SweepOptions first_options;
    first_options.table = table;
    SweepOptions second_options;
    second_options.table = table;
    // Both registries draw the same ids and share one table, so an image job is listed at its id
    // plus this offset: job 5 of each registry gets two separate listings. The workers add the
    // same offset when they list and cancel.
    second_options.id_offset = kImageJobIdOffset;
    second_options.clean_side_table = true;

    // Ends the clock thread only; the sweepers end through their stop tokens.
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint64_t> swept_or_cancelled{0};
    {
        // Declared after everything the threads capture by reference, so leaving the block asks
        // for a stop and joins them while those objects still exist.
        std::vector<std::jthread> threads;
        threads.emplace_back([&](std::stop_token stop) {
            run_job_registry_sweeper(first, first_options, clock.source(), 200us, stop);
        });
        threads.emplace_back([&](std::stop_token stop) {
            run_job_registry_sweeper(second, second_options, clock.source(), 200us, stop);
        });
        threads.emplace_back([&] {
            while (running.load()) {
                // Manual time runs far ahead of real time, so entries can grow old while their
                // worker is still between two steps.
                clock.advance(3s);
                std::this_thread::sleep_for(100us);
            }
        });
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // A fixed seed for each thread (1, 7920, 15839 and so on) repeats its draws from
                // run to run; only the interleaving differs.
                std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 1);
                for (int i = 0; i < 3000; ++i) {
                    // A small id space makes ids collide across threads and reuse.
                    const std::uint64_t id = random() % 64;
                    const int action = static_cast<int>(random() % 4);
                    // Made anew for each round, so the flag's address also tells this job apart
                    // from a later one under the same id.
                    CancelFlag flag = make_cancel_flag();
                    if (action == 0 || action == 1) {
                        // Register an owned job, then list it; work runs and finishes.
                        const bool image = action == 1;
                        bool inserted = false;
                        if (image) {
                            auto g = second->mutex.lock();
                            if (!g) continue;
                            // An id already in use keeps its running job, and this round is then
                            // given up before anything is listed.
                            inserted = second->jobs.try_emplace(id, JobEntry<StressJob>{std::make_shared<StressJob>(),
                                                                                       clock.now(), flag})
                                           .second;
                            // Written under the same lock as the job, so no holder of that lock
                            // finds one without the other.
                            if (inserted) second->side[id] = std::make_shared<StressJob>();
                        } else {
                            auto g = first->mutex.lock();
                            if (!g) continue;
                            inserted = first->jobs.try_emplace(id, JobEntry<StressJob>{std::make_shared<StressJob>(),
                                                                                      clock.now(), flag})
                                           .second;
                        }
                        if (!inserted) continue;
                        const std::uint64_t listed_id = image ? id + kImageJobIdOffset : id;
                        {
                            // The registry's lock is already released here, so a sweep may take
                            // the job out before it is listed.
                            auto g = table->mutex.lock();
                            if (g) table->jobs[listed_id] = flag;
                        }
                        if (random() % 3 == 0) raise_cancel_flag(flag);  // the page cancels
                        // Work polls its flag, then the job takes itself out of its registry.
                        if (is_cancelled(flag)) swept_or_cancelled.fetch_add(1);
                        bool took = false;
                        if (image) {
                            auto g = second->mutex.lock();
                            auto it = second->jobs.find(id);
                            // Between the two locks a sweep may have removed this job and another
                            // thread may have registered the same id; comparing flags keeps this
                            // thread from erasing that newer job.
                            if (g && it != second->jobs.end() && it->second.cancel.get() == flag.get()) {
                                second->jobs.erase(it);
                                second->side.erase(id);
                                took = true;
                            }
                        } else {
                            auto g = first->mutex.lock();
                            auto it = first->jobs.find(id);
                            if (g && it != first->jobs.end() && it->second.cancel.get() == flag.get()) {
                                first->jobs.erase(it);
                                took = true;
                            }
                        }
                        if (took) finished.fetch_add(1);
                        // Runs even when the job was no longer in its registry: a job swept before
                        // it was listed would otherwise leave its listing behind. The flag goes
                        // along because the id may by now list another job.
                        remove_job_if_current(*table, listed_id, flag);
                    } else if (action == 2) {
                        // An upload begins (sweeping stale ones), takes a chunk and is aborted.
                        SourceUploadContract contract{1, "source70y-v1", 4, 4, 0, false};
                        auto upload = begin_source_upload70y(contract, {}, clock.now());
                        ASSERT_TRUE(upload);
                        CancelFlag upload_flag = upload->cancel;
                        const std::uint64_t upload_id = 1000 + id;
                        {
                            // Wherever both locks are held, the table's is taken before the
                            // uploads'. Taking them the other way round in one place could
                            // deadlock two workers.
                            auto j = table->mutex.lock();
                            if (!j) continue;
                            if (!sweep_stale_uploads(table->jobs, sweep_set, clock.now())) continue;
                            auto u = uploads.mutex.lock();
                            // Both maps are checked before either is changed, so an upload is
                            // added to both or to neither.
                            if (!u || table->jobs.contains(upload_id) || uploads.uploads.contains(upload_id)) continue;
                            table->jobs.emplace(upload_id, upload_flag);
                            uploads.uploads.emplace(upload_id, std::move(*upload));
                        }
                        {
                            auto j = table->mutex.lock();
                            auto u = uploads.mutex.lock();
                            // Looked up again because the locks were released in between: the
                            // upload may be gone, or another thread's may stand under this id.
                            auto it = uploads.uploads.find(upload_id);
                            if (it != uploads.uploads.end()) {
                                const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                                (void)append_bounded_binary_chunk(it->second, it->second.bytes.size(), bytes,
                                                                  clock.now());
                            }
                        }
                        // About half the uploads are left in place, so that the sweeps have stale
                        // ones to clear.
                        if (random() % 2 == 0) {
                            auto j = table->mutex.lock();
                            auto u = uploads.mutex.lock();
                            auto it = uploads.uploads.find(upload_id);
                            if (it != uploads.uploads.end()) {
                                raise_cancel_flag(it->second.cancel);
                                // Must come before the erase, which would destroy the flag that is
                                // read here through the iterator.
                                remove_job_if_current_locked(table->jobs, upload_id, it->second.cancel);
                                uploads.uploads.erase(it);
                            }
                        }
                    } else {
                        // Cancel by id through the table, as the cancel command does.
                        auto g = table->mutex.lock();
                        if (!g) continue;
                        auto it = table->jobs.find(random() % 2 ? id : id + kImageJobIdOffset);
                        // Only raises the flag; the listing stays until the job's own thread or a
                        // sweep removes it.
                        if (it != table->jobs.end()) raise_cancel_flag(it->second);
                    }
                }
            });
        }
        // Indexes 0 to 2 are the helpers, which do not end by themselves, so only the workers are
        // joined here. A further helper started before the workers would shift this start.
        for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
        // Must precede the end of the block, whose join would otherwise wait for the clock thread
        // without end.
        running.store(false);
    }
    // Everything left is idle now: one more pass of each sweeper and of the upload sweep clears it.
    clock.advance(600s);
    sweep_job_registry_once(*first, first_options, clock.now());
    sweep_job_registry_once(*second, second_options, clock.now());
    {
        auto g = table->mutex.lock();
        ASSERT_TRUE(g);
        ASSERT_TRUE(sweep_stale_uploads(table->jobs, sweep_set, clock.now()));
    }
    EXPECT_TRUE(first->jobs.empty());
    EXPECT_TRUE(second->jobs.empty());
    EXPECT_TRUE(second->side.empty());
    EXPECT_TRUE(uploads.uploads.empty());
    EXPECT_TRUE(table->jobs.empty()) << table->jobs.size() << " listings outlived their jobs";
    // The workers pass over a failed lock silently, so a poisoned table would show here rather
    // than in the loop.
    EXPECT_FALSE(table->mutex.poisoned());
    // Guards against empty registries that prove nothing because no job ever ran. A cancelled job
    // that also took itself out counts in both figures.
    EXPECT_GT(finished.load() + swept_or_cancelled.load(), 0u);
}

}  // namespace
}  // namespace corv
