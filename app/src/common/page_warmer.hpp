#pragma once
// Faults in a large fresh allocation on a thread of its own, ahead of the thread that fills it.
// The kernel clears every new page on its first write; for a buffer of a hundred megabytes that
// clearing would otherwise sit on the filling thread, between its reads from the network. Only a
// hint: where the kernel cannot populate ahead, the filling thread faults the pages in itself. The
// pages' contents are never changed, so the filling thread may write anywhere at any time; the
// allocation must stay until stop() returns.

#include <atomic>
#include <cstddef>
#include <thread>

namespace corv {

class PageWarmer {
public:
    PageWarmer() = default;
    ~PageWarmer();
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;

    // Starts populating the whole pages of [data, data + bytes), from the front.
    void warm(void* data, std::size_t bytes) noexcept;
    // Ends the thread (at most one step of work later); the allocation may go afterwards.
    void stop() noexcept;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace corv
