#pragma once
// Scoped worker threads: threads that borrow the caller's data, write only their own slot, chunk or
// range, and have all finished before the starting function returns. Results therefore never depend on
// which worker finishes first, nor on how many workers there were.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

// What a stage answers when its workers could not be started, or when one of them failed.
inline constexpr std::string_view kScopedWorkerSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kScopedWorkerFailed = "a scoped thread panicked";

// Runs body(k) for k = 0 .. count-1, each on its own thread, and returns once every started body has
// ended. The threads are kept for later calls (starting one costs more than many a short stage). A
// failure inside a worker (an exception, or a thread that cannot be started) is rethrown on the
// calling thread after all started bodies have ended; the lowest failing k wins.
void run_scoped_workers(std::size_t count, const std::function<void(std::size_t)>& body);
// The same, with beside() run once on the calling thread after every body has been started and before
// the wait: work of the caller's own that the bodies neither read nor change. A failure of beside is
// rethrown once every body has ended, after the bodies' own failures.
void run_scoped_workers(std::size_t count, const std::function<void(std::size_t)>& body,
                        const std::function<void()>& beside);
// The same, except that a body no thread could be started for runs on the calling thread, in turn
// with the others no thread was started for, before beside: for bodies that neither wait for each
// other nor depend on where they run, where a thread the system will not start should cost time
// rather than the caller's answer (and a lock held around the call its good name).
void run_scoped_workers_or_in_turn(std::size_t count, const std::function<void(std::size_t)>& body,
                                   const std::function<void()>& beside);
// The same for bodies and a beside that take free blocks (FreeBlocks) until none is left: the
// calling thread, having found none left, waits awake a short while for the workers' last blocks
// rather than sleeping at once.
void run_scoped_workers_taking_blocks(std::size_t count, const std::function<void(std::size_t)>& body,
                                      const std::function<void()>& beside);

// Runs step() once on each kept thread that is idle, and returns once every one has ended; threads at
// work are left alone. For what a thread can only do for itself (give its own heap's free top back).
// A failure of step is dropped. The idle threads are taken for the whole call: a caller that starts
// workers meanwhile gets new threads, kept for good, so the programs call it only with no work running.
void run_on_each_idle_kept_thread(const std::function<void()>& step);

// While one of these lives, a kept thread that ends its task waits awake for its next one for a
// few hundred microseconds instead of a few dozen (still going to sleep at once when the machine
// wants its processor): for a job of many parallel stages with serial steps of that length between
// them, each of which would otherwise wake its threads from sleep. Kept only for the job's own
// length: threads left waiting awake after it would slow other programs and other stages whose
// serial steps are longer.
class KeptThreadsAwake {
public:
    KeptThreadsAwake();
    ~KeptThreadsAwake();
    KeptThreadsAwake(const KeptThreadsAwake&) = delete;
    KeptThreadsAwake& operator=(const KeptThreadsAwake&) = delete;
};

// How the kept threads took their tasks since the process started: while still waiting awake after
// their last task (for a short while, and only while the machine has processors to spare), or after
// they had gone to sleep.
struct IdleTaskCounts {
    std::uint64_t awake = 0;
    std::uint64_t woken = 0;
};
IdleTaskCounts idle_task_counts();

// Rounds on one team of threads kept for the whole call: conduct(run_round) runs on the calling thread
// and may call run_round() any number of times; each round runs body(k) for k = 0 .. count-1,
// each k on its own thread of the team (the same thread every round), and returns once all have
// ended, rethrowing the failure of the lowest failing k. Between rounds the team's threads wait
// awake for a short while before they sleep: a round that follows within that time starts without
// the cost of waking sleeping threads, which on a virtual machine is a large part of a short round.
// A failure of conduct is rethrown once the team has ended; a thread that cannot be started throws
// before anything runs.
void run_scoped_rounds(std::size_t count, const std::function<void(std::size_t)>& body,
                       const std::function<void(const std::function<void()>& run_round)>& conduct);

// One round on a kept team (run_scoped_team): body(k) for k = 0 .. count-1, body k on the team's
// member k, returning once all have ended and rethrowing the failure of the lowest failing k. A round
// wider than the team runs on threads of its own, as run_scoped_workers does.
using TeamRound = std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;

