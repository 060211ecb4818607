#include "common/scoped_workers.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace corv {

void run_scoped_workers(std::size_t count, const std::function<void(std::size_t)>& body) {
    std::vector<std::exception_ptr> failures(count);
    std::exception_ptr start_failure;
    {
        std::vector<std::jthread> threads;
        try {
            threads.reserve(count);
            for (std::size_t k = 0; k < count; ++k) {
                threads.emplace_back([&body, &failures, k] {
                    try {
                        body(k);
                    } catch (...) {
                        failures[k] = std::current_exception();
                    }
                });
            }
        } catch (...) {
            // The workers already running borrow our data: they are joined below before we report.
            start_failure = std::current_exception();
        }
    }  // every started thread is joined here
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    if (start_failure) std::rethrow_exception(start_failure);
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

std::vector<ItemRange> cut_into_ranges(std::size_t n, std::size_t workers) {
    std::vector<ItemRange> ranges;
    if (n == 0) return ranges;
    if (workers == 0) workers = 1;
    const std::size_t chunk = n / workers + (n % workers != 0 ? 1 : 0);
    for (std::size_t begin = 0; begin < n; begin += chunk) ranges.push_back({begin, std::min(n, begin + chunk)});
    return ranges;
}

}  // namespace corv
