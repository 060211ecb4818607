// The deterministic exponential, the matte logistic, brightness quantiles and the soft threshold.

#include <algorithm>
#include <cstdint>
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

// Checks the numeric helpers against independent references: the library exponential, a scalar
// formula, a sorted copy or std::pow. Random inputs come from fixed seeds, so a failure repeats on
// the same values. Where a bulk or remembered result must equal the plain one, the bits are
// compared, which also separates 0.0 from -0.0; elsewhere a small error or plain equality is
// enough. The logistic builds on softmax_exp, so an error there shows in both groups of tests.
TEST(DeterministicExp, AgreesWithTheExactExponentialOverItsRange) {
    EXPECT_EQ(softmax_exp(0.0f), 1.0f);
    float six = 0;
    for (int c = 0; c < 6; ++c) six += softmax_exp(0.0f);
    // Six equal logits must share the probability exactly: the sum of six ones is 6 without
    // rounding, so the quotient is the float nearest to one sixth.
    EXPECT_EQ(softmax_exp(0.0f) / six, 1.0f / 6.0f);

    std::mt19937 rng(30);
    std::uniform_real_distribution<float> x(-80.0f, 0.0f);
    double worst = 0;
    for (int i = 0; i < 1000000; ++i) {
        // The first two draws are replaced by the ends of the range, which random sampling would
        // hardly ever hit.
        const float v = i < 2 ? (i == 0 ? -80.0f : -0.0f) : x(rng);
        const long double exact = std::exp(static_cast<long double>(v));
        const long double got = softmax_exp(v);
        // The error is relative because e^-80 is about 1.8e-35, where an absolute bound would
        // accept even zero.
        worst = std::max(worst, static_cast<double>(std::fabs(got - exact) / exact));
    }
    EXPECT_LT(worst, 2e-7);
}

TEST(DeterministicExp, MatteLogisticClampsAndRefusesNonFiniteLogits) {
    const auto probabilities = matte_logistic(std::vector<float>{0.0f, 80.0f, 81.0f, 1e9f, -80.0f, -1e9f, 2.0f});
    ASSERT_TRUE(probabilities.has_value());
    const std::vector<float>& p = *probabilities;
    // The logits are clamped to -80 ... 80, so 81 and 1e9 give the bits of 80. The lower end stays
    // above zero, at about 1.8e-35.
    EXPECT_EQ(p[0], 0.5f);
    EXPECT_EQ(p[2], p[1]);
    EXPECT_EQ(p[3], p[1]);
    EXPECT_EQ(p[5], p[4]);
    EXPECT_GT(p[4], 0.0f);
    EXPECT_NEAR(p[6], 1.0 / (1.0 + std::exp(-2.0)), 1e-7);

    // Infinity is refused although clamping could have turned it into 80, and one bad value after
    // a good one fails the whole call.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(reason(matte_logistic(std::vector<float>{0.0f, bad})), "Non-finite logits refused");
    }
}

TEST(DeterministicExp, MatteLogisticHasTheSameBitsOnEveryProcessor) {
    // The bulk loop may run on wider instructions; each value must still be the scalar formula's.
    std::mt19937 rng(126);
    std::uniform_real_distribution<float> x(-90.0f, 90.0f);
    // 1,000,003 leaves three values over for loops of 4, 8 or 16 at a time, so the remainder is
    // tested too. The edge values overwrite the last ten places and so reach into it.
    std::vector<float> logits(1'000'003);
    for (float& v : logits) v = x(rng);
    const float edges[] = {0.0f, -0.0f, 80.0f, -80.0f, 79.99999f, -79.99999f, 1e-30f, -1e-30f, 0.5f, -0.5f};
    std::copy(std::begin(edges), std::end(edges), logits.end() - static_cast<std::ptrdiff_t>(std::size(edges)));
    const auto probabilities = matte_logistic(logits);
    ASSERT_TRUE(probabilities.has_value());
    std::size_t off = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // The clamp comes before the sign change, so a logit of -80 asks softmax_exp for e^80,
        // about 5.5e34 and still within float range.
        const float t = -std::min(std::max(logits[i], -80.0f), 80.0f);
        const float expected = 1.0f / (softmax_exp(t) + 1.0f);
        // Differences are counted and reported once, since one wrong path could otherwise print a
        // million failures.
        if (std::bit_cast<std::uint32_t>((*probabilities)[i]) != std::bit_cast<std::uint32_t>(expected)) ++off;
    }
    EXPECT_EQ(off, 0U);
}

