#include "common/scoped_workers.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corv {

namespace {

// How long a yield takes when no other thread wants the processor, at the most.
constexpr std::chrono::microseconds kProcessorWanted{20};

// Looks at ready() awake until it holds or about `awake` has passed, giving the processor up on every
// look after the first few (on an idle machine that returns at once); gives up at once when a yield
// shows that other threads want the processor. Whether ready() held.
template <class Ready>
bool wait_awake(std::chrono::microseconds awake, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + awake;
    for (unsigned looks = 0; !ready(); ++looks) {
        if (looks < 64) continue;
        const auto before = std::chrono::steady_clock::now();
        std::this_thread::yield();
        const auto after = std::chrono::steady_clock::now();
        // A yield that let another thread run means the processor is wanted (the machine is busy):
        // waiting awake would take its time from the work, of this program or of other programs.
        if (after - before > kProcessorWanted || after >= until) return ready();
    }
    return true;
}

// How long a kept thread waits awake for its next task before it sleeps. A sleeping thread on a
// virtual machine starts late (its processor has to be woken, and the system often puts it beside
// another busy thread), which costs a short stage that follows a serial step more than the stage's
// work; a thread still awake takes the task at once. Short, so that threads left idle give their
// processors back soon.
constexpr std::chrono::microseconds kAwakeWhenIdle{50};
// The same while a KeptThreadsAwake lives: longer than the serial steps between one job's stages
// (its own reads, copies and checks on the calling thread), far shorter than a stage.
constexpr std::chrono::microseconds kAwakeWhileKept{400};
std::atomic<std::uint32_t> awake_keepers{0};

// Waits until `remaining` (changed under `mutex` alone, `ended` notified when it reaches 0) is 0,
// and has held `mutex` since, so that whoever brought it to 0 has let go of the mutex and the
// condition: only then may the caller's frame that holds them end. The caller first waits awake for
// up to `awake` (see wait_awake): asleep on the condition it starts again tens of microseconds after
// its last worker ended.
void wait_until_none_left(const std::atomic<std::size_t>& remaining, std::mutex& mutex,
                          std::condition_variable& ended, std::chrono::microseconds awake) {
    std::unique_lock lock(mutex, std::defer_lock);
    if (awake > std::chrono::microseconds{0} &&
        wait_awake(awake, [&] { return remaining.load(std::memory_order_acquire) == 0; })) {
        // The last worker still holds the mutex for its notify a few instructions longer: taken
        // without sleeping on it, which would cost what the wait awake saved.
        for (unsigned tries = 0; tries < 1024 && !lock.try_lock(); ++tries) {
        }
    }
    if (!lock.owns_lock()) lock.lock();
    ended.wait(lock, [&] { return remaining.load(std::memory_order_relaxed) == 0; });
}

// How long the calling thread waits awake for its workers' end. A job that keeps its threads awake
// waits for them after each of its stages, mostly for a few microseconds, and as long as its idle
// threads wait for their next task. A caller that took free blocks beside its workers until none
// was left finds them at their last block: it waits for about as long as an idle thread. Any other
// caller sleeps at once: waiting awake there shortened the programs' lattice fields rather than
// their other stages.
std::chrono::microseconds join_awake_time(bool taking_blocks) {
    if (awake_keepers.load(std::memory_order_relaxed) != 0) return kAwakeWhileKept;
    return taking_blocks ? kAwakeWhenIdle : std::chrono::microseconds{0};
}

std::atomic<std::uint64_t> tasks_taken_awake{0};
std::atomic<std::uint64_t> tasks_taken_woken{0};

// Threads kept between calls. Starting and ending a thread costs more than the work of a short
// stage on a virtual machine (its stack is mapped and unmapped each time), and the engines start a
// team for every iteration. A call leases idle threads for its bodies alone, or starts new ones, and
// hands them back once its last body has ended: no body ever waits behind another call's, so
// nested calls cannot deadlock, and each body still runs on a thread of its own.
class WorkerPool {
public:
    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> task;  // set by the leaser; run once, then cleared
        // Tasks handed over and taken: looked at without the lock while the thread waits awake. The
        // leaser counts a task only once it has let go of the lock, so that a thread that sees it
        // takes the lock without waiting.
        std::atomic<std::uint64_t> handed{0};
        std::uint64_t taken = 0;  // the thread's own
    };

