/*
 * Pins two families of trigonometry to exact results: policy_sin and policy_cos, with the angle
 * reduction, and the exact variants that return either a value or an error text. The first family
 * is compared as bit patterns, with short lists in the code and with long tables that
 * expect_golden_table reads from the test data directory. The exact family is checked at the edges
 * of its domains, where the last accepted double and the next one beyond it must part ways. All of
 * it presumes separately rounded multiplication and addition, which the first test checks on
 * compiled arithmetic.
 */
#include "common/policy_trig.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/exact_trig_fixed.hpp"
#include "common/high_precision.hpp"
#include "common/policy_exact_trig.hpp"

namespace {

// Comparing bits tells 0.0 from -0.0, which compare equal as doubles.
std::uint64_t policy_bits(double x) { return std::bit_cast<std::uint64_t>(x); }
using corv_test::from_bits;

// Operands hidden from constant folding, so the product and sum below are compiled code.
volatile double g_a = 1.0 + 0x1p-30;
volatile double g_b = 1.0 - 0x1p-30;
volatile double g_c = -1.0;

TEST(PolicyTrig, BuildNeverFusesMultiplyAdd) {
    // Fused, a*b + c is -2^-60; separately rounded, a*b is 1 and the sum is 0.
    const double a = g_a, b = g_b, c = g_c;
    // The exact product is 1 - 2^-60, but doubles just below 1 are 2^-53 apart, so rounding it on
    // its own gives 1.
    EXPECT_EQ(a * b + c, 0.0);
}

TEST(PolicyTrig, PinnedValues) {
    struct Case {
        double x;
        double sin;
        double cos;
    };
    const Case cases[] = {
        {1e-9, 1e-9, 1.0},
        {0.1, 0.09983341664682815, 0.9950041652780257},
        {1.0, 0.8414709848078965, 0.5403023058681398},
        {2.5, 0.5984721441039564, -0.8011436155469337},
        {1.5707963267948966, 1.0, 6.123233995736766e-17},
        {3.141592653589793, 1.2246467991473532e-16, -1.0},
        {6.283185307179586, -2.4492935982947064e-16, 1.0},
    };
    // Sine is odd and cosine even, so each row also serves the negated argument: the sine changes
    // sign and the cosine keeps its bits.
    for (const Case& c : cases) {
        EXPECT_EQ(policy_bits(corv::policy_sin(c.x)), policy_bits(c.sin)) << c.x;
        EXPECT_EQ(policy_bits(corv::policy_cos(c.x)), policy_bits(c.cos)) << c.x;
        EXPECT_EQ(policy_bits(corv::policy_sin(-c.x)), policy_bits(-c.sin)) << -c.x;
        EXPECT_EQ(policy_bits(corv::policy_cos(-c.x)), policy_bits(c.cos)) << -c.x;
    }
    // The sine of a zero must keep the zero's sign, so these two compare bits.
    EXPECT_EQ(policy_bits(corv::policy_sin(0.0)), policy_bits(0.0));
    EXPECT_EQ(policy_bits(corv::policy_sin(-0.0)), policy_bits(-0.0));
    EXPECT_EQ(corv::policy_cos(0.0), 1.0);
    EXPECT_EQ(corv::policy_cos(-0.0), 1.0);
}

TEST(PolicyTrig, ReductionWithinQuarterTurnIsIdentity) {
    const auto r = corv::reduce_policy_angle(0.5);
    EXPECT_EQ(r.n, 0);
    EXPECT_EQ(r.y0, 0.5);
    EXPECT_EQ(r.y1, 0.0);
    // -3 plus two quarter turns is about 0.1416, well inside the bounds of 0.8, which lie just
    // above an eighth of a turn (about 0.785).
    const auto q = corv::reduce_policy_angle(-3.0);
    EXPECT_EQ(q.n, -2);
    EXPECT_LT(q.y0, 0.8);
    EXPECT_GT(q.y0, -0.8);
}

// The classic library's sine and cosine for every argument of a data table (rows of the argument,
// sine and cosine as hexadecimal bits), matched bit for bit; the table has at least `min_rows` rows.
void expect_golden_table(const char* name, std::size_t min_rows) {
    std::ifstream in(std::string(CORV_TEST_DATA_DIR) + "/common/" + name);
    ASSERT_TRUE(in.good()) << name;
    std::string line;
    std::size_t rows = 0;
    std::size_t mismatches = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string xs, ss, cs;
        fields >> xs >> ss >> cs;
        // A row with too few fields leaves a string empty, and std::stoull then throws, which ends
        // the test as a failure.
        const double x = from_bits(std::stoull(xs, nullptr, 16));
        ++rows;
        // The counter rises only when the bits differ, because && skips the increment otherwise.
        // Sine and cosine share it, so one row can add two; after five messages the differences
        // are still counted but no longer printed.
        if (policy_bits(corv::policy_sin(x)) != std::stoull(ss, nullptr, 16) && ++mismatches <= 5) {
            ADD_FAILURE() << name << ": sin " << xs;
        }
        if (policy_bits(corv::policy_cos(x)) != std::stoull(cs, nullptr, 16) && ++mismatches <= 5) {
            ADD_FAILURE() << name << ": cos " << xs;
        }
    }
    // Without a minimum, a truncated or empty table would pass with nothing compared.
    EXPECT_GE(rows, min_rows) << name;
    EXPECT_EQ(mismatches, 0u) << name;
}

