#include "common/scoped_workers.hpp"
#include "common/refused_threads.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

namespace corv {
namespace {

TEST(ScopedWorkers, SlotsHoldResultsInItemOrder) {
    std::vector<std::vector<int>> slots(6, std::vector<int>{-1});
    const std::vector<int> context = {10, 20, 30, 40, 50, 60};
    const auto result = run_scoped_per_item(std::span(slots), context, nullptr,
                                            [](std::vector<int>& slot, const std::vector<int>& ctx,
                                               const std::atomic<bool>*, std::size_t i) {
                                                // Later items finish first.
                                                std::this_thread::sleep_for(std::chrono::milliseconds(6 - i));
                                                slot = {ctx[i], static_cast<int>(i)};
                                            });
    ASSERT_TRUE(result.has_value());
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], (std::vector<int>{context[i], static_cast<int>(i)}));
    std::vector<int> none;
    EXPECT_TRUE(run_scoped_per_item(std::span(none), 0, nullptr, [](int&, int, const std::atomic<bool>*, std::size_t) {}));
}

TEST(ScopedWorkers, CancelledBodiesLeaveTheirSlotsEmpty) {
    std::atomic<bool> cancel{true};
    std::vector<std::vector<int>> slots(3);
    ASSERT_TRUE(run_scoped_per_item(std::span(slots), 0, &cancel,
                                    [](std::vector<int>& slot, int, const std::atomic<bool>* flag, std::size_t) {
                                        if (flag != nullptr && flag->load()) return;
                                        slot.push_back(1);
                                    }));
    for (const auto& s : slots) EXPECT_TRUE(s.empty());
}

