/*
 * Checks that a double turns into the integer coefficient and decimal places of its shortest
 * number text, and that the GMP fixed-point arctangent and pi stay within set error bounds. Wide
 * expected values are built from digit strings and powers of ten, so no expectation passes through
 * a rounded double. The centre test feeds conversion results into the scaling to common places, so
 * a broken conversion fails there too. The pi tests read one value by reference, from a single
 * thread and then from eight.
 */
#include "common/exact_decimal.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmpxx.h>
#include <gtest/gtest.h>

namespace {

using corv::ExactDecimal;
using corv::format_exact_decimal;

// Text, because a value such as 123456789012345680000 is too large for a 64-bit integer literal.
mpz_class big(const char* digits) { return mpz_class(digits, 10); }

mpz_class power_of_ten(unsigned long n) {
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
    return p;
}

TEST(FormatExactDecimal, ValueOfTheNumberText) {
    // The value is coefficient / 10^places: 1.5e-7 is 15 with 8 places, while 1e21 has 0 places
    // and keeps its zeros in the coefficient.
    struct Case {
        double in;
        mpz_class coefficient;
        std::uint32_t places;
    };
    const Case cases[] = {
        {12.5, 125, 1},
        {-2.25, -225, 2},
        {1.5e-7, 15, 8},
        {1e-7, 1, 7},
        {-1e-7, -1, 7},
        {1e21, power_of_ten(21), 0},
        {0.1, 1, 1},
        {0.10000000000000001, 1, 1},
        {0.1 + 0.2, big("30000000000000004"), 17},
        {100.0, 100, 0},
        {2.5, 25, 1},
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {123456789012345680000.0, big("123456789012345680000"), 0},
        {5e-324, 5, 324},
        {std::numeric_limits<double>::max(), big("17976931348623157") * power_of_ten(292), 0},
        {1234.5678, 12345678, 4},
        // Eighteen digits with the leading zeros read as one integer, nineteen through the text.
        {0.00012345678901234, 12345678901234, 17},
        {0.000012345678901234, 12345678901234, 18},
        {-0.000012345678901234, -12345678901234, 18},
        {999999999999999.9, big("9999999999999999"), 1},
    };
    for (const auto& c : cases) {
        const auto r = format_exact_decimal(c.in);
        // Stops before r is dereferenced without a value; the message, and so r.error(), is
        // evaluated only on failure.
        ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
        EXPECT_EQ(r->coefficient, c.coefficient) << c.in;
        EXPECT_EQ(r->places, c.places) << c.in;
    }
}

TEST(FormatExactDecimal, NonFiniteIsRefused) {
    for (const double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        const auto r = format_exact_decimal(x);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Nonfinite mixed coordinate");
    }
}

// The exact decimal read back as a double is the double itself, and it carries no trailing zero
// behind the point (the number text is the shortest one).
TEST(FormatExactDecimal, ReadsBackToTheSameDouble) {
    std::mt19937_64 rng(31);
    for (int i = 0; i < 200'000; ++i) {
        double x;
        if (i % 2 == 0) {
            // Random bits with every exponent bit set are an infinity or NaN, which the conversion
            // refuses, so they are drawn again.
            do x = std::bit_cast<double>(rng()); while (!std::isfinite(x));
        } else {
            x = std::round(std::uniform_real_distribution<double>(-1200, 1200)(rng) * 1e6) / 1e6;
        }
        const auto r = format_exact_decimal(x);
        ASSERT_TRUE(r.has_value());
        // 12.5 becomes "125e-1", which strtod reads without any arithmetic on doubles.
        const std::string text = r->coefficient.get_str() + "e-" + std::to_string(r->places);
        // Bits are compared, so a zero needs care: the integer coefficient has no sign, and -0.0
        // reads back as 0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)),
                  std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x))
            << text;
        // With 0 places a final zero is part of the number, as in 100.
        if (r->places > 0) {
            ASSERT_NE(mpz_class(r->coefficient % 10), 0) << text;
        }
    }
}