// The values come unsorted and position p * (n - 1) is interpolated. For {30, 0, 20, 10} and p =
// 0.5 that is 1.5, halfway from 10 to 20, so 15.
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

// The order statistics come from the parts earlier ones leave, from counts of gray levels and
// tones, or (long lists) from groups of values by their leading bits: against a sorted copy, on
// lists with many ties and few, with the fractions the stages use and the ends. Levels (0 ... 255),
// tones (level / 255), both mixed, and either with one negative zero among them, beside values of
// neither kind, spread over the range or crowded into one group.
TEST(BrightnessQuantiles, AgreeWithTheSortedValues) {
    std::mt19937 rng(7);
    const double fractions[][2] = {{0.08, 0.92}, {0.15, 0.94}, {0.5, 0.96}, {0.0, 1.0}, {1.0, 0.0}, {0.9, 0.2}, {0.3, 0.3}};
    // Mixed and MixedNegativeZero must stay last, because the choice of tones below tests kind >=
    // Kind::Mixed.
    enum class Kind { Scaled, Narrow, Level, Tone, Mixed, MixedNegativeZero };
    for (const std::size_t size : {1, 2, 3, 5, 16, 17, 100, 1000, 4095, 4096, 4099, 60013}) {
        for (const auto& [kind, levels] : {std::pair{Kind::Scaled, 2}, std::pair{Kind::Scaled, 256}, std::pair{Kind::Scaled, 100000},
                                            std::pair{Kind::Narrow, 100000},
                                            std::pair{Kind::Level, 3}, std::pair{Kind::Level, 256}, std::pair{Kind::Tone, 256},
                                            std::pair{Kind::Tone, 7}, std::pair{Kind::Mixed, 256},
                                            std::pair{Kind::MixedNegativeZero, 256}}) {
            std::vector<float> values(size);
            for (float& v : values) {
                const auto level = static_cast<float>(rng() % levels);
                const bool tone = kind == Kind::Tone || (kind >= Kind::Mixed && rng() % 2 == 0);
                // Narrow spreads its values over 100 to 101 in steps of 0.00001, little more than
                // the spacing of floats there, so they share their leading bits and yet mostly
                // differ.
                v = kind == Kind::Scaled ? level * (255.0f / static_cast<float>(levels))
                    : kind == Kind::Narrow ? 100.0f + level * 0.00001f
                    : tone               ? level / 255.0f
                                         : level;
            }
            // One random place is overwritten; in a list of size 1 the negative zero is then the
            // only value.
            if (kind == Kind::MixedNegativeZero) values[rng() % size] = -0.0f;
            std::vector<float> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            // Results are compared for equality, so this must round as quantile_pair does,
            // measuring from the upper neighbour once f reaches 0.5. With 5 values and fraction
            // 0.92, pos is 3.68 and the result is b - 0.32 * (b - a). The cap on j matters at
            // fraction 1, where i is already the last index.
            const auto reference = [&](double fraction) {
                const double pos = fraction * static_cast<double>(size - 1);
                const std::size_t i = static_cast<std::size_t>(std::floor(pos));
                const std::size_t j = std::min(i + 1, size - 1);
                const double f = pos - static_cast<double>(i);
                const double a = sorted[i], b = sorted[j];
                return f >= 0.5 ? b - (1.0 - f) * (b - a) : a + f * (b - a);
            };
            for (const auto& pq : fractions) {
                const auto r = quantile_pair(values, pq[0], pq[1]);
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(r->first, reference(pq[0])) << size << " values, " << levels << " levels, p " << pq[0];
                EXPECT_EQ(r->second, reference(pq[1])) << size << " values, " << levels << " levels, q " << pq[1];
            }
        }
    }
}

