// The deterministic exponential, the matte logistic, brightness quantiles and the soft threshold.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/brightness_quantiles.hpp"
#include "portrait/deterministic_exp.hpp"

namespace corv {
namespace {

using test::reason;

TEST(DeterministicExp, AgreesWithTheExactExponentialOverItsRange) {
    EXPECT_EQ(softmax_exp(0.0f), 1.0f);
    float six = 0;
    for (int c = 0; c < 6; ++c) six += softmax_exp(0.0f);
    EXPECT_EQ(softmax_exp(0.0f) / six, 1.0f / 6.0f);

    std::mt19937 rng(30);
    std::uniform_real_distribution<float> x(-80.0f, 0.0f);
    double worst = 0;
    for (int i = 0; i < 1000000; ++i) {
        const float v = i < 2 ? (i == 0 ? -80.0f : -0.0f) : x(rng);
        const long double exact = std::exp(static_cast<long double>(v));
        const long double got = softmax_exp(v);
        worst = std::max(worst, static_cast<double>(std::fabs(got - exact) / exact));
    }
    EXPECT_LT(worst, 2e-7);
}

TEST(DeterministicExp, MatteLogisticClampsAndRefusesNonFiniteLogits) {
    const auto probabilities = matte_logistic(std::vector<float>{0.0f, 80.0f, 81.0f, 1e9f, -80.0f, -1e9f, 2.0f});
    ASSERT_TRUE(probabilities.has_value());
    const std::vector<float>& p = *probabilities;
    EXPECT_EQ(p[0], 0.5f);
    EXPECT_EQ(p[2], p[1]);
    EXPECT_EQ(p[3], p[1]);
    EXPECT_EQ(p[5], p[4]);
    EXPECT_GT(p[4], 0.0f);
    EXPECT_NEAR(p[6], 1.0 / (1.0 + std::exp(-2.0)), 1e-7);

    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(reason(matte_logistic(std::vector<float>{0.0f, bad})), "Non-finite logits refused");
    }
}

TEST(DeterministicExp, MatteLogisticHasTheSameBitsOnEveryProcessor) {
    // The bulk loop may run on wider instructions; each value must still be the scalar formula's.
    std::mt19937 rng(126);
    std::uniform_real_distribution<float> x(-90.0f, 90.0f);
    std::vector<float> logits(1'000'003);
    for (float& v : logits) v = x(rng);
    const float edges[] = {0.0f, -0.0f, 80.0f, -80.0f, 79.99999f, -79.99999f, 1e-30f, -1e-30f, 0.5f, -0.5f};
    std::copy(std::begin(edges), std::end(edges), logits.end() - static_cast<std::ptrdiff_t>(std::size(edges)));
    const auto probabilities = matte_logistic(logits);
    ASSERT_TRUE(probabilities.has_value());
    std::size_t off = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float t = -std::min(std::max(logits[i], -80.0f), 80.0f);
        const float expected = 1.0f / (softmax_exp(t) + 1.0f);
        if (std::bit_cast<std::uint32_t>((*probabilities)[i]) != std::bit_cast<std::uint32_t>(expected)) ++off;
    }
    EXPECT_EQ(off, 0U);
}

TEST(BrightnessQuantiles, InterpolatesFromTheNearerEnd) {
    struct Case {
        const char* name;
        std::vector<float> values;
        double p, q;
        double lower, upper;
    };
    const Case cases[] = {
        {"a single value", {42.5f}, 0.2, 0.9, 42.5, 42.5},
        {"midpoint and maximum", {30, 0, 20, 10}, 0.5, 1.0, 15, 30},
        {"minimum and maximum", {7, 3, 250, 9}, 0.0, 1.0, 3, 250},
        {"the lower fraction above the upper", {0, 10, 20, 30}, 1.0, 0.0, 30, 0},
        // pos 0.75 * 3 = 2.25: 20 + 0.25 * 10.
        {"below the half", {0, 10, 20, 30}, 0.75, 0.25, 22.5, 7.5},
        {"255 and negative zero", {255, -0.0f}, 0.0, 1.0, 0, 255},
    };
    for (const Case& c : cases) {
        const auto r = quantile_pair(c.values, c.p, c.q);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(r->first, c.lower) << c.name;
        EXPECT_EQ(r->second, c.upper) << c.name;
    }
}

TEST(BrightnessQuantiles, RefusesRegionsAndFractionsOutsideTheDomain) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const char* region = "Invalid source brightness region";
    const char* fractions = "Invalid source quantiles";
    struct Case {
        const char* name;
        std::vector<float> values;
        double p, q;
        const char* failure;
    };
    const Case cases[] = {
        {"just above 255", {1, std::nextafter(255.0f, INFINITY)}, 0.5, 0.5, region},
        {"NaN", {nan}, 0.5, 0.5, region},
        {"negative", {-0.5f}, 0.5, 0.5, region},
        {"empty", {}, 0.5, 0.5, region},
        {"more than a plane", std::vector<float>(409601, 1.0f), 0.5, 0.5, region},
        {"a fraction above 1", {1, 2}, 0.5, 1.0000001, fractions},
        {"a negative fraction", {1, 2}, -0.1, 0.5, fractions},
        {"a NaN fraction", {1, 2}, std::nan(""), 0.5, fractions},
        {"an infinite fraction", {1, 2}, 0.5, INFINITY, fractions},
        // The values are checked first.
        {"both wrong", {nan}, 2.0, 0.5, region},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(quantile_pair(c.values, c.p, c.q)), c.failure) << c.name;
    EXPECT_TRUE(quantile_pair(std::vector<float>(409600, 1.0f), 0.08, 0.94).has_value());
}

TEST(BrightnessQuantiles, SoftThresholdRampsFromFloorToGain) {
    EXPECT_EQ(soft_threshold(0.1, 0.4, 6.2, 0.1, 0.94), 0.0);
    EXPECT_EQ(soft_threshold(0.05, 0.4, 6.2, 0.1, 0.94), 0.0);
    EXPECT_DOUBLE_EQ(soft_threshold(1.0, 0.4, 6.2, 0.1, 0.94), 0.94);
    double previous = 0;
    for (int i = 1; i <= 100; ++i) {
        const double x = 0.1 + 0.9 * i / 100.0;
        const double v = soft_threshold(x, 0.4, 6.2, 0.1, 0.94);
        EXPECT_GE(v, previous) << x;
        previous = v;
    }
    // With floor 0.99 the denominator is held at 0.05: x = 1.015 is 0.5 of the way up the ramp,
    // and beyond 1.04 the ramp is full.
    const auto s = [](double u) { return 1.0 / (1.0 + std::exp(-6.2 * (u - 0.4))); };
    EXPECT_NEAR(soft_threshold(1.015, 0.4, 6.2, 0.99, 1.0), (s(0.5) - s(0.0)) / (s(1.0) - s(0.0)), 1e-12);
    EXPECT_DOUBLE_EQ(soft_threshold(1.2, 0.4, 6.2, 0.99, 1.0), 1.0);
}

}  // namespace
}  // namespace corv