TEST(CollectMixedDecimalCentres, BringsCentresToCommonPlaces) {
    std::vector<corv::DecimalCentre> centres(3);
    centres[0].x = *format_exact_decimal(0.1);
    centres[0].y = *format_exact_decimal(0.25);
    centres[1].x = *format_exact_decimal(-12.5);
    centres[1].y = *format_exact_decimal(1e-7);
    centres[2].x = *format_exact_decimal(600.0);
    centres[2].y = *format_exact_decimal(-0.0);
    centres[2].stable_id = "s3";

    // Only the first centre fits 4 places; the second holds 1e-7, which needs 7.
    const auto at4 = corv::collect_mixed_decimal_centres(std::span(centres).first(1), 4);
    ASSERT_EQ(at4.size(), 1u);
    EXPECT_EQ(at4[0].x, 1000);
    EXPECT_EQ(at4[0].y, 2500);

    // Each coefficient grows by 10^(7 - places): 0.25 is 25 with 2 places, so 25 * 10^5 = 2500000.
    const auto at7 = corv::collect_mixed_decimal_centres(centres, 7);
    ASSERT_EQ(at7.size(), 3u);
    EXPECT_EQ(at7[0].x, 1000000);
    EXPECT_EQ(at7[0].y, 2500000);
    EXPECT_EQ(at7[1].x, -125000000);
    EXPECT_EQ(at7[1].y, 1);
    EXPECT_EQ(at7[2].x, 6000000000);
    EXPECT_EQ(at7[2].y, 0);

    EXPECT_TRUE(corv::collect_mixed_decimal_centres({}, 4).empty());
}

TEST(ArctanInverseFixed, MatchesKnownExpansions) {
    // arctan(1/5) and arctan(1/239) times 10^40, from their series to 110 digits.
    const mpz_class unity = power_of_ten(40);
    const mpz_class ref5 = big("1973955598498807583700497651947902934475");
    // Two digits shorter than ref5, since arctan(1/239) is about 0.00418.
    const mpz_class ref239 = big("41840760020747238645382149592854527410");
    // Each of the few dozen truncating divisions loses less than one unit.
    EXPECT_LE(mpz_class(abs(corv::arctan_inverse_fixed(unity, 5) - ref5)), 64);
    EXPECT_LE(mpz_class(abs(corv::arctan_inverse_fixed(unity, 239) - ref239)), 64);
    EXPECT_EQ(corv::arctan_inverse_fixed(unity, 0), 0);
}

TEST(FixedPointPi, AgreesWithKnownDigits) {
    const std::string text = "31415926535897932384626433832795028841971693993751058209749445923078164062862089986";
    // floor(pi * 2^256) to within one, since 82 decimals are about 272 bits.
    const mpz_class reference = (mpz_class(text, 10) << 256) / power_of_ten(text.size() - 1);
    const mpz_class& pi = corv::fixed_point_pi();
    // Pi lies between 2 and 4, so pi * 2^256 lies between 2^257 and 2^258: 258 bits.
    EXPECT_EQ(mpz_sizeinbase(pi.get_mpz_t(), 2), 258u);
    // Each of the ~70 truncating divisions, scaled by at most 16, loses under one unit of 2^-256.
    EXPECT_LT(mpz_class(abs(pi - reference)), 1024);
    // And as a double it is pi.
    mpf_class f(pi, 320);
    f /= mpf_class(mpz_class(1) << 256, 320);
    // get_d truncates, which still gives this literal because the double nearest to pi lies just
    // below it.
    EXPECT_EQ(f.get_d(), 3.141592653589793);
}

TEST(FixedPointPi, OneStoredValueForConcurrentUsers) {
    std::vector<const mpz_class*> seen(8, nullptr);
    {
        // Each thread writes its own slot, and the jthreads join as this block closes, so the
        // reads below need no lock.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = &corv::fixed_point_pi(); });
        }
    }
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*seen[0], corv::fixed_point_pi());
}

}  // namespace
