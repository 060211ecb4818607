#include "common/page_warmer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace corv {

PageWarmer::~PageWarmer() { stop(); }

void PageWarmer::warm(void* data, std::size_t bytes) noexcept {
    stop();
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last <= first) return;
    stop_.store(false, std::memory_order_relaxed);
    try {
        thread_ = std::thread([this, first, last] {
            // Steps of one huge page, so that stop() never waits long.
            constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
            for (std::uintptr_t at = first; at < last && !stop_.load(std::memory_order_relaxed); at += kStep) {
                const std::uintptr_t end = last - at > kStep ? at + kStep : last;
                if (::madvise(reinterpret_cast<void*>(at), end - at, MADV_POPULATE_WRITE) != 0) return;
            }
        });
    } catch (const std::system_error&) {
        // No thread: the filling thread faults the pages in as it writes.
    }
}

void PageWarmer::stop() noexcept {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
}

}  // namespace corv