// Rounds of any width up to `size` on one kept team (run_scoped_rounds): conduct(round, last_round)
// runs on the calling thread, its serial steps between the rounds. A caller whose threaded stages
// follow each other after short serial steps hands each stage to threads still awake from the one
// before, instead of waking a sleeping set for every stage. Members beyond a round's width skip it:
// the round does not wait for them. last_round is a round after which the team leaves at once (its
// members outside the round as soon as it starts), where they would otherwise wait awake for a round
// that never comes; any round after it runs on threads of its own.
void run_scoped_team(std::size_t size,
                     const std::function<void(const TeamRound& round, const TeamRound& last_round)>& conduct);

// What a failed worker reported: the exception's what(), or "unknown failure".
std::string worker_failure_text(const std::exception_ptr& failure);

// Sentence of a failed per-item computation: "A contour worker failed: " and what the worker reported.
std::string contour_worker_failure(const std::exception_ptr& failure);

// The processor count the operating system reports; a report of 0 counts as 1.
std::size_t reported_processor_count();

// How many workers a stage of `items` independent items is cut for: the reported processors, at most
// kMaxItemWorkers, and no more than leave each worker `least_per_worker` items (at least one worker).
inline constexpr std::size_t kMaxItemWorkers = 8;
std::size_t item_workers(std::size_t items, std::size_t least_per_worker);

// One contiguous range [begin, end) of items handed to one worker.
struct ItemRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Cuts n items into consecutive ranges of ceil(n / workers) items (the last one shorter); only
// non-empty ranges are listed. workers 0 counts as 1.
std::vector<ItemRange> cut_into_ranges(std::size_t n, std::size_t workers);

// One thread per slot: body(slots[i], context, cancel, i). The slots hold the results in item order.
// A worker's failure becomes the returned failure sentence, reported after every worker has ended.
template <class Slot, class Context, class Body>
std::expected<void, std::string> run_scoped_per_item(std::span<Slot> slots, const Context& context,
                                                     const std::atomic<bool>* cancel, Body body) {
    try {
        run_scoped_workers(slots.size(), [&](std::size_t i) { body(slots[i], context, cancel, i); });
    } catch (...) {
        return std::unexpected(contour_worker_failure(std::current_exception()));
    }
    return {};
}

// Runs body(range) for the ranges of cut_into_ranges(n, item_workers(n, least_per_worker)): on the
// calling thread when that is one range, else one scoped thread per range. A range no thread could
// be started for runs on the calling thread, in turn (run_scoped_workers_or_in_turn): the callers
// hold registry and session locks, which a thread the system refused must cost time, not their good
// name. A body's own failure is rethrown as run_scoped_workers does.
template <class Body>
void run_in_item_ranges(std::size_t n, std::size_t least_per_worker, Body body) {
    const std::size_t workers = item_workers(n, least_per_worker);
    if (workers <= 1) {
        if (n != 0) body(ItemRange{0, n});
        return;
    }
    const std::vector<ItemRange> ranges = cut_into_ranges(n, workers);
    run_scoped_workers_or_in_turn(ranges.size(), [&](std::size_t k) { body(ranges[k]); }, nullptr);
}

// Blocks of `block` items of [0, n), handed out one at a time to whichever worker asks next. Workers
// that take the next free block, rather than a fixed range each, end together on a shared machine,
// where one worker's processor may run far slower than another's and a stage would wait for its
// slowest range. Block k is [k * block, min(n, (k + 1) * block)); blocks of 0 items hand out none.
class FreeBlocks {
public:
    FreeBlocks(std::size_t n, std::size_t block) noexcept
        : n_(n), block_(block), count_(block == 0 ? 0 : n / block + (n % block != 0 ? 1 : 0)) {}
    FreeBlocks(const FreeBlocks&) = delete;
    FreeBlocks& operator=(const FreeBlocks&) = delete;

