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
#include <exception>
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

    // The same outcome with the work split the other way: the relay's thread reads each block and
    // later takes it, and the calling thread runs inspect(data, length) on each block in order
    // between the two (a block is taken only once inspected). For a check whose inspection costs
    // about what the read and the take cost together, the calling thread then does nothing else.
    // An exception from read or inspect ends the run and leaves it once the thread has ended.
    template <class Read, class Inspect, class Take>
    std::expected<bool, std::string> run_between(Read&& read, Inspect&& inspect, Take&& take) {
        if (threaded_) {
            std::thread relay;
            try {
                relay = std::thread([this, &read, &take] { read_and_take(read, take); });
            } catch (const std::system_error&) {
                return run_between_inline(read, inspect, take);  // nothing is read yet
            }
            try {
                for (std::size_t k = 0;; ++k) {
                    std::uint64_t mark = read_.load(std::memory_order_acquire);
                    while (k >= (mark & ~kEnd) && (mark & kEnd) == 0) {
                        read_.wait(mark, std::memory_order_acquire);
                        mark = read_.load(std::memory_order_acquire);
                    }
                    if (k >= (mark & ~kEnd)) break;
                    inspect(static_cast<const std::uint8_t*>(slot(k)), lengths_[k % slots_]);
                    inspected_.store(k + 1, std::memory_order_release);
                    inspected_.notify_one();
                }
            } catch (...) {
                // The thread stops at its next step, taking nothing more.
                inspected_.fetch_or(kEnd, std::memory_order_release);
                inspected_.notify_one();
                relay.join();
                throw;
            }
            relay.join();
            if (read_exception_) std::rethrow_exception(read_exception_);
            if (take_failed_.load(std::memory_order_relaxed)) return false;
            if (read_failed_) return std::unexpected(std::move(read_error_));
            return true;
        }
        return run_between_inline(read, inspect, take);
    }

private:
    static constexpr std::uint64_t kEnd = std::uint64_t{1} << 63;

    // The relay's side of run_between: a block is read when a slot is free and taken once it has
    // been inspected, taking first; the reading ends at the end of the source, a read's failure or a
    // take's failure, and the blocks read before it are still taken (after a failed take, skipped).
    template <class Read, class Take>
    void read_and_take(Read& read, Take& take) noexcept {
        std::size_t read_count = 0;
        std::size_t taken = 0;
        bool reading = true;
        const auto end_reading = [&] {
            reading = false;
            read_.store(read_count | kEnd, std::memory_order_release);
            read_.notify_one();
        };
        for (;;) {
            const std::uint64_t inspected = inspected_.load(std::memory_order_acquire);
            if ((inspected & kEnd) != 0) return;  // the calling thread has left
            if (taken < inspected) {
                if (!take_failed_.load(std::memory_order_relaxed) &&
                    !take(static_cast<const std::uint8_t*>(slot(taken)), lengths_[taken % slots_])) {
                    take_failed_.store(true, std::memory_order_relaxed);
                    if (reading) end_reading();
                }
                ++taken;
                continue;
            }
            if (reading && read_count - taken < slots_) {
                std::expected<std::size_t, std::string> length;
                try {
                    length = read(slot(read_count), block_size_);
                } catch (...) {
                    read_exception_ = std::current_exception();
                    end_reading();
                    continue;
                }
                if (!length) {
                    read_failed_ = true;
                    read_error_ = std::move(length.error());
                    end_reading();
                } else if (*length == 0) {
                    end_reading();
                } else {
                    lengths_[read_count % slots_] = *length;
                    read_.store(++read_count, std::memory_order_release);
                    read_.notify_one();
                }
                continue;
            }
            if (!reading && taken == read_count) return;
            inspected_.wait(inspected, std::memory_order_acquire);
        }
    }

    template <class Read, class Inspect, class Take>
    std::expected<bool, std::string> run_between_inline(Read& read, Inspect& inspect, Take& take) {
        for (;;) {
            std::expected<std::size_t, std::string> length = read(slot(0), block_size_);
            if (!length) return std::unexpected(std::move(length.error()));
            if (*length == 0) return true;
            inspect(static_cast<const std::uint8_t*>(slot(0)), *length);
            if (!take(static_cast<const std::uint8_t*>(slot(0)), *length)) return false;
        }
    }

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
    // run_between's hand-overs: blocks read so far (kEnd once the reading has ended), blocks inspected.
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> inspected_{0};
    bool read_failed_ = false;  // the thread's; read here once it has ended
    std::string read_error_;
    std::exception_ptr read_exception_;
};

}  // namespace corv
