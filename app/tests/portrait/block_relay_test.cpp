// The relay that reads blocks on one thread of its own and takes them on another while the calling
// thread inspects them in between: every block is inspected and taken in order, no slot is read
// again before its block is taken, and the outcome is the one the plain loop (read, inspect, take)
// meets first.

#include "portrait/block_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corv {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kSlots = 3;
constexpr std::size_t kBlocks = 20;

struct Case {
    const char* name;
    std::optional<std::size_t> failed_take;  // the block whose take fails
    std::optional<std::size_t> failed_read;  // the read that fails (that block is never read)
    std::expected<bool, std::string> outcome;
    std::size_t taken;  // blocks handed to take, the failed one included
};

TEST(BlockRelay, BetweenReadAndTakeEveryBlockIsInspectedInOrderAndOutcomesAreThePlainLoops) {
    const Case cases[] = {
        {"all read", std::nullopt, std::nullopt, true, kBlocks},
        {"a take fails", 5, std::nullopt, false, 6},
        {"a read fails", std::nullopt, 7, std::unexpected(std::string("read 7 failed")), 7},
        {"a take fails before a failed read", 3, 7, false, 4},
        {"a read fails before a failed take", 9, 4, std::unexpected(std::string("read 4 failed")), 4},
    };
    // A slow inspection lets the reading run as far ahead as the slots allow; a slow take lets both
    // the reading and the inspection run ahead of the taking.
    for (const bool threaded : {true, false}) {
        for (const bool slow_take : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (threaded ? ", threaded" : ", inline") +
                             (slow_take ? ", slow take" : ""));
                BlockRelay relay(kBlock, kSlots, threaded);
                std::size_t reads = 0;
                std::atomic<std::size_t> inspected{0};
                std::atomic<std::size_t> taken{0};
                std::atomic<bool> overrun{false};   // a slot read again before its block was taken
                std::atomic<bool> disorder{false};  // a block seen out of order, unread, or taken before its inspection
                const auto block_of = [](const std::uint8_t* data) {
                    std::size_t k = 0;
                    std::memcpy(&k, data, sizeof k);
                    return k;
                };
                auto outcome = relay.run_between(
                    [&](std::uint8_t* into, std::size_t room) -> std::expected<std::size_t, std::string> {
                        if (c.failed_read && reads == *c.failed_read) return std::unexpected("read " + std::to_string(reads) + " failed");
                        if (reads == kBlocks) return 0;
                        if (threaded && reads - taken >= kSlots) overrun = true;
                        std::memset(into, 0, room);
                        std::memcpy(into, &reads, sizeof reads);
                        ++reads;
                        return room;
                    },
                    [&](const std::uint8_t* data, std::size_t length) {
                        if (length != kBlock || block_of(data) != inspected.load()) disorder = true;
                        if (!slow_take && inspected.load() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        inspected.fetch_add(1);
                    },
                    [&](const std::uint8_t* data, std::size_t length) {
                        if (length != kBlock || block_of(data) != taken || inspected.load() <= taken) disorder = true;
                        if (slow_take && taken.load() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        const bool refused = c.failed_take && taken.load() == *c.failed_take;
                        ++taken;
                        return !refused;
                    });
                EXPECT_EQ(outcome, c.outcome);
                EXPECT_EQ(taken.load(), c.taken);
                EXPECT_FALSE(overrun.load());
                EXPECT_FALSE(disorder.load());
            }
        }
    }
}

// A read or an inspection that throws ends the run with its exception once the relay's threads
// have ended, and nothing more is taken.
TEST(BlockRelay, AnExceptionBetweenReadAndTakeLeavesTheRunWithTheThreadEnded) {
    for (const bool in_read : {true, false}) {
        SCOPED_TRACE(in_read ? "read" : "inspect");
        BlockRelay relay(kBlock, kSlots, true);
        std::size_t reads = 0;
        std::size_t inspected = 0;
        std::atomic<std::size_t> taken{0};
        const auto run = [&] {
            return relay.run_between(
                [&](std::uint8_t*, std::size_t room) -> std::expected<std::size_t, std::string> {
                    if (in_read && reads == 5) throw std::runtime_error("read");
                    return ++reads <= kBlocks ? room : 0;
                },
                [&](const std::uint8_t*, std::size_t) {
                    if (!in_read && inspected == 5) throw std::runtime_error("inspect");
                    ++inspected;
                },
                [&](const std::uint8_t*, std::size_t) { return ++taken > 0; });
        };
        EXPECT_THROW(run(), std::runtime_error);
        EXPECT_LE(taken.load(), 5u);
    }
}

}  // namespace
}  // namespace corv
