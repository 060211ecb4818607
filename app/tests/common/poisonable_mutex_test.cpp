#include "common/poisonable_mutex.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(PoisonableMutex, HolderLeavingByExceptionPoisonsLaterTakers) {
    PoisonableMutex mutex;
    int guarded = 0;
    try {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        guarded = 1;
        throw std::runtime_error("fault inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.poisoned());
    auto again = mutex.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
    // The refused taker did not keep the lock: a try from another thread sees it free but broken.
    std::thread([&] { EXPECT_EQ(mutex.try_lock().status, PoisonableMutex::TryStatus::poisoned); }).join();
    EXPECT_EQ(guarded, 1);
}

TEST(PoisonableMutex, NormalExitAndEarlyUnlockDoNotPoison) {
    PoisonableMutex mutex;
    { auto guard = mutex.lock(); ASSERT_TRUE(guard); }
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        guard->unlock();
        EXPECT_FALSE(guard->owns_lock());
    }
    EXPECT_FALSE(mutex.poisoned());
    EXPECT_TRUE(mutex.lock().has_value());
}

// The taker that makes no sentence holds the lock of a sound mutex and nothing of a poisoned one.
TEST(PoisonableMutex, LockUnlessPoisonedOwnsNothingOfABrokenMutex) {
    PoisonableMutex mutex;
    {
        auto guard = mutex.lock_unless_poisoned();
        EXPECT_TRUE(guard.owns_lock());
        std::thread([&] { EXPECT_EQ(mutex.try_lock().status, PoisonableMutex::TryStatus::busy); }).join();
    }
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("fault inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.lock_unless_poisoned().owns_lock());
    std::thread([&] { EXPECT_EQ(mutex.try_lock().status, PoisonableMutex::TryStatus::poisoned); }).join();
}

// Work that changes nothing before it fails gives the lock back unpoisoned, after its undo when it
// has one, and still lets the exception out; work that returns passes its value through.
TEST(PoisonableMutex, ReleaseOnThrowGivesTheLockBackAndPassesTheExceptionOn) {
    PoisonableMutex mutex;
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ(release_on_throw(*guard, [] { return 7; }), 7);
        EXPECT_TRUE(guard->owns_lock());
    }
    int counter = 3;
    try {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        release_on_throw(
            *guard,
            [&]() -> int {
                counter = 4;
                throw std::runtime_error("no memory");
            },
            [&]() noexcept { counter = 3; });
        ADD_FAILURE() << "the exception did not pass on";
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(counter, 3);
    EXPECT_FALSE(mutex.poisoned());
    EXPECT_TRUE(mutex.lock().has_value());
}

TEST(PoisonableMutex, GuardTakenDuringUnwindingDoesNotPoisonOnItsOwnExit) {
    // A lock taken and released inside a destructor that runs during unwinding is a normal exit.
    PoisonableMutex mutex;
    struct Cleanup {
        PoisonableMutex& m;
        ~Cleanup() { auto g = m.lock(); }
    };
    try {
        Cleanup cleanup{mutex};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.poisoned());
}

TEST(PoisonableMutex, TryLockNeverWaitsForAHolder) {
    PoisonableMutex mutex;
    auto held = mutex.lock();
    ASSERT_TRUE(held);
    PoisonableMutex::TryStatus seen = PoisonableMutex::TryStatus::acquired;
    std::thread([&] { seen = mutex.try_lock().status; }).join();
    EXPECT_EQ(seen, PoisonableMutex::TryStatus::busy);
    held->unlock();
    auto attempt = mutex.try_lock();
    EXPECT_EQ(attempt.status, PoisonableMutex::TryStatus::acquired);
    EXPECT_TRUE(attempt.guard.owns_lock());
}

}  // namespace
}  // namespace corv
