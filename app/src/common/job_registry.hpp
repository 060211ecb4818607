#pragma once
// Job registries: cancel flags shared by identity, the process-wide cancellation table
// `FilledJobs`, the owned-job registry shape `JobRegistry` and its sweeper.
//
// Decisions: every registry map hashes its keys with a seed drawn per map; the sweep reads the
// injected clock once per pass; a sweeper thread can be given a stop token (tests), the program's
// own sweepers are started without one and run until the process ends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/poisonable_mutex.hpp"

namespace corv {

// One atomic boolean under shared ownership. Which job a flag belongs to is told by the instance
// (pointer identity), never by its value.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

inline bool is_cancelled(const CancelFlag& flag) noexcept {
    return flag && flag->load(std::memory_order_acquire);
}
inline void raise_cancel_flag(const CancelFlag& flag) noexcept {
    if (flag) flag->store(true, std::memory_order_release);
}

// A flag recorded in a state's slot, under that state's lock, for as long as this lives: another
// command finds and raises it there (the cancel of a running transfer). It is withdrawn on every way
// out, unless another flag took the slot meanwhile. A poisoned lock records nothing.
class RecordedCancelFlag {
public:
    RecordedCancelFlag(PoisonableMutex& mutex, CancelFlag& slot, CancelFlag flag);
    ~RecordedCancelFlag() { withdraw(); }
    RecordedCancelFlag(const RecordedCancelFlag&) = delete;
    RecordedCancelFlag& operator=(const RecordedCancelFlag&) = delete;

    bool recorded() const noexcept { return recorded_; }
    void withdraw() noexcept;

private:
    PoisonableMutex* mutex_;
    CancelFlag* slot_;
    CancelFlag flag_;
    bool recorded_ = false;
};

// Raises the flag recorded in `slot`: true when one was there, false when the slot is empty; the
// lock's poison text when it is poisoned.
std::expected<bool, std::string> raise_recorded_flag(PoisonableMutex& mutex, const CancelFlag& slot);

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;
MonotonicClock steady_monotonic_clock();

// now - then, or zero when the clock reads earlier than `then`.
inline std::chrono::nanoseconds elapsed_since(MonotonicInstant then, MonotonicInstant now) noexcept {
    return now > then ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - then)
                      : std::chrono::nanoseconds::zero();
}

// Keys are job ids chosen by the page; a per-map random seed keeps their placement unpredictable.
struct SeededIdHash {
    SeededIdHash();
    std::size_t operator()(std::uint64_t key) const noexcept;
    std::uint64_t seed;
};

template <class V>
using IdMap = std::unordered_map<std::uint64_t, V, SeededIdHash>;

// The process-wide cancellation table: job id -> that job's cancel flag.
struct FilledJobs {
    PoisonableMutex mutex;
    IdMap<CancelFlag> jobs;  // guarded by mutex
};

// Live entries the table admits, jobs of every kind together.
inline constexpr std::size_t kFilledJobLimit = 4;
// The refusal at that limit, for the commands that do not word it their own way.
inline constexpr std::string_view kFilledJobLimitText = "Native job limit reached";

// Lists `job_id` with a new, clear cancel flag and returns the flag. Refused with `limit_sentence`
// when the table already holds kFilledJobLimit entries or this id; a poisoned lock answers its own
// text.
std::expected<CancelFlag, std::string> list_filled_job(FilledJobs& table, std::uint64_t job_id,
                                                       std::string_view limit_sentence);

// What a listing met: the job listed, the table full or the id taken, or the table's lock unusable.
enum class FilledJobListing { listed, refused, unusable };
// Lists `job_id` under `cancel` unless the table holds kFilledJobLimit entries or this id. Nothing
// but the table's node is allocated under the lock, and a listing that finds no memory for it
// leaves the table as it was and its lock usable (the exception passes on), so that a job's start
// that fails for want of memory cannot break the table for every later job; the caller words its
// refusal once the lock is given back.
FilledJobListing list_job_unless_full(FilledJobs& table, std::uint64_t job_id, const CancelFlag& cancel);

// Unlists `job_id` only while the table still holds this very flag instance; consumes `flag`.
// A poisoned table lock removes nothing, and is met without a sentence (which would need memory):
// false then, true when the table could be looked at. The caller's reference is dropped after the
// table lock is released.
bool remove_job_if_current(FilledJobs& table, std::uint64_t job_id, CancelFlag flag);
// Raises the flag listed under `job_id`; true when a job was listed and is now flagged. The listing
// stays (the job or a sweeper removes it).
std::expected<bool, std::string> cancel_filled_job(FilledJobs& jobs, std::uint64_t job_id);
// The same test on a table whose lock the caller already holds; returns whether it removed.
bool remove_job_if_current_locked(IdMap<CancelFlag>& jobs, std::uint64_t job_id, const CancelFlag& flag);

// ---------------------------------------------------------------------------------------------
// Owned-job registries.

