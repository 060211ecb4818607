// The built-in bilateral filter and the engine's wrapper around it.

#include "portrait/bilateral_filter.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/bilateral_reference.hpp"
#include "portrait/portrait_planes.hpp"

namespace corv {
namespace {

using test::bilateral_reference;
using test::bilateral_reference_pixel;
using test::reason;

std::vector<std::uint8_t> filtered(const std::vector<std::uint8_t>& src) {
    auto r = bilateral_gray640(src);
    EXPECT_TRUE(r.has_value()) << reason(r);
    return r ? std::vector<std::uint8_t>(r->begin(), r->end()) : std::vector<std::uint8_t>{};
}

std::int32_t refusing_filter(const std::uint8_t*, std::uint64_t, std::uint8_t*, std::uint64_t) { return -10003; }
std::int32_t warning_filter(const std::uint8_t*, std::uint64_t, std::uint8_t* dst, std::uint64_t) {
    dst[0] = 9;
    return 5;
}

TEST(BilateralFilter, FilterEntryRefusesUnusableBuffers) {
    std::vector<std::uint8_t> a(kPortraitPlaneSize, 3);
    std::vector<std::uint8_t> b(kPortraitPlaneSize, 0);
    EXPECT_EQ(bilateral_filter_gray640(a.data(), a.size(), a.data(), a.size()), kBilateralInvalidArguments);
    EXPECT_EQ(bilateral_filter_gray640(a.data(), 408960, b.data(), b.size()), kBilateralInvalidArguments);
    EXPECT_EQ(bilateral_filter_gray640(a.data(), a.size(), b.data(), 408960), kBilateralInvalidArguments);
    EXPECT_EQ(bilateral_filter_gray640(nullptr, a.size(), b.data(), b.size()), kBilateralInvalidArguments);
    EXPECT_EQ(bilateral_filter_gray640(a.data(), a.size(), nullptr, b.size()), kBilateralInvalidArguments);
    EXPECT_EQ(b, std::vector<std::uint8_t>(kPortraitPlaneSize, 0));
    EXPECT_EQ(bilateral_filter_gray640(a.data(), a.size(), b.data(), b.size()), 0);
    EXPECT_EQ(b, a);
}

TEST(BilateralFilter, WrapperChecksLengthAndStatus) {
    EXPECT_EQ(reason(bilateral_gray640(std::vector<std::uint8_t>(409599, 0))), "Expected fixed640 gray8 input");
    const std::vector<std::uint8_t> plane(kPortraitPlaneSize, 0);
    EXPECT_EQ(reason(bilateral_gray640(plane, refusing_filter)), "Pinned IPP bilateral refused: -10003");
    // A positive status is a warning: the result stands.
    const auto warned = bilateral_gray640(plane, warning_filter);
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ((*warned)[0], 9);
}

TEST(BilateralFilter, KeepsUniformPlanesAndSteps) {
    EXPECT_EQ(filtered(std::vector<std::uint8_t>(kPortraitPlaneSize, 137)),
              std::vector<std::uint8_t>(kPortraitPlaneSize, 137));
    // A 0/255 step: a neighbour across it weighs exp(-255^2 / 968), far below half a level.
    std::vector<std::uint8_t> step(kPortraitPlaneSize, 0);
    for (std::size_t i = 0; i < step.size(); ++i) step[i] = (i % 640) >= 300 ? 255 : 0;
    EXPECT_EQ(filtered(step), step);
}

TEST(BilateralFilter, CornerShowsTheMirroredBorder) {
    // Only (1, 0) differs (value 20): at the corner (0, 0) its mirror (-1, 0) is a second tap of it,
    // so it is counted twice, at spatial distance 1 both times.
    std::vector<std::uint8_t> src(kPortraitPlaneSize, 0);
    src[1] = 20;
    const double w = std::exp(-1.0 / 162.0) * std::exp(-400.0 / 968.0);
    double sw = 0;
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            if (dx * dx + dy * dy <= 16 && !(dy == 0 && std::abs(dx) == 1)) sw += std::exp(-(dx * dx + dy * dy) / 162.0);
        }
    }
    const double expected = 2 * w * 20 / (sw + 2 * w);
    // The doubled tap is what lifts the corner to 1: a border repeating the edge pixel would give 0.
    ASSERT_GT(expected, 0.5);
    ASSERT_LT(w * 20 / (sw + w + std::exp(-1.0 / 162.0)), 0.5);
    const std::vector<std::uint8_t> out = filtered(src);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(static_cast<int>(std::floor(expected + 0.5)), 1);
    EXPECT_EQ(out[0], bilateral_reference_pixel(src, 0, 0));
}

TEST(BilateralFilter, SeededNoiseMatchesTheDefinitionByteForByte) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> level(0, 255);
    std::vector<std::uint8_t> src(kPortraitPlaneSize);
    for (auto& v : src) v = static_cast<std::uint8_t>(level(rng));
    // Smooth regions too, where the range weights matter less than the spatial ones.
    for (std::size_t i = 0; i < 640 * 200; ++i) src[i] = static_cast<std::uint8_t>(100 + (i % 640) / 40 + level(rng) % 8);
    const std::vector<std::uint8_t> out = filtered(src);
    ASSERT_EQ(out.size(), kPortraitPlaneSize);
    const std::vector<std::uint8_t> reference = bilateral_reference(src);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < out.size(); ++i) mismatches += out[i] != reference[i];
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace corv
