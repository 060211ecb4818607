// The built-in bilateral filter and the engine's wrapper around it.

#include "portrait/bilateral_filter.hpp"

#include <algorithm>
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

// Every kernel this processor has gives the plain kernel's bytes. The planes reach each way a
// kernel looks up its weights: smooth ramps whose neighbours differ by less than 16 (whole groups
// from the near table), single far lanes among near ones and near lanes among far ones (the mixed
// groups), differences of 15, 16 and 17 (the near table's edge), noise over the whole range, and
// 0/255 stripes at the border, where the mirrored margins come in.
TEST(BilateralFilter, EveryKernelGivesThePlainKernelsBytes) {
    using bilateral_kernels::Kernel;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level(0, 255);
    const auto plane_of = [](auto value) {
        std::vector<std::uint8_t> plane(kPortraitPlaneSize);
        for (int y = 0; y < kPortraitSide; ++y) {
            for (int x = 0; x < kPortraitSide; ++x) {
                plane[static_cast<std::size_t>(y) * kPortraitSide + static_cast<std::size_t>(x)] = value(x, y);
            }
        }
        return plane;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> plane;
    } cases[] = {
        {"smooth ramp", plane_of([](int x, int y) { return static_cast<std::uint8_t>((x + 2 * y) / 9 % 256); })},
        {"far lanes among near ones", plane_of([](int x, int y) {
             return static_cast<std::uint8_t>((x * 7 + y * 3) % 29 == 0 ? 230 : 100 + (x + y) % 5);
         })},
        {"near lanes among far ones", plane_of([](int x, int y) {
             return static_cast<std::uint8_t>((x + y) % 11 == 0 ? 128 : ((x / 3 + y) % 2 ? 250 : 10));
         })},
        {"differences about sixteen", plane_of([](int x, int y) {
             return static_cast<std::uint8_t>(60 + 15 * ((x + 2 * y) % 3) + (x / 2 + y) % 2);
         })},
        {"noise", plane_of([&](int, int) { return static_cast<std::uint8_t>(level(rng)); })},
        {"stripes at the border", plane_of([](int x, int y) {
             const bool edge = x < 6 || y < 6 || x >= kPortraitSide - 6 || y >= kPortraitSide - 6;
             return static_cast<std::uint8_t>(edge ? ((x + y) % 2 ? 255 : 0) : 90 + x % 3);
         })},
    };
    const struct {
        const char* name;
        Kernel kernel;
    } kernels[] = {{"avx2", Kernel::avx2}, {"wide", Kernel::wide}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> plain(kPortraitPlaneSize, 0);
        ASSERT_EQ(bilateral_kernels::filter_with(Kernel::plain, c.plane.data(), plain.data()), 0) << c.name;
        for (const auto& k : kernels) {
            if (!bilateral_kernels::supported(k.kernel)) continue;
            std::vector<std::uint8_t> out(kPortraitPlaneSize, 0);
            ASSERT_EQ(bilateral_kernels::filter_with(k.kernel, c.plane.data(), out.data()), 0) << c.name;
            const auto differs = std::ranges::mismatch(out, plain);
            EXPECT_TRUE(differs.in1 == out.end())
                << c.name << ", " << k.name << " kernel: first differing pixel " << (differs.in1 - out.begin());
        }
    }
}

}  // namespace
}  // namespace corv