template <class State>
struct JobEntry {
    std::shared_ptr<State> state;    // the owning subsystem's job state
    MonotonicInstant last_activity{};  // refreshed by the owner when the job shows activity
    CancelFlag cancel;
};

struct NoSideEntry {};

// One lock over the job table (and, for image generations, a second table with the same keys),
// plus one counter that belongs to the owning subsystem.
template <class State, class Side = NoSideEntry>
struct JobRegistry {
    PoisonableMutex mutex;
    IdMap<JobEntry<State>> jobs;             // guarded by mutex
    IdMap<std::shared_ptr<Side>> side;       // guarded by mutex; empty unless the owner uses it
    std::uint64_t counter = 0;               // guarded by mutex; never touched by the sweeper
};

inline constexpr std::chrono::seconds kJobIdleLimit{120};
inline constexpr std::chrono::seconds kPortraitIdleLimit{600};
inline constexpr std::chrono::seconds kSweepPeriod{2};
inline constexpr std::uint64_t kImageJobIdOffset = 6'000'000'000'000ULL;

struct SweepOptions {
    std::chrono::nanoseconds idle_limit = kJobIdleLimit;
    // Null for registries whose jobs are not listed in the cancellation table (portraits).
    std::shared_ptr<FilledJobs> table;
    // Added to the registry key to form the cancellation-table id (image generations).
    std::uint64_t id_offset = 0;
    // Remove the second table's entry with the same key (image generations).
    bool clean_side_table = false;
};

struct SweepPassResult {
    bool skipped = false;       // the registry lock was busy or broken
    std::size_t removed = 0;
};

// One pass: try the registry lock without waiting; remove every entry whose flag is raised or
// whose last activity is `idle_limit` or more in the past (raising its flag); release the lock;
// then unlist each removed job with remove_job_if_current.
template <class State, class Side>
SweepPassResult sweep_job_registry_once(JobRegistry<State, Side>& registry, const SweepOptions& options,
                                        MonotonicInstant now) {
    SweepPassResult result;
    std::vector<std::pair<std::uint64_t, CancelFlag>> swept;  // allocates only once one expires
    {
        auto attempt = registry.mutex.try_lock();
        if (attempt.status != PoisonableMutex::TryStatus::acquired) {
            result.skipped = true;
            return result;
        }
        // A list that cannot grow (no memory left) ends the pass here rather than poisoning the
        // registry for every later step: an entry is erased only once it is listed, and one left
        // flagged is taken by the next pass.
        try {
            for (auto it = registry.jobs.begin(); it != registry.jobs.end();) {
                const JobEntry<State>& entry = it->second;
                const bool expired =
                    is_cancelled(entry.cancel) || elapsed_since(entry.last_activity, now) >= options.idle_limit;
                if (!expired) {
                    ++it;
                    continue;
                }
                raise_cancel_flag(entry.cancel);
                if (options.table) swept.emplace_back(it->first, entry.cancel);
                it = registry.jobs.erase(it);
                ++result.removed;
            }
        } catch (...) {
        }
        if (options.clean_side_table || options.id_offset != 0) {
            for (auto& [id, flag] : swept) {
                if (options.clean_side_table) registry.side.erase(id);
                id += options.id_offset;
            }
        }
    }
    for (auto& [id, flag] : swept) {
        remove_job_if_current(*options.table, id, std::move(flag));
    }
    return result;
}

// Waits `period` (or until stop is requested); returns false when stop was requested.
bool sweeper_wait(std::chrono::nanoseconds period, const std::stop_token& stop);

// The body of a sweeper thread: every `period`, one pass. Returns only when `stop` is requested;
// the program's own sweepers get a token that is never stopped. A pass that fails (no memory for
// its list of swept jobs) must not end the program from the sweeper's own thread: the thread goes
// on, and the next pass sweeps what this one left.
template <class State, class Side>
void run_job_registry_sweeper(std::shared_ptr<JobRegistry<State, Side>> registry, SweepOptions options,
                              MonotonicClock clock, std::chrono::nanoseconds period = kSweepPeriod,
                              std::stop_token stop = {}) {
    while (sweeper_wait(period, stop)) {
        try {
            sweep_job_registry_once(*registry, options, clock());
        } catch (...) {
        }
    }
}

// Starts a detached sweeper thread; fails with the system's text when no thread can be started.
std::expected<void, std::string> start_detached_thread(std::function<void()> body);

template <class State, class Side>
std::expected<void, std::string> start_job_registry_sweeper(std::shared_ptr<JobRegistry<State, Side>> registry,
                                                            SweepOptions options, MonotonicClock clock) {
    return start_detached_thread([registry = std::move(registry), options = std::move(options),
                                  clock = std::move(clock)]() mutable {
        run_job_registry_sweeper(std::move(registry), std::move(options), std::move(clock));
    });
}

}  // namespace corv
