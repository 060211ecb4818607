/*
 * Implements a mutex paired with a poisoned flag that nothing here clears. An owning guard is made
 * only once the inner mutex is held and the flag has read false. A guard destroyed by an unwinding
 * exception sets the flag before it unlocks, so the next taker sees it.
 */
#include "common/poisonable_mutex.hpp"

#include <exception>
#include <utility>

namespace corv {

// Keeps a count, not a yes or no: a guard taken while another exception is already unwinding
// poisons only if a further one leaves its scope.
PoisonableMutex::Guard::Guard(PoisonableMutex* mutex) noexcept
    : mutex_(mutex), exceptions_at_lock_(std::uncaught_exceptions()) {
#ifndef NDEBUG
    mutex_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
}

PoisonableMutex::Guard::Guard(Guard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}

PoisonableMutex::Guard& PoisonableMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Gives back the lock held so far, without poisoning, before taking over the other's.
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
        exceptions_at_lock_ = other.exceptions_at_lock_;
    }
    return *this;
}

PoisonableMutex::Guard::~Guard() {
    if (mutex_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_at_lock_) {
        mutex_->poisoned_.store(true, std::memory_order_release);
    }
    unlock();
}

void PoisonableMutex::Guard::unlock() noexcept {
    if (mutex_ == nullptr) return;
#ifndef NDEBUG
    // Cleared while still locked; later it could wipe the id of the next holder.
    mutex_->owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    mutex_->mutex_.unlock();
    mutex_ = nullptr;
}

std::expected<PoisonableMutex::Guard, std::string> PoisonableMutex::lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
        // Unlocks first: building the string may throw, and no guard exists yet to release the
        // mutex.
        mutex_.unlock();
        return std::unexpected(std::string(kPoisonedLockText));
    }
    return Guard(this);
}

PoisonableMutex::Guard PoisonableMutex::lock_unless_poisoned() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
        mutex_.unlock();
        return Guard();
    }
    return Guard(this);
}

PoisonableMutex::TryResult PoisonableMutex::try_lock() {
    TryResult result;
    if (!mutex_.try_lock()) {
        result.status = TryStatus::busy;
        return result;
    }
    if (poisoned_.load(std::memory_order_acquire)) {
        mutex_.unlock();
        result.status = TryStatus::poisoned;
        return result;
    }
    result.status = TryStatus::acquired;
    result.guard = Guard(this);
    return result;
}

}  // namespace corv
