#pragma once
// The one lock of every registry and session table. A holder that leaves its critical section by
// an exception may have left the guarded data half-changed, so the lock is marked poisoned and
// every later taker is refused with kPoisonedLockText instead of seeing that data.

#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#ifndef NDEBUG
#include <thread>
#endif

namespace corv {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonableMutex {
public:
    // Owns the lock while it holds a mutex; unlocks on destruction, poisoning the mutex when the
    // destruction happens during stack unwinding that began after the lock was taken.
    class Guard {
    public:
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool owns_lock() const noexcept { return mutex_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        // Releases early (no poisoning: an explicit unlock is a normal exit).
        void unlock() noexcept;

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* mutex) noexcept;
        PoisonableMutex* mutex_ = nullptr;
        int exceptions_at_lock_ = 0;
    };

    enum class TryStatus { acquired, busy, poisoned };
    struct TryResult {
        TryStatus status = TryStatus::busy;
        Guard guard;  // owns the lock only when status == acquired
    };

    PoisonableMutex() = default;
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Waits for the lock. A poisoned mutex is released again at once and the poison text returned.
    std::expected<Guard, std::string> lock();
    // Waits for the lock like lock() but makes no sentence: a guard that owns nothing when the mutex
    // is poisoned. For a taker that holds another lock meanwhile and words its refusal after giving
    // that one back, so that a lack of memory for the sentence cannot poison it.
    Guard lock_unless_poisoned();
    // Never waits: busy when another thread holds it, poisoned (and not held) when broken.
    TryResult try_lock();

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

#ifndef NDEBUG
    // Debug builds record the holder so that code relying on its caller's lock can assert it.
    bool held_by_this_thread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
#endif

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
#ifndef NDEBUG
    std::atomic<std::thread::id> owner_{};
#endif
};

// Runs `work()` while `guard` holds its lock, for work that changes nothing the lock guards before
// the last thing it may fail on (a read, copies, a reply made before the change). Work that leaves
// by an exception (no memory for a copy) has left the guarded data as it was, so the lock is given
// back by hand instead of being poisoned for every later taker, and the exception passes on.
template <class Work>
decltype(auto) release_on_throw(PoisonableMutex::Guard& guard, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        guard.unlock();
        throw;
    }
}

// The same for work that changes one thing before it may fail: `undo()` puts it back before the
// lock is given back.
template <class Work, class Undo>
decltype(auto) release_on_throw(PoisonableMutex::Guard& guard, Work&& work, Undo&& undo) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        undo();
        guard.unlock();
        throw;
    }
}

}  // namespace corv