    static WorkerPool& instance() {
        // Never destroyed: idle threads wait for work until the process ends.
        static WorkerPool* pool = [] {
            auto* p = new WorkerPool;
            pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                           [] {
                               // The child has none of these threads: forget them.
                               WorkerPool& self = instance();
                               self.idle_.clear();
                               self.mutex_.unlock();
                           });
            return p;
        }();
        return *pool;
    }

    // An idle worker, or a new one; throws when no thread can be started.
    Worker* lease() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                Worker* w = idle_.back();
                idle_.pop_back();
                return w;
            }
        }
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        std::thread([w] { serve(*w); }).detach();
        return worker.release();  // lives as long as its thread: for the rest of the process
    }

    // Hands back the threads of one call so that the next call leases them in the same order: its
    // body k then finds thread k already on the processor it settled body k on last time.
    void give_back_in_order(const std::vector<Worker*>& leased) {
        std::lock_guard lock(mutex_);
        idle_.insert(idle_.end(), leased.rbegin(), leased.rend());
    }

    // Every idle thread at once, and back again in the order they were in (before any handed back
    // meanwhile, which were idle later).
    // The idle list keeps its room while its threads are taken, so that handing them back needs no
    // memory unless other threads were kept meanwhile.
    std::vector<Worker*> take_idle() {
        std::lock_guard lock(mutex_);
        std::vector<Worker*> taken(idle_);
        idle_.clear();
        return taken;
    }
    void give_back_taken(const std::vector<Worker*>& taken) noexcept {
        std::lock_guard lock(mutex_);
        try {
            idle_.insert(idle_.begin(), taken.begin(), taken.end());
        } catch (...) {
            // No memory for a longer list: the taken threads stay asleep, and later calls start new
            // ones; nothing waits for them.
        }
    }

    static void run(Worker& w, std::function<void()> task) {
        {
            std::lock_guard lock(w.mutex);
            w.task = std::move(task);
        }
        w.handed.fetch_add(1, std::memory_order_release);
        w.wake.notify_one();  // no call into the system when the thread is not asleep
    }

private:
    static void serve(Worker& w) {
        for (;;) {
            const auto awake_for =
                awake_keepers.load(std::memory_order_relaxed) != 0 ? kAwakeWhileKept : kAwakeWhenIdle;
            const bool awake =
                wait_awake(awake_for, [&] { return w.handed.load(std::memory_order_acquire) > w.taken; });
            std::function<void()> task;
            bool slept = false;
            {
                std::unique_lock lock(w.mutex);
                if (!awake) {
                    slept = !w.task;
                    w.wake.wait(lock, [&] { return static_cast<bool>(w.task); });
                }
                task = std::move(w.task);
                w.task = nullptr;
            }
            ++w.taken;
            (slept ? tasks_taken_woken : tasks_taken_awake).fetch_add(1, std::memory_order_relaxed);
            task();  // never throws: the caller's wrapper catches
        }
    }

    std::mutex mutex_;
    std::vector<Worker*> idle_;
};

// The processors the members of one kept team stand on. The system places a woken thread where it
// sees an idle processor; on a virtual machine it often sees too few and puts two members of one team
// on one processor, so that one waits for the other's whole share of every round while other
// processors stand idle. (The bodies of a one-shot call are not moved: for their short work a move
// cost about what it saved.)
// A member that starts where the caller or another member already stands moves, once, to a
// processor none of them holds (among those the caller may use, after the caller's own), and is
// left free to move again. Members that start apart, as they do once they have been settled, or
// where the system has spread them itself, are not moved.
class TeamPlaces {
public:
    TeamPlaces() {
        own_ = sched_getcpu();
        if (own_ < 0 || sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) {
            own_ = -1;
            return;
        }
        claim(own_);
    }

