#pragma once
// The SHA-256 of a buffer while it is being filled. A thread of its own hashes the bytes behind the
// writer, so the digest of a large download costs the receiving thread nothing but a store per
// chunk, and the body is complete and hashed at nearly the same moment. The followed buffer must
// neither move nor lose bytes while followed; stop() hands the hasher back up to date, and the
// caller then goes on hashing by itself (a buffer about to move, or no thread available).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <thread>

#include "common/sha256.hpp"

namespace corv {

class FollowingDigest {
public:
    FollowingDigest() = default;
    ~FollowingDigest();
    FollowingDigest(const FollowingDigest&) = delete;
    FollowingDigest& operator=(const FollowingDigest&) = delete;

    // Starts a thread that hashes from `base` as far as advance() says, after the bytes already
    // hashed on the caller's thread (so `base` is where the next byte lies). False when no thread
    // could be started: the caller hashes by itself.
    bool follow(const char* base) noexcept;
    bool following() const noexcept { return thread_.joinable(); }
    // The first `written` bytes from the followed base are final.
    void advance(std::size_t written) noexcept;
    // Waits until every advanced byte is hashed and ends the thread; the buffer may move afterwards.
    void stop() noexcept;
    // Bytes hashed on the caller's thread; only while not following.
    void update(std::string_view bytes);
    // The digest of everything hashed (stopping first), as Sha256Hasher::finish_hex gives it.
    std::expected<std::string, std::string> finish_hex();

private:
    void run() noexcept;

    // The advanced count with kStop set once the writer has stopped.
    static constexpr std::uint64_t kStop = std::uint64_t{1} << 63;

    Sha256Hasher hasher_;  // the thread's while following, the caller's otherwise
    const char* base_ = nullptr;
    std::atomic<std::uint64_t> mark_{0};
    std::size_t woken_at_ = 0;  // the writer's: the count of its last wake-up
    std::thread thread_;
};

}  // namespace corv
