// Mask bit packing: the blocked paths (sixteen and eight bytes at once, and forty-eight bytes packed
// and encoded together) and the byte-by-byte tail give exactly the bits and the base64 of a plain
// loop, for every length around the block sizes, for every byte value (any non-zero byte is set) and
// from any starting address.

#include "common/mask_bits.hpp"

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace corv {
namespace {

std::vector<std::uint8_t> mask_bits_by_loop(std::span<const std::uint8_t> mask) {
    std::vector<std::uint8_t> out((mask.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] != 0) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
    }
    return out;
}

void expect_mask_bits_as_loop(std::span<const std::uint8_t> mask) {
    const std::vector<std::uint8_t> expected = mask_bits_by_loop(mask);
    EXPECT_EQ(pack_mask_bits(mask), expected);
    EXPECT_EQ(pack_mask_bits_base64(mask), encode_base64(expected));
}

TEST(MaskBits, KnownPackings) {
    struct Case {
        std::vector<std::uint8_t> mask;
        std::vector<std::uint8_t> bits;
        std::string text;
    };
    const Case cases[] = {
        {{}, {}, ""},
        {{1}, {1}, "AQ=="},
        {{0}, {0}, "AA=="},
        {{7, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0}, "AQA="},
        {{0, 0, 0, 0, 0, 0, 0, 0, 255}, {0, 1}, "AAE="},
        {{0, 0x80, 0, 0, 0, 0, 0, 1, 1}, {0x82, 1}, "ggE="},
        {std::vector<std::uint8_t>(9, 1), {255, 1}, "/wE="},
        {std::vector<std::uint8_t>(16, 0x10), {255, 255}, "//8="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pack_mask_bits(c.mask), c.bits) << c.text;
        EXPECT_EQ(pack_mask_bits_base64(c.mask), c.text);
    }
}

TEST(MaskBits, EveryShortLengthAndOffsetMatchesTheLoop) {
    std::mt19937 rng(17);
    std::vector<std::uint8_t> buffer(112 + 16);
    for (int round = 0; round < 8; ++round) {
        // Half the rounds mostly zero, half dense, every byte value possible.
        for (auto& b : buffer) b = static_cast<std::uint8_t>(round % 2 == 0 && rng() % 3 != 0 ? 0 : rng());
        for (std::size_t offset = 0; offset < 16; ++offset) {
            for (std::size_t n = 0; n <= 112; ++n) {
                SCOPED_TRACE(::testing::Message() << "round " << round << " offset " << offset << " length " << n);
                expect_mask_bits_as_loop(std::span<const std::uint8_t>(buffer).subspan(offset, n));
            }
        }
    }
}

TEST(MaskBits, LargeMasksOfEveryByteValueMatchTheLoop) {
    std::mt19937_64 rng(2024);
    for (const std::size_t n : {std::size_t{4096}, std::size_t{100'003}, std::size_t{1'000'001}}) {
        for (const unsigned zero_in_four : {0u, 2u, 3u}) {
            std::vector<std::uint8_t> mask(n);
            for (auto& b : mask) b = static_cast<std::uint8_t>(rng() % 4 < zero_in_four ? 0 : rng());
            SCOPED_TRACE(::testing::Message() << "length " << n << " zero in four " << zero_in_four);
            expect_mask_bits_as_loop(mask);
        }
    }
    // Every byte value, each at every bit position.
    std::vector<std::uint8_t> all(256 * 8);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i / 8 + i % 8);
    expect_mask_bits_as_loop(all);
}

TEST(MaskBits, StrictMasksHoldOnlyZeroAndOne) {
    // One byte of each value at every position of a length that ends in a partial word.
    std::vector<std::uint8_t> mask(21, 1);
    mask[3] = 0;
    EXPECT_TRUE(mask_bytes_are_bits(mask));
    EXPECT_TRUE(mask_bytes_are_bits({}));
    for (std::size_t at = 0; at < mask.size(); ++at) {
        for (const unsigned value : {2u, 3u, 128u, 255u}) {
            std::vector<std::uint8_t> bad = mask;
            bad[at] = static_cast<std::uint8_t>(value);
            EXPECT_FALSE(mask_bytes_are_bits(bad)) << "byte " << value << " at " << at;
        }
    }
}

}  // namespace
}  // namespace corv
