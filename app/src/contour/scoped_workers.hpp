#pragma once
// Scoped worker threads of the contour engine: threads that borrow the caller's data, write only their
// own slot or chunk, and are all joined before the starting function returns. Results therefore never
// depend on which worker finishes first.

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace corv {

// Runs body(k) for k = 0 .. count-1, each on its own thread, and returns once every started thread
// has ended. A failure inside a worker (an exception, or a thread that cannot be started) is rethrown
// on the calling thread after all started workers have been joined; the lowest failing k wins.
void run_scoped_workers(std::size_t count, const std::function<void(std::size_t)>& body);

// Sentence of a failed per-item computation: "A contour worker failed: " and what the worker reported.
std::string contour_worker_failure(const std::exception_ptr& failure);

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

}  // namespace corv