    void settle() {
        if (own_ < 0) return;
        const int cpu = sched_getcpu();
        if (cpu < 0 || claim(cpu)) return;
        for (int step = 1; step < CPU_SETSIZE; ++step) {
            const int other = (own_ + step) % CPU_SETSIZE;
            if (!CPU_ISSET(other, &allowed_) || !claim(other)) continue;
            cpu_set_t before;
            if (sched_getaffinity(0, sizeof before, &before) != 0) return;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(other, &one);
            if (sched_setaffinity(0, sizeof one, &one) == 0 && sched_setaffinity(0, sizeof before, &before) != 0) {
                // Never left tied to one processor: the caller's set, which holds the one moved to.
                sched_setaffinity(0, sizeof allowed_, &allowed_);
            }
            return;
        }
    }

private:
    // Whether `cpu` was free and is now this member's.
    bool claim(int cpu) {
        if (cpu < 0 || cpu >= CPU_SETSIZE) return true;  // not one we can tell apart: stay
        const std::uint64_t bit = std::uint64_t{1} << (cpu % 64);
        return (claimed_[static_cast<std::size_t>(cpu / 64)].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    }

    int own_ = -1;
    cpu_set_t allowed_{};
    std::array<std::atomic<std::uint64_t>, CPU_SETSIZE / 64> claimed_{};
};

}  // namespace

void run_scoped_workers(std::size_t count, const std::function<void(std::size_t)>& body) {
    run_scoped_workers(count, body, nullptr);
}

namespace {

void run_scoped(std::size_t count, const std::function<void(std::size_t)>& body, const std::function<void()>& beside,
                bool in_turn_when_not_started, bool taking_blocks = false) {
    std::vector<std::exception_ptr> failures(count);
    std::exception_ptr start_failure;
    WorkerPool& pool = WorkerPool::instance();
    std::vector<WorkerPool::Worker*> leased;
    std::mutex done_mutex;
    std::condition_variable done;
    std::atomic<std::size_t> running{0};  // changed under done_mutex
    std::size_t started = 0;  // bodies handed to a thread, from k = 0 on
    try {
        leased.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            WorkerPool::Worker* w = pool.lease();
            leased.push_back(w);
            // Made before the worker counts as running: a task that cannot be made leaves no count
            // that nothing will take back.
            std::function<void()> task = [&body, &failures, &done_mutex, &done, &running, k] {
                try {
                    body(k);
                } catch (...) {
                    failures[k] = std::current_exception();
                }
                std::lock_guard lock(done_mutex);
                if (--running == 0) done.notify_all();
            };
            {
                std::lock_guard lock(done_mutex);
                ++running;
            }
            WorkerPool::run(*w, std::move(task));
            ++started;
        }
    } catch (...) {
        // The workers already running borrow our data: they are waited for below before we report.
        start_failure = std::current_exception();
    }
    if (start_failure && in_turn_when_not_started) {
        start_failure = nullptr;
        for (std::size_t k = started; k < count; ++k) {
            try {
                body(k);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }
    }
    std::exception_ptr beside_failure;
    if (beside && !start_failure) {
        try {
            beside();
        } catch (...) {
            beside_failure = std::current_exception();
        }
    }
    wait_until_none_left(running, done_mutex, done, join_awake_time(taking_blocks));
    pool.give_back_in_order(leased);
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    if (start_failure) std::rethrow_exception(start_failure);
    if (beside_failure) std::rethrow_exception(beside_failure);
}

}  // namespace

void run_scoped_workers(std::size_t count, const std::function<void(std::size_t)>& body,
                        const std::function<void()>& beside) {
    run_scoped(count, body, beside, false);
}

void run_scoped_workers_or_in_turn(std::size_t count, const std::function<void(std::size_t)>& body,
                                   const std::function<void()>& beside) {
    run_scoped(count, body, beside, true);
}

void run_scoped_workers_taking_blocks(std::size_t count, const std::function<void(std::size_t)>& body,
                                      const std::function<void()>& beside) {
    run_scoped(count, body, beside, true, true);
}

