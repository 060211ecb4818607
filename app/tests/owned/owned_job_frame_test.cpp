#include "owned/owned_job_frame.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/reason.hpp"

namespace corv {
namespace {

using test::reason;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(OwnedJobIdentity, KindsDrawFromTheirOwnBase) {
    struct Case {
        const char* name;
        OwnedIdentityRule rule;
        std::uint64_t counter;
        std::uint64_t id;           // 0: refused
        std::uint64_t counter_after;
    };
    const OwnedIdentityRule generation{4'000'000'000'001ULL, OwnedExhaustion::safe_integer, 0, kSafeIdentityLimit};
    const OwnedIdentityRule sizes{8'000'000'000'001ULL, OwnedExhaustion::counter_cap, 999'999'999'999ULL};
    const std::uint64_t last = kSafeIdentityLimit - 1 - 4'000'000'000'001ULL;  // counter of the last safe id
    const Case cases[] = {
        {"first", generation, 0, 4'000'000'000'001ULL, 1},
        {"second", generation, 1, 4'000'000'000'002ULL, 2},
        {"last safe identity", generation, last, kSafeIdentityLimit - 1, last + 1},
        {"2^53 spends the draw", generation, last + 1, 0, last + 2},
        {"counter at its maximum", generation, kMax, 0, kMax},
        {"capped kind", sizes, 5, 8'000'000'000'006ULL, 6},
        {"cap reached leaves the counter", sizes, 999'999'999'999ULL, 0, 999'999'999'999ULL},
    };
    for (const Case& c : cases) {
        std::uint64_t counter = c.counter;
        auto id = next_owned_identity(counter, c.rule, "exhausted");
        if (c.id == 0) {
            EXPECT_EQ(reason(id), "exhausted") << c.name;
        } else {
            EXPECT_EQ(id.value_or(0), c.id) << c.name;
        }
        EXPECT_EQ(counter, c.counter_after) << c.name;
    }
}

TEST(OwnedJobIdentity, ExpiryIsOneHundredTwentyWholeSeconds) {
    const MonotonicInstant begun{std::chrono::seconds(1000)};
    EXPECT_FALSE(owned_job_expired(begun, begun + std::chrono::milliseconds(119'999)));
    EXPECT_TRUE(owned_job_expired(begun, begun + std::chrono::seconds(120)));
    EXPECT_FALSE(owned_job_expired(begun, begun - std::chrono::seconds(5)));  // a clock that reads earlier
}

}  // namespace
}  // namespace corv
