#pragma once
// Blocks read on the calling thread and taken, in the order read, by a thread of the relay's own:
// for file work where each block is read, then written and hashed, and the writing costs about as
// much as the reading, doing the two at once takes the work from their sum to about the larger of
// the two. The thread ends before run() returns, so no thread outlives the call (nor do the two of
// run_between).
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

    // The same outcome with the work split three ways: a thread of the relay's reads each block,
    // the calling thread runs inspect(data, length) on each block in order, and a second thread of
    // the relay's takes each block once it is inspected. For a check whose inspection costs about
    // what the read and the take cost together, each of the three then does a part of the work at
    // once, and the slowest of them sets the pace. An exception from read or inspect ends the run
    // and leaves it once both threads have ended.
    template <class Read, class Inspect, class Take>
    std::expected<bool, std::string> run_between(Read&& read, Inspect&& inspect, Take&& take) {
        if (threaded_) {
            std::thread taker;
            std::thread reader;
            try {
                taker = std::thread([this, &take] { take_inspected(take); });
            } catch (const std::system_error&) {
                return run_between_inline(read, inspect, take);  // nothing is read yet
            }
            try {
                reader = std::thread([this, &read] { read_ahead(read); });
            } catch (...) {
                // Not only system_error: a thread's state that cannot be allocated throws bad_alloc,
                // and the taker, already running, must be joined before anything leaves this frame.
                stop_threads();
                taker.join();
                inspected_.store(0, std::memory_order_relaxed);
                taken_.store(0, std::memory_order_relaxed);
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
                    inspected_.fetch_add(1, std::memory_order_release);
                    inspected_.notify_one();
                }
            } catch (...) {
                // Both threads stop at their next step, taking nothing more.
                stop_threads();
                reader.join();
                taker.join();
                throw;
            }
            // Every block read is inspected: the taker takes the rest and ends.
            inspected_.fetch_or(kDone, std::memory_order_release);
            inspected_.notify_one();
            reader.join();
            taker.join();
            // A failed take first: the blocks up to it were all read, so a read that threw was one
            // the plain loop would never have started.
            if (take_failed_.load(std::memory_order_relaxed)) return false;
            if (read_exception_) std::rethrow_exception(read_exception_);
            if (read_failed_) return std::unexpected(std::move(read_error_));
            return true;
        }
        return run_between_inline(read, inspect, take);
    }

private:
    static constexpr std::uint64_t kEnd = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kDone = std::uint64_t{1} << 62;
    static constexpr std::uint64_t kCount = kDone - 1;

    // The calling thread leaves run_between by an exception: neither thread reads or takes again.
    void stop_threads() noexcept {
        inspected_.fetch_or(kEnd, std::memory_order_release);
        inspected_.notify_one();
        taken_.fetch_or(kEnd, std::memory_order_release);
        taken_.notify_one();
    }

    // The reading thread of run_between: a block is read when its slot's earlier block has been
    // taken; the reading ends at the end of the source, a read's failure or a take's failure.
    template <class Read>
    void read_ahead(Read& read) noexcept {
        std::size_t read_count = 0;
        const auto end_reading = [&] {
            read_.store(read_count | kEnd, std::memory_order_release);
            read_.notify_one();
        };
        for (;;) {
            const std::uint64_t taken = taken_.load(std::memory_order_acquire);
            if ((taken & kEnd) != 0) return;  // the calling thread has left
            // A failed take is marked before the count that follows it, so it is seen here.
            if (take_failed_.load(std::memory_order_relaxed)) return end_reading();
            if (read_count - (taken & kCount) >= slots_) {
                taken_.wait(taken, std::memory_order_acquire);
                continue;
            }
            std::expected<std::size_t, std::string> length;
            try {
                length = read(slot(read_count), block_size_);
            } catch (...) {
                read_exception_ = std::current_exception();
                return end_reading();
            }
            if (!length) {
                read_failed_ = true;
                read_error_ = std::move(length.error());
                return end_reading();
            }
            if (*length == 0) return end_reading();
            lengths_[read_count % slots_] = *length;
            read_.store(++read_count, std::memory_order_release);
            read_.notify_one();
        }
    }

    // The taking thread of run_between: each block once inspected, in order; after a failed take
    // the later blocks are passed over, their slots freed all the same.
    template <class Take>
    void take_inspected(Take& take) noexcept {
        std::uint64_t taken = 0;
        for (;;) {
            const std::uint64_t inspected = inspected_.load(std::memory_order_acquire);
            if ((inspected & kEnd) != 0) return;  // the calling thread has left
            if (taken < (inspected & kCount)) {
                if (!take_failed_.load(std::memory_order_relaxed) &&
                    !take(static_cast<const std::uint8_t*>(slot(taken)), lengths_[taken % slots_])) {
                    take_failed_.store(true, std::memory_order_relaxed);
                }
                ++taken;
                taken_.fetch_add(1, std::memory_order_release);
                taken_.notify_one();
                continue;
            }
            if ((inspected & kDone) != 0) return;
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
    // run_between's hand-overs: blocks read so far (kEnd once the reading has ended), blocks
    // inspected (kDone once all are, kEnd when the calling thread has left), blocks taken (kEnd
    // when the calling thread has left).
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> inspected_{0};
    std::atomic<std::uint64_t> taken_{0};
    bool read_failed_ = false;  // the reading thread's; read here once it has ended
    std::string read_error_;
    std::exception_ptr read_exception_;
};

}  // namespace corv
