#include "outline/mask_distance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "mask_fixtures.hpp"

namespace corv {
namespace {

// Exact reference: the smallest squared distance to a background pixel or to a pixel just outside.
// The border lies min(c + 1, w - c, r + 1, h - r) away, so nothing farther than that is looked at.
std::vector<double> brute_force(const test::Mask& m) {
    std::vector<double> out(m.bits.size(), 0.0);
    const auto w = static_cast<std::int64_t>(m.w), h = static_cast<std::int64_t>(m.h);
    for (std::int64_t r = 0; r < h; ++r) {
        for (std::int64_t c = 0; c < w; ++c) {
            if (!m.at(c, r)) continue;
            const std::int64_t reach = std::min({c + 1, w - c, r + 1, h - r});
            std::int64_t best = reach * reach;
            for (std::int64_t y = std::max<std::int64_t>(0, r - reach); y <= std::min(h - 1, r + reach); ++y) {
                for (std::int64_t x = std::max<std::int64_t>(0, c - reach); x <= std::min(w - 1, c + reach); ++x) {
                    if (m.at(x, y)) continue;
                    best = std::min(best, (x - c) * (x - c) + (y - r) * (y - r));
                }
            }
            out[r * w + c] = std::sqrt(static_cast<double>(best));
        }
    }
    return out;
}

TEST(MaskDistance, MatchesExactReferenceOnRandomMasks) {
    std::mt19937_64 rng(12345);
    for (int trial = 0; trial < 100; ++trial) {
        const std::uint64_t w = 1 + rng() % 64, h = 1 + rng() % 64;
        test::Mask m(w, h);
        // Mostly blobs, sometimes noise, so that both long and short distances occur.
        const int density = static_cast<int>(rng() % 100);
        for (auto& b : m.bits) b = static_cast<int>(rng() % 100) < density ? 1 : 0;
        if (trial % 3 == 0) m.disc(static_cast<double>(rng() % w), static_cast<double>(rng() % h), 5.0 + rng() % 20);
        const std::vector<double> got = distance_transform_mask(m.bits, w, h);
        const std::vector<double> want = brute_force(m);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << "trial " << trial << " pixel " << i;
        }
    }
}

// Foreground is any non-zero byte; rows are searched for runs a word at a time, and masks longer
// than 65,535 pixels a side take wider counters and products.
TEST(MaskDistance, MatchesExactReferenceOnAnyByteAndLongSides) {
    struct Case {
        std::uint64_t w, h;
        int density;  // percent of foreground
    };
    const Case cases[] = {
        {37, 23, 50}, {8, 64, 90}, {64, 8, 97}, {17, 40, 100}, {70001, 3, 85}, {3, 70001, 85}, {70001, 1, 99},
        {1, 70001, 99},
    };
    std::mt19937_64 rng(777);
    for (const Case& k : cases) {
        test::Mask m(k.w, k.h);
        for (auto& b : m.bits) b = static_cast<int>(rng() % 100) < k.density ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
        const std::vector<double> got = distance_transform_mask(m.bits, k.w, k.h);
        const std::vector<double> want = brute_force(m);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << k.w << " x " << k.h << " pixel " << i;
        }
    }
}

TEST(MaskDistance, SmallCases) {
    test::Mask one(5, 5);
    one.at(2, 2) = 1;
    std::vector<double> f = distance_transform_mask(one.bits, 5, 5);
    EXPECT_EQ(f[2 * 5 + 2], 1.0);
    EXPECT_EQ(std::count(f.begin(), f.end(), 0.0), 24);

    // (1, 1)'s only nearby background is (0, 0) diagonally: the rest of the 3x3 block is foreground,
    // and the block sits in a larger foreground area.
    test::Mask diag(9, 9);
    diag.box(0, 0, 9, 9);
    diag.at(3, 3) = 0;
    f = distance_transform_mask(diag.bits, 9, 9);
    EXPECT_EQ(f[4 * 9 + 4], 1.4142135623730951);
    EXPECT_EQ(f[3 * 9 + 3], 0.0);

    const std::uint64_t w = 7, h = 4;
    test::Mask full(w, h);
    full.box(0, 0, w, h);
    f = distance_transform_mask(full.bits, w, h);
    for (std::uint64_t r = 0; r < h; ++r)
        for (std::uint64_t c = 0; c < w; ++c)
            EXPECT_EQ(f[r * w + c], static_cast<double>(std::min({c + 1, w - c, r + 1, h - r})));

    EXPECT_TRUE(distance_transform_mask({}, 0, 5).empty());
    EXPECT_TRUE(distance_transform_mask({}, 5, 0).empty());
}

TEST(MaskDistance, OneDimensionalTransform) {
    EXPECT_TRUE(distance_transform_1d({}).empty());
    const std::vector<double> f = {0, 1e18, 1e18, 1e18, 0, 1e18};
    EXPECT_EQ(distance_transform_1d(f), (std::vector<double>{0, 1, 4, 1, 0, 1}));
    const std::vector<double> g = {3, 5, 0.5};
    EXPECT_EQ(distance_transform_1d(g), (std::vector<double>{3, 1.5, 0.5}));
}

}  // namespace
}  // namespace corv
