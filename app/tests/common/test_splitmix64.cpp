#include "common/splitmix64.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(SplitMix64, PinnedStream) {
    SplitMix64 zero(0);
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFULL);
    SplitMix64 again(0);
    EXPECT_EQ(again.next_unit(), 0.8833108082136426);
    // The hash of a word is the stream's first draw from that word.
    SplitMix64 seeded(12345);
    EXPECT_EQ(seeded.next(), splitmix64_mix(12345));
    EXPECT_EQ(splitmix64_mix(0), splitmix64_finalize(kSplitMix64Increment));
    // Draws lie in [0, 1): the largest word gives the largest double below 1.
    EXPECT_EQ(splitmix64_unit(~std::uint64_t{0}), 1.0 - 0x1.0p-53);
    EXPECT_EQ(splitmix64_unit(0), 0.0);
}

}  // namespace
}  // namespace corv
