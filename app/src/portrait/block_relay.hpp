#pragma once
// Blocks read on the calling thread and taken, in the order read, by a thread of the relay's own:
// for file work where each block is read, then written and hashed, and the writing costs about as
// much as the reading, doing the two at once takes the work from their sum to about the larger of
// the two. The thread ends before run() returns, so no thread outlives the call.
//
// The outcome is the one the plain loop (read a block, take it, read the next) would meet first:
// once a block's take fails no later block is taken, the reading stops at its next block, and the
// caller looks at the take's failure before the read's, since every block read after the failed
// one would not have been read at all.

#include "common/io_block.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace corv {

class BlockRelay {
public:
    static constexpr std::size_t kMaxSlots = 64;

    // `slots` blocks of `block_size` bytes (2 to kMaxSlots) in flight between the two threads.
    // `threaded` false, or a thread that cannot start, takes each block on the calling thread right
    // after its read (one block of room then).
    BlockRelay(std::size_t block_size, std::size_t slots, bool threaded)
        : block_size_(block_size),
          slots_(threaded ? slots : 1),
          threaded_(threaded),
          blocks_(slots_ * block_size),
          free_(static_cast<std::ptrdiff_t>(slots_)) {}

    // read(into, room) -> std::expected<std::size_t, std::string>: the length read, 0 at the end.
    // take(data, length) -> bool, which must not throw: false when the block could not be taken
    // (its cause is the caller's to keep). Returns whether every block was taken (false: a take failed) or the read's
    // failure; a failed take comes first.
    template <class Read, class Take>
    std::expected<bool, std::string> run(Read&& read, Take&& take) {
        if (threaded_) {
            std::thread taker;
            try {
                taker = std::thread([this, &take] { take_blocks(take); });
            } catch (const std::system_error&) {
                return run_inline(read, take);  // nothing is read yet
            }
            std::expected<void, std::string> reading;
            try {
                reading = read_blocks(read);
            } catch (...) {
                taker.join();  // the end mark has been handed over
                throw;
            }
            taker.join();
            if (take_failed_.load(std::memory_order_relaxed)) return false;
            if (!reading) return std::unexpected(std::move(reading.error()));
            return true;
        }
        return run_inline(read, take);
    }

private:
    std::uint8_t* slot(std::size_t k) noexcept { return blocks_.data() + (k % slots_) * block_size_; }

    template <class Read>
    std::expected<void, std::string> read_blocks(Read& read) {
        std::size_t k = 0;
        // The thread waits for the end mark, whatever way this loop ends.
        struct EndMark {
            BlockRelay& relay;
            std::size_t& k;
            ~EndMark() { relay.hand_over(k, 0); }
        } end_mark{*this, k};
        for (;; ++k) {
            free_.acquire();
            std::expected<std::size_t, std::string> length = read(slot(k), block_size_);
            if (!length) return std::unexpected(std::move(length.error()));
            if (*length == 0 || take_failed_.load(std::memory_order_relaxed)) return {};
            hand_over(k, *length);
        }
    }

    void hand_over(std::size_t k, std::size_t length) noexcept {
        lengths_[k % slots_] = length;
        filled_.release();
    }

    template <class Take>
    void take_blocks(Take& take) noexcept {
        bool failed = false;
        for (std::size_t k = 0;; ++k) {
            filled_.acquire();
            const std::size_t length = lengths_[k % slots_];
            if (length == 0) return;
            if (!failed && !take(static_cast<const std::uint8_t*>(slot(k)), length)) {
                failed = true;
                take_failed_.store(true, std::memory_order_relaxed);
            }
            free_.release();
        }
    }

    template <class Read, class Take>
    std::expected<bool, std::string> run_inline(Read& read, Take& take) {
        for (;;) {
            std::expected<std::size_t, std::string> length = read(slot(0), block_size_);
            if (!length) return std::unexpected(std::move(length.error()));
            if (*length == 0) return true;
            if (!take(static_cast<const std::uint8_t*>(slot(0)), *length)) return false;
        }
    }

    std::size_t block_size_;
    std::size_t slots_;
    bool threaded_;
    IoBlock blocks_;
    std::array<std::size_t, kMaxSlots> lengths_{};
    std::counting_semaphore<kMaxSlots> free_;
    std::counting_semaphore<kMaxSlots> filled_{0};
    std::atomic<bool> take_failed_{false};  // set by the thread; read here once it has ended, or as a hint
};

}  // namespace corv