namespace {

// Waits until ready() holds: first awake for about `awake` (see wait_awake), then asleep on `signal`
// until it changes.
template <class Ready>
void wait_for(const std::atomic<std::uint64_t>& signal, std::chrono::microseconds awake, Ready ready) {
    wait_awake(awake, ready);
    while (!ready()) {
        const std::uint64_t seen = signal.load(std::memory_order_acquire);
        if (ready()) break;
        signal.wait(seen, std::memory_order_acquire);
    }
}

// How long the team's threads and the conductor stay awake waiting: longer than the serial step
// between two rounds of the engines that use rounds, far shorter than a round is long.
constexpr std::chrono::microseconds kAwakeBetweenRounds{1500};

// The rounds of run_scoped_rounds and run_scoped_team: run_round(width, last) runs body(k) for k
// below width (at most count) on members 0 .. width-1; the others skip the round and hold nothing up.
// After a last round every member leaves at once (those outside it as soon as it starts), so that the
// team's end waits for no member woken only to leave; no round may follow it.
using RunRound = std::function<void(std::size_t width, bool last)>;
void run_rounds(std::size_t count, const std::function<void(std::size_t)>& body,
                const std::function<void(const RunRound& run_round)>& conduct) {
    // The rounds started (from bit 33), whether the last is the team's last (bit 32) and the members
    // in it (below), read as one: a member left out of a round may look only once the next has
    // started, and must see that round's width.
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> pending{0};  // bodies of the current round still running
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> signal{0};   // changes whenever a sleeping thread has to look again
    std::vector<std::exception_ptr> failures(count);
    auto notify = [&] {
        signal.fetch_add(1, std::memory_order_acq_rel);
        signal.notify_all();
    };
    const RunRound run_round = [&](std::size_t members, bool last) {
        pending.store(members, std::memory_order_relaxed);
        const std::uint64_t rounds = (started.load(std::memory_order_relaxed) >> 33) + 1;
        started.store(rounds << 33 | std::uint64_t{last} << 32 | members, std::memory_order_release);
        notify();
        wait_for(signal, kAwakeBetweenRounds, [&] { return pending.load(std::memory_order_acquire) == 0; });
        for (auto& failure : failures) {
            if (failure) {
                const std::exception_ptr first = failure;
                for (auto& f : failures) f = nullptr;
                std::rethrow_exception(first);
            }
        }
    };
    auto serve = [&](std::size_t k) {
        std::uint64_t done = 0;
        for (;;) {
            wait_for(signal, kAwakeBetweenRounds, [&] {
                return stop.load(std::memory_order_acquire) || (started.load(std::memory_order_acquire) >> 33) > done;
            });
            const std::uint64_t seen = started.load(std::memory_order_acquire);
            if ((seen >> 33) == done) return;  // stopped between rounds
            // Rounds passed over were rounds without this member: none ends before its members have.
            done = seen >> 33;
            const bool last = ((seen >> 32) & 1) != 0;
            if (k < (seen & 0xffff'ffff)) {
                try {
                    body(k);
                } catch (...) {
                    failures[k] = std::current_exception();
                }
                if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) notify();
            }
            if (last) return;
        }
    };

    TeamPlaces places;
    // Every thread of the team is leased, and every member's task made, before any starts, so that a
    // thread or a task that cannot be had leaves no member waiting for rounds that never come, nor
    // running on this frame after it is gone.
    WorkerPool& pool = WorkerPool::instance();
    std::vector<WorkerPool::Worker*> team;
    std::vector<std::function<void()>> tasks;
    std::mutex left_mutex;
    std::condition_variable left;
    std::atomic<std::size_t> serving{count};  // changed under left_mutex
    try {
        team.reserve(count);
        tasks.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            team.push_back(pool.lease());
            tasks.emplace_back([&serve, &serving, &left_mutex, &left, &places, k] {
                places.settle();
                serve(k);  // never throws: every body's failure is kept
                std::lock_guard lock(left_mutex);
                if (--serving == 0) left.notify_all();
            });
        }
    } catch (...) {
        pool.give_back_in_order(team);
        throw;
    }
    for (std::size_t k = 0; k < count; ++k) WorkerPool::run(*team[k], std::move(tasks[k]));
    std::exception_ptr conduct_failure;
    try {
        conduct(run_round);
    } catch (...) {
        conduct_failure = std::current_exception();
    }
    stop.store(true, std::memory_order_release);
    notify();
    // The team borrows this frame's data: wait for every member to leave before anything goes.
    wait_until_none_left(serving, left_mutex, left, join_awake_time(false));
    pool.give_back_in_order(team);
    if (conduct_failure) std::rethrow_exception(conduct_failure);
}

}  // namespace

