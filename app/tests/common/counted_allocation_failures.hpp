#pragma once
// A program-wide allocator that fails one counted allocation, and a sweep that runs a piece of work
// in a child process again and again, failing its first allocation, then its second, and so on,
// until a run meets no failure. Each child answers what it found by its exit code.
//
// The header defines the program's operator new and delete: include it in exactly one source file
// of a test program (and in no program that replaces them otherwise).

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>

#include <unistd.h>

#include "common/refused_threads.hpp"

namespace corv::test::counted_allocation {

// The allocations still to succeed before the one that fails; negative: none fails.
inline std::atomic<long> g_allocations_before_failure{-1};

inline bool failure_due() {
    return g_allocations_before_failure.load(std::memory_order_relaxed) >= 0 &&
           g_allocations_before_failure.fetch_sub(1, std::memory_order_relaxed) == 0;
}

// Fails when the count runs out; otherwise asks the new-handler for room as the library's own
// allocator would, so that a handler that gives room back (fail_the_next_allocation) still works
// in the program's other tests.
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

// The child's answers besides those of exit_code_where_threads_are_refused; a check of the work's
// outcome answers 0 when it found what it expects, else its own codes from 20 on.
inline constexpr int kNotReached = 1;          // the run had fewer allocations: every point was tried
inline constexpr int kEndedOutOfMemory = 11;   // ended by std::terminate for want of memory (a destructor)

// The child's terminate handler: an end for want of memory answers its own code, which the sweep
// counts apart; any other end aborts, which the sweep counts as a fault.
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

struct SweepOutcome {
    long allocations = 0;  // the failing points tried
    long ended = 0;        // of them, those that ended the child for want of memory
    int fault = 0;         // the first fault's code, 0 for none
    long fault_at = -1;    // the allocation whose failure found it
};

// For each allocation in turn, a child runs `work()` with that allocation failing (an exception it
// throws is caught), then `check()` with every allocation succeeding again; the sweep stops at the
// first run whose work met no failure, or at the first fault (a check's code, a crash, a hang).
// `before`, when given, runs in each child first, with no allocation failing (to clear what an
// earlier child left in a shared place, a file say).
inline SweepOutcome sweep_failing_allocations(const std::function<void()>& work, const std::function<int()>& check,
                                              const std::function<void()>& before = {}) {
    SweepOutcome outcome;
    for (long allocation = 0;; ++allocation) {
        const int code = exit_code_where_threads_are_refused([&] {
            std::set_terminate(end_for_want_of_memory);
            if (before) before();
            g_allocations_before_failure.store(allocation, std::memory_order_relaxed);
            try {
                work();
            } catch (...) {
            }
            const bool reached = g_allocations_before_failure.exchange(-1, std::memory_order_relaxed) < 0;
            if (!reached) return kNotReached;
            return check();
        });
        if (code == kNotReached) break;
        ++outcome.allocations;
        // A JSON value's destructor takes room for its members' stack: one that finds none ends the
        // process whatever its caller does, so that allocation is not one the work can answer.
        if (code == kEndedOutOfMemory) {
            ++outcome.ended;
        } else if (code != 0) {
            outcome.fault = code;
            outcome.fault_at = allocation;
            break;
        }
    }
    return outcome;
}

}  // namespace corv::test::counted_allocation

void* operator new(std::size_t size) {
    return corv::test::counted_allocation::allocate_or_ask_the_handler(
        [&] { return std::malloc(size == 0 ? 1 : size); });
}

void* operator new(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc takes only sizes that are multiples of the alignment.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
    return corv::test::counted_allocation::allocate_or_ask_the_handler(
        [&] { return std::aligned_alloc(align, rounded); });
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
