#include "common/page_warmer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "common/whole_pages.hpp"

namespace corv {

PageWarmer::~PageWarmer() { stop(); }

void PageWarmer::warm(void* data, std::size_t bytes) noexcept {
    stop();
    const WholePages pages =
        whole_pages_inside(data, bytes, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
    if (pages.empty()) return;
    stop_.store(false, std::memory_order_relaxed);
    try {
        thread_ = std::thread([this, first = pages.first, last = pages.last] {
            // Steps of one huge page, so that stop() never waits long.
            constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
            for (std::uintptr_t at = first; at < last && !stop_.load(std::memory_order_relaxed); at += kStep) {
                const std::uintptr_t end = last - at > kStep ? at + kStep : last;
                if (::madvise(reinterpret_cast<void*>(at), end - at, MADV_POPULATE_WRITE) != 0) return;
            }
        });
    } catch (...) {
        // No thread, or no room for its state: the filling thread faults the pages in as it writes.
    }
}

void PageWarmer::stop() noexcept {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
}

}  // namespace corv