void run_scoped_rounds(std::size_t count, const std::function<void(std::size_t)>& body,
                       const std::function<void(const std::function<void()>& run_round)>& conduct) {
    run_rounds(count, body, [&](const RunRound& run_round) { conduct([&] { run_round(count, false); }); });
}

// A round waits only for the members it names, a round wider than the team runs on threads of its
// own, and a last round lets the members leave at once: a caller's last stage need not wait for
// members it leaves out.
void run_scoped_team(std::size_t size,
                     const std::function<void(const TeamRound& round, const TeamRound& last_round)>& conduct) {
    // Written by the conductor between rounds only: the start of a round hands them to the members.
    const std::function<void(std::size_t)>* current = nullptr;
    bool dismissed = false;
    run_rounds(
        size, [&](std::size_t k) { (*current)(k); },
        [&](const RunRound& run_round) {
            const auto round_of = [&](bool last) {
                return TeamRound([&, last](std::size_t count, const std::function<void(std::size_t)>& body) {
                    if (count > size || dismissed) {
                        run_scoped_workers(count, body);
                        return;
                    }
                    if (count == 0 && !last) return;
                    current = &body;
                    dismissed = last;
                    run_round(count, last);
                });
            };
            conduct(round_of(false), round_of(true));
        });
}

void run_on_each_idle_kept_thread(const std::function<void()>& step) {
    WorkerPool& pool = WorkerPool::instance();
    const std::vector<WorkerPool::Worker*> taken = pool.take_idle();
    std::mutex done_mutex;
    std::condition_variable done;
    std::size_t running = 0;
    for (WorkerPool::Worker* w : taken) {
        try {
            std::function<void()> task = [&step, &done_mutex, &done, &running] {
                try {
                    step();
                } catch (...) {
                }
                std::lock_guard lock(done_mutex);
                if (--running == 0) done.notify_all();
            };
            {
                std::lock_guard lock(done_mutex);
                ++running;
            }
            WorkerPool::run(*w, std::move(task));
        } catch (...) {
            // A thread whose task could not be made keeps its heap as it is.
        }
    }
    std::unique_lock lock(done_mutex);
    done.wait(lock, [&] { return running == 0; });
    lock.unlock();
    pool.give_back_taken(taken);
}

KeptThreadsAwake::KeptThreadsAwake() { awake_keepers.fetch_add(1, std::memory_order_relaxed); }
KeptThreadsAwake::~KeptThreadsAwake() { awake_keepers.fetch_sub(1, std::memory_order_relaxed); }

IdleTaskCounts idle_task_counts() {
    return {tasks_taken_awake.load(std::memory_order_relaxed), tasks_taken_woken.load(std::memory_order_relaxed)};
}

std::string worker_failure_text(const std::exception_ptr& failure) {
    std::string what = "unknown failure";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    return what;
}

std::string contour_worker_failure(const std::exception_ptr& failure) {
    return "A contour worker failed: " + worker_failure_text(failure);
}

std::size_t reported_processor_count() {
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : reported;
}

std::size_t item_workers(std::size_t items, std::size_t least_per_worker) {
    const std::size_t by_items = least_per_worker == 0 ? items : items / least_per_worker;
    if (by_items <= 1) return 1;  // without asking the system: small stages are asked often
    return std::min({reported_processor_count(), kMaxItemWorkers, by_items});
}

std::vector<ItemRange> cut_into_ranges(std::size_t n, std::size_t workers) {
    std::vector<ItemRange> ranges;
    if (n == 0) return ranges;
    if (workers == 0) workers = 1;
    const std::size_t chunk = n / workers + (n % workers != 0 ? 1 : 0);
    for (std::size_t begin = 0; begin < n; begin += chunk) ranges.push_back({begin, std::min(n, begin + chunk)});
    return ranges;
}

}  // namespace corv