TEST(PolicyTrig, MatchesGoldenTable) { expect_golden_table("policy_trig_golden.txt", 20000); }

// The reduction widened to three full turns.
TEST(PolicyTrig, MatchesWideGoldenTable) { expect_golden_table("policy_trig_wide_golden.txt", 5000); }

TEST(PolicyExactTrig, AmbiguousRoundingIsRefused) {
    // 2^256 + 2^203 lies halfway between 1 and the next double.
    corv::Fixed256 v;
    mpz_setbit(v.get_mpz_t(), 256);
    mpz_setbit(v.get_mpz_t(), 203);
    const auto r = corv::round_policy_exact_interval(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Color-policy rounding interval is ambiguous; no substitution applied");
    // With the halfway bit cleared, exactly 2^256 is left, which stands for 1 and rounds without
    // doubt.
    mpz_clrbit(v.get_mpz_t(), 203);
    EXPECT_EQ(corv::round_policy_exact_interval(v).value(), 1.0);
}

// The limits themselves are accepted and the very next double is refused: cosine takes up to one
// turn either way, sine is tried up to a quarter turn.
TEST(PolicyExactTrig, Domains) {
    const double above_turn = std::nextafter(6.283185307179586, 10.0);
    const double above_quarter = std::nextafter(1.5707963267948966, 10.0);
    EXPECT_EQ(corv::policy_cos_exact(above_turn).error(), "Unsupported color-policy cosine domain");
    EXPECT_EQ(corv::policy_cos_exact(-above_turn).error(), "Unsupported color-policy cosine domain");
    EXPECT_EQ(corv::policy_cos_exact(std::nan("")).error(), "Unsupported color-policy cosine domain");
    EXPECT_EQ(corv::policy_sin_exact(above_quarter).error(), "Unsupported color-policy sine domain");
    EXPECT_EQ(corv::policy_cos_exact(6.283185307179586).value(), 1.0);
    EXPECT_EQ(corv::policy_sin_exact(1.5707963267948966).value(), 1.0);
    // This is one unit in the last place above the value pinned for policy_cos(0.1), so the two
    // cosines can't stand in for each other.
    EXPECT_EQ(corv::policy_cos_exact(0.1).value(), 0.9950041652780258);
    EXPECT_EQ(corv::policy_sin_exact(1e-9).value(), 1e-9);
    EXPECT_EQ(corv::policy_cos_exact(-1e-9).value(), 1.0);
}

TEST(PolicyExactTrig, ArcCosine) {
    struct Case {
        double f;
        double want;
    };
    // Near 1 the arc cosine is about sqrt(2 * (1 - f)): for 1 - 2^-53 that is sqrt(2^-52) = 2^-26,
    // or 1.4901161193847656e-08.
    const Case cases[] = {
        {1.0, 0.0},
        {-1.0, 3.141592653589793},
        {0.0, 1.5707963267948966},
        {0.5, 1.0471975511965979},
        {0.9999999999999999, 1.4901161193847656e-08},
        {-0.5, 2.0943951023931957},
    };
    for (const Case& c : cases) {
        const auto r = corv::policy_acos_exact(c.f);
        ASSERT_TRUE(r.has_value()) << c.f << ": " << r.error();
        EXPECT_EQ(policy_bits(*r), policy_bits(c.want)) << c.f;
    }
    // The first two are the doubles next to 1 and -1 on the outside; NaN and infinity must give
    // the same error.
    for (double f : {1.0000000000000002, -1.0000000000000002, std::nan(""), HUGE_VAL}) {
        EXPECT_EQ(corv::policy_acos_exact(f).error(), "Unsupported color-policy acos domain") << f;
    }
}

}  // namespace