TEST(ScopedWorkers, AFailureIsReportedAfterEveryWorkerEnded) {
    std::atomic<int> finished{0};
    std::vector<int> slots(4, 0);
    const auto result = run_scoped_per_item(std::span(slots), 0, nullptr, [&](int& slot, int, const std::atomic<bool>*, std::size_t i) {
        if (i == 1) throw std::runtime_error("ring 1 could not be traced");
        if (i == 3) throw std::runtime_error("ring 3 failed too");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slot = 1;
        finished.fetch_add(1);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "A contour worker failed: ring 1 could not be traced");
    EXPECT_EQ(finished.load(), 2);  // the others ran to their end before the report
    EXPECT_EQ(slots, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_THROW(run_scoped_workers(3, [](std::size_t k) { if (k == 2) throw std::logic_error("x"); }), std::logic_error);
}

// The caller's own work beside the bodies runs on the calling thread while they run (here the bodies
// wait for it), and its failure comes after every body has ended and after the bodies' own failures.
TEST(ScopedWorkers, WorkBesideTheBodiesRunsOnTheCallingThreadMeanwhile) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> beside_done{false};
    std::atomic<int> finished{0};
    std::thread::id beside_thread;
    run_scoped_workers(
        4,
        [&](std::size_t) {
            while (!beside_done.load()) std::this_thread::yield();
            finished.fetch_add(1);
        },
        [&] {
            beside_thread = std::this_thread::get_id();
            beside_done.store(true);
        });
    EXPECT_EQ(beside_thread, caller);
    EXPECT_EQ(finished.load(), 4);

    finished = 0;
    EXPECT_THROW(run_scoped_workers(
                     3,
                     [&](std::size_t) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         finished.fetch_add(1);
                     },
                     [] { throw std::runtime_error("beside"); }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 3);
    EXPECT_THROW(run_scoped_workers(
                     2, [](std::size_t k) { if (k == 1) throw std::logic_error("body"); },
                     [] { throw std::runtime_error("beside"); }),
                 std::logic_error);
}

// Threads are kept between calls: teams started inside a team's bodies still get threads of their own
// (a body never waits behind another), every body runs on a different thread from its teammates, and
// a child process forked after earlier teams starts threads of its own.
TEST(ScopedWorkers, KeptThreadsServeNestedTeamsAndForkedChildren) {
    for (int round = 0; round < 50; ++round) {
        std::vector<int> cells(16, 0);
        run_scoped_workers(4, [&](std::size_t k) {
            run_scoped_workers(4, [&](std::size_t j) { cells[k * 4 + j] = static_cast<int>(k * 4 + j); });
        });
        for (int i = 0; i < 16; ++i) ASSERT_EQ(cells[static_cast<std::size_t>(i)], i) << round;
    }
    // All bodies of one team wait for each other: only distinct threads can get past the count.
    std::atomic<int> arrived{0};
    std::vector<std::thread::id> ids(6);
    run_scoped_workers(6, [&](std::size_t k) {
        ids[k] = std::this_thread::get_id();
        arrived.fetch_add(1);
        while (arrived.load() < 6) std::this_thread::yield();
    });
    for (std::size_t a = 0; a < ids.size(); ++a) {
        for (std::size_t b = a + 1; b < ids.size(); ++b) EXPECT_NE(ids[a], ids[b]);
    }
#if defined(__SANITIZE_THREAD__)
    return;  // the thread sanitizer stops a child of a threaded process as soon as it starts a thread
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a team waiting for threads the child does not have would hang: end instead
        std::atomic<int> sum{0};
        run_scoped_workers(4, [&](std::size_t k) { sum.fetch_add(static_cast<int>(k) + 1); });
        _exit(sum.load() == 10 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A body no thread can be started for runs on the calling thread, in turn, before the work beside,
// where the plain call answers the start failure. A child process whose address space leaves no
// room for a new thread's stack stands for a system that will not start one; the one thread it kept
// from before the limit still takes the first body, so the bodies are split between a thread and the
// caller as they are when the system refuses only some threads.
TEST(ScopedWorkers, BodiesNoThreadStartsForRunInTurnOnTheCaller) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    const auto keep_one_thread = [] { run_scoped_workers(1, [](std::size_t) {}); };
    const int code = exit_code_where_threads_are_refused(
        [] {
            try {
                run_scoped_workers(2, [](std::size_t) {}, [] {});
                return 5;  // the second thread's start failure was not answered
            } catch (const std::system_error&) {
            }
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<int> runs[3] = {0, 0, 0};
            std::atomic<bool> on_caller[3] = {false, false, false};
            bool beside_after_all = false;
            try {
                run_scoped_workers_or_in_turn(
                    3,
                    [&](std::size_t k) {
                        runs[k].fetch_add(1);
                        on_caller[k].store(std::this_thread::get_id() == caller);
                    },
                    [&] {
                        // The kept thread's body may still be running; the bodies in turn have ended.
                        beside_after_all = runs[1].load() == 1 && runs[2].load() == 1;
                    });
            } catch (...) {
                return 6;
            }
            const bool each_once = runs[0].load() == 1 && runs[1].load() == 1 && runs[2].load() == 1;
            const bool split = !on_caller[0].load() && on_caller[1].load() && on_caller[2].load();
            if (!each_once || !split || !beside_after_all) return 7;
            // The lowest failing body wins, whether it failed on a thread or in turn.
            std::string kept;
            try {
                run_scoped_workers_or_in_turn(
                    3,
                    [](std::size_t k) {
                        if (k == 0) throw std::runtime_error("first");
                        if (k == 2) throw std::runtime_error("third");
                    },
                    [] {});
            } catch (const std::runtime_error& e) {
                kept = e.what();
            }
            return kept == "first" ? 0 : 8;
        },
        keep_one_thread);
    EXPECT_EQ(code, 0) << "3: no limit set, 4: a thread started, 5: the plain call's start failure lost, 6: in "
                          "turn failed, 7: a body run twice, not at all or on the wrong thread, or beside first, "
                          "8: not the lowest body's failure";
}

// The item helpers' bodies take their items wherever they run: where no thread can be started the
// calling thread takes them all and the answer is the threaded one. Their callers hold registry and
// session locks, which a start failure unwinding through them would leave poisoned.
TEST(ScopedWorkers, ItemHelpersAnswerOnTheCallerWhenNoThreadStarts) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    constexpr std::size_t n = 1000;
    // Each item of [0, n) taken exactly once by a helper that cuts n into ranges or free blocks.
    const auto each_once = [](const std::function<void(std::vector<std::atomic<int>>&)>& take) {
        std::vector<std::atomic<int>> taken(n);
        take(taken);
        return std::all_of(taken.begin(), taken.end(), [](const std::atomic<int>& t) { return t.load() == 1; });
    };
    const auto take_blocks = [](std::vector<std::atomic<int>>& taken, FreeBlocks& blocks) {
        for (ItemRange r; blocks.take(r);)
            for (std::size_t i = r.begin; i < r.end; ++i) taken[i].fetch_add(1);
    };
    const std::vector<std::function<bool()>> helpers = {
        [&] {
            return each_once([](auto& taken) {
                run_in_item_ranges(n, 1, [&](ItemRange r) {
                    for (std::size_t i = r.begin; i < r.end; ++i) taken[i].fetch_add(1);
                });
            });
        },
        [&] {
            return each_once([&](auto& taken) {
                FreeBlocks blocks(n, 16);
                run_on_workers_or_here(3, [&] { take_blocks(taken, blocks); });
            });
        },
        [&] {
            return each_once([&](auto& taken) {
                FreeBlocks blocks(n, 16);
                run_on_workers_and_here(3, [&] { take_blocks(taken, blocks); });
            });
        },
        [] { return any_in_item_ranges(n, 1, [](std::size_t i) { return i == 777; }); },
        [] { return first_in_item_ranges(n, 1, [](std::size_t i) { return i >= 600 && i % 7 == 0; }) == 602u; },
    };
    const int code = exit_code_where_threads_are_refused([&] {
        for (std::size_t k = 0; k < helpers.size(); ++k) {
            try {
                if (!helpers[k]()) return 5 + 2 * static_cast<int>(k);
            } catch (...) {
                return 6 + 2 * static_cast<int>(k);
            }
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "3: no limit set, 4: a thread started; from 5, helper (code - 5) / 2 answered wrongly "
                          "(odd) or threw (even): ranges, workers or here, workers and here, any, first";
}

// Calls back to back find a thread still awake from the call before: the awake path must take tasks,
// not only be counted. Even on a machine loaded well past its processors most tasks are taken awake,
// so thousands of calls with none would be the path itself failing.
TEST(ScopedWorkers, BackToBackCallsFindThreadsAwake) {
    constexpr std::size_t kTeam = 4;
    run_scoped_workers(kTeam, [](std::size_t) {});
    const IdleTaskCounts start = idle_task_counts();
    std::uint64_t awake = 0;
    for (int call = 0; call < 5'000 && awake == 0; ++call) {
        run_scoped_workers(kTeam, [](std::size_t) {});
        awake = idle_task_counts().awake - start.awake;
    }
    EXPECT_GT(awake, 0u);
}

// A pause between two calls on the calling thread: asleep when long, spinning when short (a sleep
// that short would last far longer than asked).
void pause_between_calls(std::chrono::microseconds length) {
    if (length >= std::chrono::microseconds{1000}) {
        std::this_thread::sleep_for(length);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A kept thread waits awake for a short while after its task, then sleeps. Calls that follow each
// other at once, just inside or just past that while, or long after, each hand every body to exactly
// one thread exactly once (a task seen awake and then again from sleep, or lost between the two,
// shows as a wrong slot, a wrong count or a hang); after a long pause the threads were asleep.
TEST(ScopedWorkers, IdleThreadsTakeTasksAwakeOrAfterSleeping) {
    using std::chrono::microseconds;
    struct Pause {
        const char* what;
        microseconds length;
        int calls;
    };
    const Pause pauses[] = {
        {"none", microseconds{0}, 300},      {"a few microseconds", microseconds{5}, 200},
        {"about the awake while", microseconds{50}, 100}, {"just past it", microseconds{120}, 100},
        {"long: asleep", microseconds{50'000}, 4},
    };
    constexpr std::size_t kTeam = 4;
    run_scoped_workers(kTeam, [](std::size_t) {});  // the threads exist before the counts are read
    for (const Pause& pause : pauses) {
        for (int call = 0; call < pause.calls; ++call) {
            pause_between_calls(pause.length);
            const IdleTaskCounts before = idle_task_counts();
            std::vector<int> slots(kTeam, -1);
            std::atomic<int> ran{0};
            run_scoped_workers(kTeam, [&](std::size_t k) {
                slots[k] = call * 10 + static_cast<int>(k);
                ran.fetch_add(1);
            });
            const IdleTaskCounts after = idle_task_counts();
            ASSERT_EQ(ran.load(), static_cast<int>(kTeam)) << pause.what << " " << call;
            for (std::size_t k = 0; k < kTeam; ++k) ASSERT_EQ(slots[k], call * 10 + static_cast<int>(k)) << pause.what;
            ASSERT_EQ((after.awake - before.awake) + (after.woken - before.woken), kTeam) << pause.what << " " << call;
            // Far past the awake while every thread has gone to sleep (one preempted for all of the
            // pause may still find its task awake).
            if (pause.length >= microseconds{1000}) {
                EXPECT_GE(after.woken - before.woken, 1u) << pause.what;
            }
        }
    }
}

// While a job keeps the threads awake, a call after a pause longer than the idle wait but shorter
// than the kept one finds them awake; once no job keeps them, a long pause finds them asleep. Every
// body still runs once and every task is counted once either way. The machine may preempt a waiting
// thread, so each phase asks only that some of its calls show it, and the end of the hold is shown by
// a pause past the kept wait too (on a loaded machine a thread preempted through a short pause still
// finds its task awake).
TEST(ScopedWorkers, ThreadsKeptAwakeBetweenAJobsStagesOnlyWhileItLasts) {
    using std::chrono::microseconds;
    constexpr std::size_t kTeam = 4;
    struct Phase {
        const char* what;
        int keepers;          // KeptThreadsAwake made for the calls (with two, one ends before them)
        microseconds pause;   // between calls
        bool awake_shown;     // some task taken awake (else: some task taken after a sleep)
    };
    const Phase phases[] = {
        {"kept by one job", 1, microseconds{150}, true},  // past the idle wait, well inside the kept one
        {"kept by two jobs, one ended", 2, microseconds{150}, true},
        {"no job keeps them", 0, microseconds{20'000}, false},
    };
    run_scoped_workers(kTeam, [](std::size_t) {});
    for (const Phase& phase : phases) {
        std::vector<std::unique_ptr<KeptThreadsAwake>> keepers;
        for (int k = 0; k < phase.keepers; ++k) keepers.push_back(std::make_unique<KeptThreadsAwake>());
        if (phase.keepers > 1) keepers.pop_back();  // one of two ending leaves the other's hold
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the threads asleep before the phase
        run_scoped_workers(kTeam, [](std::size_t) {});
        std::uint64_t shown = 0;
        for (int call = 0; call < 2'000 && shown == 0; ++call) {
            pause_between_calls(phase.pause);
            const IdleTaskCounts before = idle_task_counts();
            std::atomic<int> ran{0};
            run_scoped_workers(kTeam, [&](std::size_t) { ran.fetch_add(1); });
            const IdleTaskCounts after = idle_task_counts();
            ASSERT_EQ(ran.load(), static_cast<int>(kTeam)) << phase.what;
            ASSERT_EQ((after.awake - before.awake) + (after.woken - before.woken), kTeam) << phase.what;
            shown = phase.awake_shown ? after.awake - before.awake : after.woken - before.woken;
        }
        EXPECT_GT(shown, 0u) << phase.what;
    }
}

// A call, a team and free blocks taken beside the workers return only once every body has ended and
// its writes are seen, whether the caller waits awake for them (while a job keeps its threads
// awake, or after the last free block) or asleep, and whichever ends last: the bodies together, one
// well after the others, the calling thread's own work after all of them, or a body longer than the
// caller waits awake.
TEST(ScopedWorkers, CallsEndOnlyAfterEveryBodyEndedAwakeOrAsleep) {
    using std::chrono::microseconds;
    constexpr std::size_t kTeam = 4;
    struct Ending {
        const char* what;
        microseconds body;    // body k works body * k (the last body longest)
        microseconds beside;  // the calling thread's own work meanwhile
    };
    const Ending endings[] = {
        {"together at once", microseconds{0}, microseconds{0}},
        {"a few microseconds apart", microseconds{3}, microseconds{0}},
        {"the last well after the caller", microseconds{40}, microseconds{5}},
        {"the caller last", microseconds{2}, microseconds{60}},
        {"the last past the wait awake", microseconds{200}, microseconds{0}},
    };
    for (const bool kept : {true, false}) {
        std::optional<KeptThreadsAwake> keeper;
        if (kept) keeper.emplace();
        for (const Ending& ending : endings) {
            for (int call = 0; call < 30; ++call) {
                std::vector<int> slots(kTeam, -1);
                std::atomic<int> running{0};
                const auto body = [&](std::size_t k) {
                    running.fetch_add(1);
                    pause_between_calls(ending.body * static_cast<int>(k));
                    slots[k] = call + static_cast<int>(k);
                    running.fetch_sub(1);
                };
                run_scoped_workers(kTeam, body, [&] { pause_between_calls(ending.beside); });
                ASSERT_EQ(running.load(), 0) << ending.what << (kept ? ", kept" : "");
                for (std::size_t k = 0; k < kTeam; ++k) {
                    ASSERT_EQ(slots[k], call + static_cast<int>(k)) << ending.what << (kept ? ", kept" : "");
                }
                slots.assign(kTeam, -1);
                run_scoped_rounds(kTeam, body, [&](const std::function<void()>& run_round) {
                    run_round();
                    pause_between_calls(ending.beside);
                });
                ASSERT_EQ(running.load(), 0) << ending.what << (kept ? ", kept, rounds" : ", rounds");
                for (std::size_t k = 0; k < kTeam; ++k) {
                    ASSERT_EQ(slots[k], call + static_cast<int>(k)) << ending.what << (kept ? ", kept" : "");
                }
                // Free blocks taken by the workers and the calling thread: block k works as body k.
                slots.assign(kTeam, -1);
                FreeBlocks blocks(kTeam, 1);
                run_on_workers_and_here(kTeam, [&] {
                    for (ItemRange block; blocks.take(block);) body(block.begin);
                });
                ASSERT_EQ(running.load(), 0) << ending.what << (kept ? ", kept, blocks" : ", blocks");
                for (std::size_t k = 0; k < kTeam; ++k) {
                    ASSERT_EQ(slots[k], call + static_cast<int>(k)) << ending.what << (kept ? ", kept" : "");
                }
            }
        }
    }
}

// A process may end while its kept threads still wait awake for tasks.
TEST(ScopedWorkers, TheProcessEndsWhileKeptThreadsWaitAwake) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer stops a child of a threaded process as soon as it starts a thread";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        std::atomic<int> sum{0};
        for (int call = 0; call < 20; ++call) {
            run_scoped_workers(6, [&](std::size_t k) { sum.fetch_add(static_cast<int>(k)); });
        }
        std::exit(sum.load() == 20 * 15 ? 0 : 1);  // the threads have just been handed back: still awake
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Rounds of one team: every round sees what the calling thread wrote before it and each body's writes
// are seen after it, a body keeps its thread from round to round, rounds that follow each other after
// a pause (threads asleep) still run, a failure in a round reaches the caller from the lowest body and
// leaves the team usable, and a failure of the conductor ends the team.
TEST(ScopedRounds, RoundsSeeEachOthersWritesAndReportTheLowestFailure) {
    constexpr std::size_t kTeam = 5;
    std::vector<long> values(kTeam, 0);
    std::vector<std::thread::id> ids(kTeam);
    std::vector<int> moved(kTeam, 0);
    long base = 0;
    int rounds = 0;
    run_scoped_rounds(
        kTeam,
        [&](std::size_t k) {
            const std::thread::id id = std::this_thread::get_id();
            if (ids[k] != id) ++moved[k];
            ids[k] = id;
            values[k] = base + static_cast<long>(k);
        },
        [&](const std::function<void()>& run_round) {
            for (int r = 0; r < 400; ++r) {
                base = 1000L * r;
                if (r % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the team sleeps
                run_round();
                ++rounds;
                for (std::size_t k = 0; k < kTeam; ++k) ASSERT_EQ(values[k], 1000L * r + static_cast<long>(k)) << r;
            }
        });
    EXPECT_EQ(rounds, 400);
    EXPECT_EQ(moved, std::vector<int>(kTeam, 1));  // each body's first round only
    for (std::size_t a = 0; a < kTeam; ++a)
        for (std::size_t b = a + 1; b < kTeam; ++b) EXPECT_NE(ids[a], ids[b]);

    int failed_rounds = 0;
    int after = 0;
    run_scoped_rounds(
        3,
        [&](std::size_t k) {
            if (base == 1 && k >= 1) throw std::runtime_error(k == 1 ? "body 1" : "body 2");
        },
        [&](const std::function<void()>& run_round) {
            for (base = 0; base < 3; ++base) {
                try {
                    run_round();
                    ++after;
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "body 1");
                    ++failed_rounds;
                }
            }
        });
    EXPECT_EQ(failed_rounds, 1);
    EXPECT_EQ(after, 2);
    EXPECT_THROW(run_scoped_rounds(4, [](std::size_t) {},
                                   [](const std::function<void()>& run_round) {
                                       run_round();
                                       throw std::logic_error("conductor");
                                   }),
                 std::logic_error);
    run_scoped_rounds(4, [](std::size_t) { FAIL() << "no round was asked for"; }, [](const std::function<void()>&) {});
}

// Rounds of several widths on one team, as a caller's stages of different worker counts use it:
// every body of a round runs exactly once and only its own bodies run, body k keeps member k's thread
// from round to round whatever the widths between, a round wider than the team still runs every body
// on threads of their own, the last round runs on the members and any round after it on threads of
// their own, and a failure reaches the caller from the lowest body and leaves the team usable.
TEST(ScopedTeam, RoundsOfAnyWidthRunEachBodyOnceOnItsMember) {
    constexpr std::size_t kTeam = 6;
    struct Case {
        std::size_t width;
        bool pause;  // the members fall asleep before the round
    };
    const std::vector<Case> cases = {{kTeam, false}, {3, false}, {1, false}, {0, false}, {kTeam, true},
                                     {2, true},      {kTeam + 3, false}, {4, false}, {kTeam, false}};
    std::vector<std::thread::id> member(kTeam);
    run_scoped_team(kTeam, [&](const TeamRound& round, const TeamRound& last_round) {
        for (std::size_t c = 0; c < cases.size() + 2; ++c) {
            // After the table: the team's last round, then one more (on threads of its own).
            const std::size_t after = c == cases.size() ? 2 : 3;
            const Case at = c < cases.size() ? cases[c] : Case{after, false};
            if (at.pause) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::vector<std::atomic<int>> runs(kTeam + 8);
            std::vector<std::thread::id> ids(at.width);
            (c == cases.size() ? last_round : round)(at.width, [&](std::size_t k) {
                runs[k].fetch_add(1);
                ids[k] = std::this_thread::get_id();
            });
            for (std::size_t k = 0; k < runs.size(); ++k) {
                ASSERT_EQ(runs[k].load(), k < at.width ? 1 : 0) << "case " << c << ", body " << k;
            }
            if (at.width > kTeam || c > cases.size()) continue;  // threads of its own
            for (std::size_t k = 0; k < at.width; ++k) {
                if (member[k] == std::thread::id{}) member[k] = ids[k];
                EXPECT_EQ(ids[k], member[k]) << "case " << c << ", body " << k;
                EXPECT_NE(ids[k], std::this_thread::get_id());
            }
        }
    });
    for (std::size_t a = 0; a < kTeam; ++a)
        for (std::size_t b = a + 1; b < kTeam; ++b) EXPECT_NE(member[a], member[b]);

    // Narrow rounds back to back: a member left out of one may first look when the next has started,
    // and must run that one's body once, not the one it passed over as well.
    std::vector<std::atomic<int>> runs(kTeam);
    int wrong = 0;
    run_scoped_team(kTeam, [&](const TeamRound& round, const TeamRound& last_round) {
        for (int r = 0; r < 600; ++r) {
            const std::size_t width = r % 3 == 2 ? kTeam : static_cast<std::size_t>(1 + r % 2);
            for (auto& n : runs) n.store(0);
            round(width, [&](std::size_t k) { runs[k].fetch_add(1); });
            for (std::size_t k = 0; k < kTeam; ++k) wrong += runs[k].load() != (k < width ? 1 : 0) ? 1 : 0;
        }
        last_round(0, [](std::size_t) { ADD_FAILURE() << "a body of an empty round ran"; });
    });
    EXPECT_EQ(wrong, 0);

    int after = 0;
    run_scoped_team(4, [&](const TeamRound& round, const TeamRound&) {
        for (const std::size_t width : {std::size_t{3}, std::size_t{6}}) {
            try {
                round(width, [](std::size_t k) {
                    if (k >= 1) throw std::runtime_error("body " + std::to_string(k));
                });
                ADD_FAILURE() << "no failure reached the caller";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "body 1") << width;
            }
        }
        std::atomic<int> ran{0};
        round(4, [&](std::size_t) { ran.fetch_add(1); });
        after = ran.load();
    });
    EXPECT_EQ(after, 4);
}
}  // namespace
}  // namespace corv

namespace corv {
namespace {

// Bodies are spread over the processors, but no kept thread may stay tied to one: a later body on
// that thread would wait for its processor while others stand idle.
TEST(ScopedWorkers, BodiesKeepTheCallersWholeProcessorSet) {
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    const auto whole_set = [&own] {
        cpu_set_t seen;
        return sched_getaffinity(0, sizeof seen, &seen) == 0 && CPU_EQUAL(&seen, &own);
    };
    constexpr std::size_t kTeam = 12;  // more than some machines have processors: places wrap around
    for (int call = 0; call < 3; ++call) {
        std::vector<int> whole(kTeam, 0);
        run_scoped_workers(kTeam, [&](std::size_t k) { whole[k] = whole_set() ? 1 : 0; });
        EXPECT_EQ(whole, std::vector<int>(kTeam, 1)) << call;
        std::vector<int> every_round(kTeam, 1);
        run_scoped_rounds(
            kTeam, [&](std::size_t k) { every_round[k] &= whole_set() ? 1 : 0; },
            [](const std::function<void()>& run_round) {
                for (int r = 0; r < 3; ++r) run_round();
            });
        EXPECT_EQ(every_round, std::vector<int>(kTeam, 1)) << call;
    }
    // Body k of the next call gets thread k of the last: it is already where it was settled.
    std::vector<std::thread::id> first(kTeam);
    std::vector<std::thread::id> second(kTeam);
    run_scoped_workers(kTeam, [&](std::size_t k) { first[k] = std::this_thread::get_id(); });
    run_scoped_workers(kTeam, [&](std::size_t k) { second[k] = std::this_thread::get_id(); });
    EXPECT_EQ(first, second);
}

TEST(ScopedRanges, CutsConsecutiveRangesOfCeilNOverT) {
    const auto r = cut_into_ranges(10, 4);  // ceil(10 / 4) = 3
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].begin, 0u);
    EXPECT_EQ(r[3].begin, 9u);
    EXPECT_EQ(r[3].end, 10u);
    EXPECT_EQ(cut_into_ranges(9, 4).size(), 3u);  // ceil 3: three full ranges, no empty fourth
    EXPECT_TRUE(cut_into_ranges(0, 4).empty());
    EXPECT_EQ(cut_into_ranges(5, 0).size(), 1u);
    EXPECT_GE(reported_processor_count(), 1u);
}

TEST(ScopedRanges, ResultsInRangeOrderAndFailuresAfterTheJoin) {
    const auto sums = run_scoped_ranges<std::size_t>(100, 7, [](const ItemRange& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 - r.begin));  // later ranges finish first
        std::size_t s = 0;
        for (std::size_t i = r.begin; i < r.end; ++i) s += i;
        return s;
    });
    ASSERT_TRUE(sums.has_value());
    ASSERT_EQ(sums->size(), 7u);
    EXPECT_EQ((*sums)[0], 0u + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 14);
    std::atomic<int> finished{0};
    const auto failed = run_scoped_ranges<int>(40, 4, [&](const ItemRange& r) -> int {
        if (r.begin == 10) throw std::runtime_error("second");
        if (r.begin == 30) throw std::runtime_error("fourth");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.fetch_add(1);
        return 1;
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(worker_failure_text(failed.error()), "second");
    EXPECT_EQ(finished.load(), 2);
}

// A stage cut by its size: every item in exactly one range, a stage too small for two workers on the
// calling thread, never more than kMaxItemWorkers ranges.
TEST(ScopedRanges, ItemRangesCoverEveryItemOnceAndSmallStagesStayOnTheCaller) {
    struct Case {
        std::size_t n, least;
    };
    for (const Case c : {Case{0, 4}, Case{3, 4}, Case{7, 4}, Case{8, 4}, Case{1000, 1}, Case{4173, 128}, Case{5, 0}}) {
        std::vector<int> seen(c.n, 0);
        std::atomic<std::size_t> calls{0};
        std::atomic<bool> elsewhere{false};
        const auto caller = std::this_thread::get_id();
        run_in_item_ranges(c.n, c.least, [&](ItemRange r) {
            calls.fetch_add(1);
            if (std::this_thread::get_id() != caller) elsewhere = true;
            for (std::size_t i = r.begin; i < r.end; ++i) ++seen[i];
        });
        for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i], 1) << c.n << " item " << i;
        const std::size_t workers = item_workers(c.n, c.least);
        EXPECT_GE(workers, 1u);
        EXPECT_LE(workers, kMaxItemWorkers);
        EXPECT_LE(workers, std::max<std::size_t>(1, c.least == 0 ? c.n : c.n / c.least)) << c.n;
        EXPECT_EQ(calls.load(), c.n == 0 ? 0 : cut_into_ranges(c.n, workers).size()) << c.n;
        EXPECT_EQ(elsewhere.load(), workers > 1) << c.n;
    }
}

// Free blocks taken by the workers and the calling thread beside them: every block once, the
// calling thread among the takers only when there are workers, and a failure of the calling
// thread's own share reported after the workers have ended.
TEST(ScopedRanges, WorkersAndTheCallerTakeEveryFreeBlockOnce) {
    for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
        SCOPED_TRACE(workers);
        constexpr std::size_t kItems = 10'007;
        std::vector<int> seen(kItems, 0);
        FreeBlocks blocks(kItems, 16);
        std::atomic<std::size_t> bodies{0};
        std::atomic<bool> caller_took{false};
        const auto caller = std::this_thread::get_id();
        run_on_workers_and_here(workers, [&] {
            bodies.fetch_add(1);
            for (ItemRange r; blocks.take(r);) {
                if (std::this_thread::get_id() == caller) caller_took = true;
                for (std::size_t i = r.begin; i < r.end; ++i) ++seen[i];
                // Slow enough that every taker gets a share while others are still at work.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], 1) << i;
        EXPECT_EQ(bodies.load(), workers > 1 ? workers + 1 : 1);
        EXPECT_TRUE(caller_took.load());
    }
    std::atomic<int> ended{0};
    const auto caller = std::this_thread::get_id();
    EXPECT_THROW(run_on_workers_and_here(3,
                                         [&] {
                                             if (std::this_thread::get_id() == caller) throw std::runtime_error("here");
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                             ended.fetch_add(1);
                                         }),
                 std::runtime_error);
    EXPECT_EQ(ended.load(), 3);
}

// The lowest matching position wins wherever the ranges fall and whichever range finds its own first:
// matches in several ranges, only in the last item, none, and a stage too small to cut.
TEST(ScopedRanges, FirstInRangesIsTheLowestMatch) {
    constexpr std::size_t kItems = 40'000;
    struct Case {
        std::vector<std::size_t> matches;
        std::size_t least;
    };
    const Case cases[] = {{{39'999, 7'777, 20'000, 7'778}, 1'000}, {{kItems - 1}, 1'000}, {{}, 1'000},
                          {{5'001, 5'000}, 1'000}, {{12, 3}, 1'000'000}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> hit(kItems, 0);
        for (const std::size_t m : c.matches) hit[m] = 1;
        const auto first = first_in_item_ranges(kItems, c.least, [&](std::size_t i) { return hit[i] != 0; });
        if (c.matches.empty()) {
            EXPECT_FALSE(first);
        } else {
            ASSERT_TRUE(first);
            EXPECT_EQ(*first, *std::min_element(c.matches.begin(), c.matches.end()));
        }
    }
    EXPECT_FALSE(first_in_item_ranges(0, 1, [](std::size_t) { return true; }));
}

}  // namespace
}  // namespace corv

// Blocks taken by workers as they come free cover the items once each, in blocks whose index is
// their place, the last one short; none for no items or blocks of nothing.
TEST(ScopedWorkers, FreeBlocksHandOutEveryItemOnce) {
    struct Case {
        std::size_t n, block, workers, blocks;
    };
    const Case cases[] = {{0, 256, 4, 0}, {1, 256, 4, 1}, {256, 256, 4, 1}, {257, 256, 4, 2},
                          {9000, 256, 8, 36}, {9000, 256, 1, 36}, {5, 0, 4, 0}, {7, 1, 3, 7}};
    for (const Case& c : cases) {
        corv::FreeBlocks blocks(c.n, c.block);
        EXPECT_EQ(blocks.count(), c.blocks) << c.n << " " << c.block;
        std::vector<std::atomic<int>> seen(c.n);
        std::vector<std::atomic<int>> taken(c.blocks);
        corv::run_on_workers_or_here(c.workers, [&] {
            for (corv::ItemRange block; blocks.take(block);) {
                const std::size_t k = blocks.index_of(block);
                ASSERT_LT(k, c.blocks);
                taken[k].fetch_add(1);
                EXPECT_EQ(block.begin, k * c.block);
                EXPECT_EQ(block.end, std::min(c.n, (k + 1) * c.block));
                for (std::size_t i = block.begin; i < block.end; ++i) seen[i].fetch_add(1);
            }
        });
        for (std::size_t k = 0; k < c.blocks; ++k) EXPECT_EQ(taken[k].load(), 1) << c.n << " block " << k;
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i].load(), c.block != 0 ? 1 : 0) << c.n << " item " << i;
    }
}
