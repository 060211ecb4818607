#include "common/following_digest.hpp"

#include <system_error>

namespace corv {

FollowingDigest::~FollowingDigest() { stop(); }

bool FollowingDigest::follow(const char* base) noexcept {
    if (following()) return true;
    base_ = base;
    woken_at_ = 0;
    mark_.store(0, std::memory_order_relaxed);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // No thread (std::system_error), or no room for the thread's state (std::bad_alloc): this
        // function must not throw, and the caller hashes by itself.
        return false;
    }
    return true;
}

void FollowingDigest::advance(std::size_t written) noexcept {
    if (!following()) return;
    mark_.store(written, std::memory_order_release);
    // The thread is woken once per step rather than per chunk: fewer wake-ups on both sides, and
    // a step still lies in the cache when it is hashed. stop() wakes it for the rest.
    constexpr std::size_t kWakeStep = 256 * 1024;
    if (written - woken_at_ >= kWakeStep) {
        woken_at_ = written;
        mark_.notify_one();
    }
}

void FollowingDigest::stop() noexcept {
    if (!following()) return;
    mark_.fetch_or(kStop, std::memory_order_release);
    mark_.notify_one();
    thread_.join();
    base_ = nullptr;
}

void FollowingDigest::update(std::string_view bytes) { hasher_.update(bytes); }

std::expected<std::string, std::string> FollowingDigest::finish_hex() {
    stop();
    return hasher_.finish_hex();
}

void FollowingDigest::run() noexcept {
    std::size_t done = 0;
    for (;;) {
        const std::uint64_t mark = mark_.load(std::memory_order_acquire);
        const std::size_t written = static_cast<std::size_t>(mark & ~kStop);
        if (done < written) {
            hasher_.update(std::string_view(base_ + done, written - done));
            done = written;
            continue;
        }
        if ((mark & kStop) != 0) return;
        mark_.wait(mark, std::memory_order_acquire);
    }
}

}  // namespace corv
