/*
 * Cancels running jobs through shared atomic booleans. A job is listed under its id with a flag, a
 * canceller finds that flag under the table's lock and raises it, and the entry goes only when the
 * remover presents the same flag instance, so a late finisher cannot unlist a newer job that took
 * its id. Listing and unlisting report a poisoned lock as an enum or a bool, while cancelling
 * passes the lock's error text on.
 */
#include "common/job_registry.hpp"

#include <condition_variable>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "common/splitmix64.hpp"

namespace corv {

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

RecordedCancelFlag::RecordedCancelFlag(PoisonableMutex& mutex, CancelFlag& slot, CancelFlag flag)
    : mutex_(&mutex), slot_(&slot), flag_(std::move(flag)) {
    auto guard = mutex.lock();
    // With a poisoned lock recorded_ stays false, so withdraw later leaves the slot alone.
    if (!guard) return;
    slot = flag_;
    recorded_ = true;
}

void RecordedCancelFlag::withdraw() noexcept {
    // Cleared before the lock is tried, so the destructor does nothing after an explicit withdraw.
    if (!std::exchange(recorded_, false)) return;
    try {
        auto guard = mutex_->lock();
        // Behind a poisoned lock the flag stays recorded: raising it then stops nothing.
        if (guard && *slot_ == flag_) slot_->reset();
    } catch (...) {
    }
}

std::expected<bool, std::string> raise_recorded_flag(PoisonableMutex& mutex, const CancelFlag& slot) {
    auto guard = mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!slot) return false;
    raise_cancel_flag(slot);
    return true;
}

MonotonicClock steady_monotonic_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

namespace {

std::uint64_t next_map_seed() {
    // One draw from the system's entropy source, then a distinct seed per map.
    static const std::uint64_t base = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ std::uint64_t{device()};
    }();
    static std::atomic<std::uint64_t> counter{0};
    // The multiplier is odd, so different counter values give different products modulo 2^64 and
    // each map hands the mixer another input. Relaxed order is enough, as only the count itself
    // must be atomic.
    return splitmix64_mix(base + counter.fetch_add(1, std::memory_order_relaxed) * 0x632BE59BD9B4E019ULL);
}

}  // namespace

SeededIdHash::SeededIdHash() : seed(next_map_seed()) {}

std::size_t SeededIdHash::operator()(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>(splitmix64_mix(key ^ seed));
}

bool remove_job_if_current_locked(IdMap<CancelFlag>& jobs, std::uint64_t job_id, const CancelFlag& flag) {
    auto it = jobs.find(job_id);
    // Compares pointers, since two jobs' flags may both read false.
    if (it == jobs.end() || it->second.get() != flag.get()) return false;
    jobs.erase(it);
    return true;
}

std::expected<CancelFlag, std::string> list_filled_job(FilledJobs& table, std::uint64_t job_id,
                                                       std::string_view limit_sentence) {
    CancelFlag cancel = make_cancel_flag();  // made before the lock is taken
    switch (list_job_unless_full(table, job_id, cancel)) {
        case FilledJobListing::listed:
            return cancel;
        case FilledJobListing::refused:
            return std::unexpected(std::string(limit_sentence));
        case FilledJobListing::unusable:
            break;
    }
    return std::unexpected(std::string(kPoisonedLockText));
}

FilledJobListing list_job_unless_full(FilledJobs& table, std::uint64_t job_id, const CancelFlag& cancel) {
    auto guard = table.mutex.lock_unless_poisoned();
    if (!guard) return FilledJobListing::unusable;
    // With four jobs listed a fifth is refused, and so is a second job 7 while 7 is listed; the
    // emplace below therefore never meets an existing key.
    if (table.jobs.size() >= kFilledJobLimit || table.jobs.contains(job_id)) return FilledJobListing::refused;
    release_on_throw(guard, [&] { table.jobs.emplace(job_id, cancel); });
    return FilledJobListing::listed;
}

bool remove_job_if_current(FilledJobs& table, std::uint64_t job_id, CancelFlag flag) {
    bool usable = false;
    {
        auto guard = table.mutex.lock_unless_poisoned();
        if (guard) {
            remove_job_if_current_locked(table.jobs, job_id, flag);
            usable = true;
        }
    }
    flag.reset();
    return usable;
}

bool sweeper_wait(std::chrono::nanoseconds period, const std::stop_token& stop) {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(period);
        return true;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The mutex and the condition variable are local, so nobody notifies them: the wait ends by
    // the period or a stop request, and the false predicate sends spurious wakeups back to
    // waiting.
    wake.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
}

std::expected<void, std::string> start_detached_thread(std::function<void()> body) {
    try {
        // Only a failure to start is caught below; an exception leaving body on the new thread
        // ends the program.
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<bool, std::string> cancel_filled_job(FilledJobs& jobs, std::uint64_t job_id) {
    auto guard = jobs.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto it = jobs.jobs.find(job_id);
    if (it == jobs.jobs.end()) return false;
    // Raised while the lock is held, because the entry behind the iterator could otherwise be
    // erased meanwhile.
    raise_cancel_flag(it->second);
    return true;
}

}  // namespace corv