    // The next block nobody has taken; false once none is left.
    bool take(ItemRange& range) noexcept {
        const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
        if (k >= count_) return false;
        const std::size_t end = (k + 1) * block_;
        range = ItemRange{k * block_, end < n_ ? end : n_};
        return true;
    }
    std::size_t count() const noexcept { return count_; }
    std::size_t index_of(const ItemRange& range) const noexcept { return range.begin / block_; }

private:
    std::atomic<std::size_t> next_{0};
    std::size_t n_ = 0;
    std::size_t block_ = 0;
    std::size_t count_ = 0;
};

// body() once on each of `workers` scoped threads when there are more than one, else once on the
// calling thread. For bodies that neither wait for each other nor depend on where they run (they
// take free blocks): one no thread could be started for runs on the calling thread, in turn, as in
// run_in_item_ranges. A body's own failure is rethrown as run_scoped_workers does.
template <class Body>
void run_on_workers_or_here(std::size_t workers, Body body) {
    if (workers > 1) {
        run_scoped_workers_or_in_turn(workers, [&](std::size_t) { body(); }, nullptr);
    } else {
        body();
    }
}

// body() on each of `workers` scoped threads and, once they are started, on the calling thread as
// well when there are more than one; else once on the calling thread. For a body that takes the next
// free block until none is left (FreeBlocks), where the calling thread would otherwise wait idle
// for the workers. A body no thread could be started for runs on the calling thread, in turn, as in
// run_on_workers_or_here. A failure is rethrown as run_scoped_workers does (the calling thread's after
// the workers').
template <class Body>
void run_on_workers_and_here(std::size_t workers, Body body) {
    if (workers > 1) {
        run_scoped_workers_taking_blocks(workers, [&](std::size_t) { body(); }, [&] { body(); });
    } else {
        body();
    }
}

// Whether test(i) holds for any i in [0, n), asked in the ranges of run_in_item_ranges; a range stops
// once any range has found one. The answer is the serial one's (test has no effects to order, and
// must not throw: a throw in a later range would win over an earlier answer).
template <class Test>
bool any_in_item_ranges(std::size_t n, std::size_t least_per_worker, Test test) {
    std::atomic<bool> found{false};
    run_in_item_ranges(n, least_per_worker, [&](ItemRange range) {
        for (std::size_t i = range.begin; i < range.end; ++i) {
            if (test(i)) {
                found.store(true, std::memory_order_relaxed);
                return;
            }
            if ((i & 255) == 255 && found.load(std::memory_order_relaxed)) return;
        }
    });
    return found.load(std::memory_order_relaxed);
}

// The lowest i in [0, n) for which test(i) holds, asked in the ranges of run_in_item_ranges; a range
// stops at the lowest position found so far. The answer is the serial one's (test has no effects and
// must not throw, for the same reason).
template <class Test>
std::optional<std::size_t> first_in_item_ranges(std::size_t n, std::size_t least_per_worker, Test test) {
    std::atomic<std::size_t> first{n};
    run_in_item_ranges(n, least_per_worker, [&](ItemRange range) {
        for (std::size_t i = range.begin; i < range.end && i < first.load(std::memory_order_relaxed); ++i) {
            if (!test(i)) continue;
            std::size_t seen = first.load(std::memory_order_relaxed);
            while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
            return;
        }
    });
    const std::size_t found = first.load(std::memory_order_relaxed);
    return found < n ? std::optional<std::size_t>(found) : std::nullopt;
}

// Runs body(range) -> Result on one scoped thread per range of cut_into_ranges(n, workers) and returns
// the results in range order. An exception in a worker is kept and, once every worker has been joined,
// the one of the lowest range is returned; nothing escapes to std::terminate.
template <class Result, class Body>
std::expected<std::vector<Result>, std::exception_ptr> run_scoped_ranges(std::size_t n, std::size_t workers,
                                                                         Body body) {
    const std::vector<ItemRange> ranges = cut_into_ranges(n, workers);
    std::vector<Result> results(ranges.size());
    try {
        run_scoped_workers(ranges.size(), [&](std::size_t k) { results[k] = body(ranges[k]); });
    } catch (...) {
        return std::unexpected(std::current_exception());
    }
    return results;
}

}  // namespace corv