// Several values at a time, and the remainder one by one: every value as the single threshold gives
// it, at the floor, just around it, at the ends and beyond them.
TEST(SoftThreshold, ManyAtOnceAreEachTheSingleValue) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> spread(-0.2, 1.3);
    for (const double floor : {0.07, 0.0544, 0.0, 0.99, 1.0}) {
        for (const auto& [mid, steepness] : {std::pair{0.33, 5.8}, std::pair{0.2776, 5.02}, std::pair{0.4, 6.2}}) {
            const LogisticRamp ramp = logistic_ramp(mid, steepness);
            // Eight chosen values and 1001 random ones make 1009, which leaves one over for loops
            // of 2, 4, 8 or 16. The list of 3 is shorter than most such steps, and the empty one
            // must be accepted.
            std::vector<double> values = {floor, std::nextafter(floor, 2.0), std::nextafter(floor, -1.0), 0.0, -0.0, 1.0, 1.5, -1.0};
            for (int i = 0; i < 1001; ++i) values.push_back(spread(rng));
            for (const std::size_t n : {values.size(), std::size_t{3}, std::size_t{0}}) {
                // soft_thresholds writes over its input, so it gets a copy and values keeps the
                // arguments for the single calls.
                std::vector<double> many(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
                soft_thresholds(many, ramp, floor, 0.94);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(many[i]), std::bit_cast<std::uint64_t>(soft_threshold(values[i], ramp, floor, 0.94)))
                        << values[i] << " at floor " << floor;
                }
            }
        }
    }
}

// One memo serves 20,000 bases for its exponent, so a slot that answered for a base other than its
// own would show as a difference in bits.
TEST(PowerMemo, GivesThePowerOfEveryBase) {
    std::mt19937_64 rng(3);
    for (const double exponent : {0.64, 0.9, 1.0, 0.0}) {
        PowerMemo power(exponent);
        for (int i = 0; i < 20000; ++i) {
            // Bases from few levels repeat; bases from a wide range land on taken slots.
            const double base = i % 2 ? static_cast<double>(rng() % 256) / 255.0 : std::bit_cast<double>(rng() >> 2);
            // Shifting the random bits right by two clears the sign and the top exponent bit, so
            // the wide bases are finite, not negative and below 2.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(power(base)), std::bit_cast<std::uint64_t>(std::pow(base, exponent)))
                << base << " ^ " << exponent;
        }
        // The two zeros are equal but differ in bits, so both are asked; with exponent 0 the
        // answer is 1, not 0.
        EXPECT_EQ(power(0.0), std::pow(0.0, exponent));
        EXPECT_EQ(power(-0.0), std::pow(-0.0, exponent));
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
    // A full plane of 640 * 640 = 409600 values is the largest list accepted; one more is refused
    // above.
    EXPECT_TRUE(quantile_pair(std::vector<float>(409600, 1.0f), 0.08, 0.94).has_value());
}

// At or below the floor the result is exactly 0, and at x = 1 it is the gain. Between them the
// logistic is shifted and scaled to start at 0 and end at 1 before the gain applies.
TEST(BrightnessQuantiles, SoftThresholdRampsFromFloorToGain) {
    EXPECT_EQ(soft_threshold(0.1, 0.4, 6.2, 0.1, 0.94), 0.0);
    EXPECT_EQ(soft_threshold(0.05, 0.4, 6.2, 0.1, 0.94), 0.0);
    EXPECT_DOUBLE_EQ(soft_threshold(1.0, 0.4, 6.2, 0.1, 0.94), 0.94);
    double previous = 0;
    for (int i = 1; i <= 100; ++i) {
        // With floor 0.1 this puts x at i hundredths of the way up, ending at 1.
        const double x = 0.1 + 0.9 * i / 100.0;
        const double v = soft_threshold(x, 0.4, 6.2, 0.1, 0.94);
        EXPECT_GE(v, previous) << x;
        previous = v;
    }
    // With floor 0.99 the denominator is held at 0.05: x = 1.015 is 0.5 of the way up the ramp,
    // and beyond 1.04 the ramp is full.
    const auto s = [](double u) { return 1.0 / (1.0 + std::exp(-6.2 * (u - 0.4))); };
    // (1.015 - 0.99) / 0.05 = 0.5. Divided by the true distance of 0.01 it would be 2.5, past the
    // end of the ramp.
    EXPECT_NEAR(soft_threshold(1.015, 0.4, 6.2, 0.99, 1.0), (s(0.5) - s(0.0)) / (s(1.0) - s(0.0)), 1e-12);
    EXPECT_DOUBLE_EQ(soft_threshold(1.2, 0.4, 6.2, 0.99, 1.0), 1.0);
}

}  // namespace
}  // namespace corv
