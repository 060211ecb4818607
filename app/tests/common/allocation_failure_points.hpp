#pragma once
// A sweep over a task's allocations: the task runs again and again in a child process that refuses
// new threads, failing its first allocation, then its second, and so on, until a run meets no
// failure. The points counted and failed, and the sweep itself; the program's operator new, which
// counts them, comes from allocation_failure_sweep.hpp, included by ONE source file of the test
// program. Its other source files that sweep include this header.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/refused_threads.hpp"

namespace corv::test::allocation_failure_sweep {

// The allocations still to succeed before the one that fails; negative: none fails.
inline std::atomic<long> g_allocations_before_failure{-1};
// Once that one has failed, the allocations still to succeed before a second one fails; negative:
// no second one fails.
inline std::atomic<long> g_allocations_before_second_failure{-1};

inline bool failure_due() {
    if (g_allocations_before_failure.load(std::memory_order_relaxed) < 0 ||
        g_allocations_before_failure.fetch_sub(1, std::memory_order_relaxed) != 0)
        return false;
    g_allocations_before_failure.store(g_allocations_before_second_failure.exchange(-1, std::memory_order_relaxed),
                                       std::memory_order_relaxed);
    return true;
}

// Fails once when the count runs out. Otherwise it asks the new-handler for room as the library's
// own would, so that a handler that gives room back (fail_the_next_allocation) still works in the
// program's other tests.
template <class Allocate>
void* allocate_or_ask_the_handler(Allocate allocate) {
    if (failure_due()) throw std::bad_alloc();
    for (;;) {
        if (void* block = allocate()) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace corv::test::allocation_failure_sweep

namespace corv::test {

// The child's answers besides those of exit_code_where_threads_are_refused and the task's own.
inline constexpr int kAllocationNotReached = 1;  // the run had fewer allocations: every point was tried
inline constexpr int kEndedOutOfMemory = 11;     // ended by std::terminate for want of memory (in a destructor)

// The child's terminate handler: an end for want of memory answers its own code, which the sweep
// skips; any other end aborts, which the sweep counts as a fault.
[[noreturn]] inline void end_for_want_of_memory() {
    if (const std::exception_ptr thrown = std::current_exception()) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::bad_alloc&) {
            _exit(kEndedOutOfMemory);
        } catch (...) {
        }
    }
    std::abort();
}

// Inside the child: the program's next allocation fails after `allocations` that succeed (0: the
// very next one); allocation_failure_reached() then says whether it came, and fails no other.
inline void fail_allocation_after(long allocations) {
    std::set_terminate(end_for_want_of_memory);
    allocation_failure_sweep::g_allocations_before_failure.store(allocations, std::memory_order_relaxed);
}
inline bool allocation_failure_reached() {
    return allocation_failure_sweep::g_allocations_before_failure.exchange(-1, std::memory_order_relaxed) < 0;
}
// The same for two failures: the first after `allocations` that succeed, the second after `then`
// more (0: the very next one after the first); allocation_failures_reached() then says how many of
// the two came, and fails no other.
inline void fail_allocations_after(long allocations, long then) {
    allocation_failure_sweep::g_allocations_before_second_failure.store(then, std::memory_order_relaxed);
    fail_allocation_after(allocations);
}
inline int allocation_failures_reached() {
    // The second count is handed over when the first failure comes.
    const bool first_reached =
        allocation_failure_sweep::g_allocations_before_second_failure.exchange(-1, std::memory_order_relaxed) < 0;
    const bool last_reached = allocation_failure_reached();
    return first_reached ? (last_reached ? 2 : 1) : 0;
}

// Runs attempt() with its allocation number `allocation` failing (counted from 0); an exception out
// of it is the task's failed answer. Answers whether that allocation was reached.
inline bool attempt_with_allocation_failing(long allocation, const std::function<void()>& attempt) {
    fail_allocation_after(allocation);
    try {
        attempt();
    } catch (...) {
    }
    return allocation_failure_reached();
}

// The same with two allocations failing: number `allocation` and the `then`-th after it (0: the next
// one). Answers how many of the two were reached.
inline int attempt_with_allocations_failing(long allocation, long then, const std::function<void()>& attempt) {
    fail_allocations_after(allocation, then);
    try {
        attempt();
    } catch (...) {
    }
    return allocation_failures_reached();
}

struct AllocationSweep {
    long allocations = 0;  // the points tried: the task's allocations when there was no fault
    long ended = 0;        // the points whose failure ended the child (kEndedOutOfMemory): pin it
    int fault = 0;         // the first answer that was neither 0 nor kEndedOutOfMemory
    long fault_at = -1;    // the allocation whose failure gave it
};

// Runs probe(allocation) in a child where threads are refused, for allocation 0, 1, 2, ... until it
// answers kAllocationNotReached or a fault: an answer other than 0 or kEndedOutOfMemory. A JSON
// value's destructor takes room for its members' stack: one that finds none ends the process
// whatever its caller does, so such a point is not one a task can answer. An allocation inside a
// step that must not fail (a noexcept one) ends the process in just the same way, and the sweep
// cannot tell the two apart: a caller pins `ended` to the JSON containers its task frees (none for a
// task that frees none), so that one more end is a fault (sweep_found_no_fault). Every other end (a
// crash, an abort, a hang) is a fault.
inline AllocationSweep sweep_allocation_failures(const std::function<int(long)>& probe) {
    AllocationSweep sweep;
    for (;; ++sweep.allocations) {
        const long allocation = sweep.allocations;
        const int code = exit_code_where_threads_are_refused([&] { return probe(allocation); });
        if (code == kAllocationNotReached) break;
        if (code == kEndedOutOfMemory) {
            ++sweep.ended;
        } else if (code != 0) {
            sweep.fault = code;
            sweep.fault_at = allocation;
            break;
        }
    }
    return sweep;
}

// A sweep's verdict: no fault (`answers` says what the task's own answer codes mean), the task
// allocates, and exactly as many of its points ended the child as the JSON containers it frees
// account for (see sweep_allocation_failures). The count is pinned both ways: fewer ends would
// leave room for as many allocations in steps that must not fail.
inline ::testing::AssertionResult sweep_found_no_fault(const AllocationSweep& sweep, long ended_pinned,
                                                       std::string_view answers) {
    if (sweep.fault != 0)
        return ::testing::AssertionFailure() << "answer " << sweep.fault << " at failing allocation " << sweep.fault_at
                                             << " (" << answers << ", 256 on: ended by a signal)";
    if (sweep.allocations == 0) return ::testing::AssertionFailure() << "the task allocates nothing";
    if (sweep.ended != ended_pinned)
        return ::testing::AssertionFailure() << sweep.ended << " of " << sweep.allocations
                                             << " points ended the child, pinned at " << ended_pinned;
    return ::testing::AssertionSuccess();
}

}  // namespace corv::test
