/*
 * Checks that exact_sin and exact_cos give the correctly rounded double for arguments up to 6 pi
 * in magnitude, and an error beyond. Fixed cases pin signed zeros, the domain edge and the
 * tiny-argument shortcut, and the two fixed-point helpers are tested directly with hand-set bits.
 * The shards then draw arguments in check_shard and pass each to agrees_with_reference, which
 * rounds an independent GMP series through exact_nearest_double and compares bit patterns. The
 * tests share no mutable state; a shard's counters are its own and are passed down by reference.
 */
#include "common/exact_trig.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include "common/exact_trig_fixed.hpp"

namespace corv {
namespace {

constexpr const char* kCosDomain = "Unsupported color-policy cosine domain";
constexpr const char* kSinDomain = "Unsupported color-policy sine domain";
constexpr const char* kAmbiguous = "Color-policy rounding interval is ambiguous; no substitution applied";

// Comparing bits tells -0.0 from 0.0, which == on doubles would treat as equal.
std::uint64_t exact_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Reference: both series at once in GMP floats well beyond binary64 (cancellation costs at most
// 28 bits at 6 pi), from the exact argument, sharing no truncation step with the code under test.
constexpr mp_bitcnt_t kRefPrecision = 256;

// The precision is set on each sum because GMP rounds a result to the precision of its
// destination; a default-constructed sum would cut the series short.
struct RefSinCos {
    mpf_class sin{0, kRefPrecision};
    mpf_class cos{0, kRefPrecision};
};

RefSinCos reference_sin_cos(double x) {
    mpf_class arg(x, kRefPrecision);
    mpf_class term(1, kRefPrecision);  // x^k / k!
    mpf_class limit(1, kRefPrecision);
    mpf_div_2exp(limit.get_mpf_t(), limit.get_mpf_t(), kRefPrecision);
    RefSinCos r;
    // Indexed by k % 4: even powers go to the cosine, odd ones to the sine. The pointers lead into
    // r, so they are used only before it is returned.
    mpf_ptr sums[4] = {r.cos.get_mpf_t(), r.sin.get_mpf_t(), r.cos.get_mpf_t(), r.sin.get_mpf_t()};
    for (unsigned k = 0;; ++k) {
        if (k > 0) {
            mpf_mul(term.get_mpf_t(), term.get_mpf_t(), arg.get_mpf_t());
            mpf_div_ui(term.get_mpf_t(), term.get_mpf_t(), k);
        }
        // The signs run +, +, -, - as k goes 0, 1, 2, 3: 1 and x are added, x^2/2 and x^3/6
        // subtracted.
        if (k % 4 < 2) {
            mpf_add(sums[k % 4], sums[k % 4], term.get_mpf_t());
        } else {
            mpf_sub(sums[k % 4], sums[k % 4], term.get_mpf_t());
        }
        // Terms may grow while k is below |x| and shrink from then on, so the first one under
        // 2^-256 ends the useful part. For x = 1 that is k = 58, as 58! is the first factorial
        // above 2^256.
        if (k > 2 && abs(term) < limit) break;
    }
    return r;
}

// The double nearest to v, or nothing when v is too close to a midpoint for the reference.
std::optional<double> exact_nearest_double(const mpf_class& v) {
    // GMP floats have no negative zero, so a zero result is always +0.0 here.
    if (sgn(v) == 0) return 0.0;
    const bool negative = sgn(v) < 0;
    const mpf_class magnitude(abs(v), kRefPrecision);
    const double truncated = magnitude.get_d();  // toward zero
    const double above = std::nextafter(truncated, INFINITY);
    mpf_class mid(mpf_class(truncated, kRefPrecision) + mpf_class(above, kRefPrecision), kRefPrecision);
    mid /= 2;
    const mpf_class gap(magnitude - mid, kRefPrecision);
    // The margin is 2^-60 of the gap between the two neighbours. For v just above 1 they are 1 and
    // 1 + 2^-52, the midpoint is 1 + 2^-53 and the margin 2^-112. An exact tie falls inside it, so
    // the choice below never has to break one.
    mpf_class margin(mpf_class(above, kRefPrecision) - mpf_class(truncated, kRefPrecision), kRefPrecision);
    mpf_div_2exp(margin.get_mpf_t(), margin.get_mpf_t(), 60);
    if (abs(gap) < margin) return std::nullopt;
    const double r = gap > 0 ? above : truncated;
    return negative ? -r : r;
}

TEST(ExactTrig, SpecifiedValues) {
    struct Case {
        double x;
        bool cosine;
        double expected;
    };
    // The doubles written for pi/2, pi and 6 pi are not the exact multiples, so the results near
    // zero are the small differences, not 0.
    const std::vector<Case> cases = {
        {0.0, false, 0.0},
        {-0.0, false, -0.0},
        {0.0, true, 1.0},
        {-0.0, true, 1.0},
        {1e-9, true, 1.0},
        {1e-9, false, 1e-9},
        {1.5707963267948966, true, 6.123233995736766e-17},
        {3.141592653589793, false, 1.2246467991473532e-16},
        {3.141592653589793, true, -1.0},
        {18.84955592153876, false, -7.347880794884119e-16},
        {18.84955592153876, true, 1.0},
        {-18.84955592153876, false, 7.347880794884119e-16},
        {1.0, true, 0.5403023058681398},
        {1.0, false, 0.8414709848078965},
    };
    for (const Case& c : cases) {
        const auto r = c.cosine ? exact_cos(c.x) : exact_sin(c.x);
        ASSERT_TRUE(r.has_value()) << c.x << ' ' << r.error();
        EXPECT_EQ(exact_bits(*r), exact_bits(c.expected)) << (c.cosine ? "cos " : "sin ") << c.x << " gave " << *r;
    }
}

TEST(ExactTrig, DomainFailures) {
    // The first double past the bound; the bound itself is accepted in SpecifiedValues.
    const double beyond = std::nextafter(18.84955592153876, INFINITY);
    for (double x : {beyond, -beyond, double(NAN), double(INFINITY), -double(INFINITY), 1e300}) {
        const auto c = exact_cos(x);
        const auto s = exact_sin(x);
        ASSERT_FALSE(c.has_value()) << x;
        ASSERT_FALSE(s.has_value()) << x;
        EXPECT_EQ(c.error(), kCosDomain);
        EXPECT_EQ(s.error(), kSinDomain);
    }
}

TEST(ExactTrig, TinyArgumentBoundaryMatchesSeries) {
    // Just above the shortcut the series must agree with the shortcut's values.
    const double x = std::nextafter(0x1p-27, INFINITY);
    // At 2^-27, x^2/2 is 2^-55, under half the 2^-53 spacing below 1, so the cosine rounds to 1.
    // x^3/6 is likewise under half the spacing at x, so the sine rounds to x.
    EXPECT_EQ(exact_bits(*exact_cos(x)), exact_bits(1.0));
    EXPECT_EQ(exact_bits(*exact_sin(x)), exact_bits(x));
    EXPECT_EQ(exact_bits(*exact_cos(0x1p-27)), exact_bits(1.0));
    EXPECT_EQ(exact_bits(*exact_sin(-0x1p-27)), exact_bits(-0x1p-27));
}

// Bit k of a Fixed256 is worth 2^(k - 256): 1.0 is bit 256, 16.0 is bit 260 and 2^-204 is bit 52.
TEST(ExactTrig, RationalFromDoubleIsExactAndTruncates) {
    Fixed256 one;
    mpz_setbit(one.get_mpz_t(), 256);
    EXPECT_EQ(exact_rational_from_f64(1.0), one);
    EXPECT_EQ(exact_rational_from_f64(-1.0), -one);
    EXPECT_EQ(exact_rational_from_f64(0.0), 0);
    EXPECT_EQ(exact_rational_from_f64(-0.0), 0);
    Fixed256 big;
    mpz_setbit(big.get_mpz_t(), 256 + 4);
    EXPECT_EQ(exact_rational_from_f64(16.0), big);
    // 2^-204 is still exact; below 2^-256 everything truncates to zero.
    Fixed256 small;
    mpz_setbit(small.get_mpz_t(), 52);
    EXPECT_EQ(exact_rational_from_f64(0x1p-204), small);
    EXPECT_EQ(exact_rational_from_f64(0x1p-257), 0);
    // Truncation is toward zero: rounding down would give -1 here.
    EXPECT_EQ(exact_rational_from_f64(-0x1p-257), 0);
    EXPECT_EQ(exact_rational_from_f64(0x1p-256), 1);
    // Subnormals truncate to zero as well.
    EXPECT_EQ(exact_rational_from_f64(4.9406564584124654e-324), 0);
}

TEST(ExactTrig, RoundingIntervalRefusesNearMidpoints) {
    // 1 + 2^-53 is the midpoint between 1 and the next double.
    Fixed256 mid;
    mpz_setbit(mid.get_mpz_t(), 256);
    // Bit 203 adds 2^(203 - 256) = 2^-53.
    mpz_setbit(mid.get_mpz_t(), 203);
    for (long delta : {0L, 5L, -5L}) {
        const auto r = round_exact_interval(mid + delta);
        ASSERT_FALSE(r.has_value()) << delta;
        EXPECT_EQ(r.error(), kAmbiguous);
    }
    Fixed256 offset;
    // 2^73 units are 2^-183 in value: far below a double's spacing, yet enough to decide the side.
    mpz_setbit(offset.get_mpz_t(), 73);
    EXPECT_EQ(exact_bits(*round_exact_interval(mid + offset)), exact_bits(std::nextafter(1.0, 2.0)));
    EXPECT_EQ(exact_bits(*round_exact_interval(mid - offset)), exact_bits(1.0));
    EXPECT_EQ(exact_bits(*round_exact_interval(-(mid + offset))), exact_bits(-std::nextafter(1.0, 2.0)));
}

TEST(ExactTrig, SignSymmetry) {
    std::mt19937_64 rng(7);
    // Starting at the shortcut bound leaves the smaller arguments to the other tests.
    std::uniform_real_distribution<double> dist(0x1p-27, 18.84955592153876);
    for (int i = 0; i < 2000; ++i) {
        const double x = dist(rng);
        EXPECT_EQ(exact_bits(*exact_sin(-x)), exact_bits(-*exact_sin(x))) << x;
        EXPECT_EQ(exact_bits(*exact_cos(-x)), exact_bits(*exact_cos(x))) << x;
    }
}

// Checks one argument against the reference; returns false when the reference cannot decide.
bool agrees_with_reference(double x, int& mismatches) {
    const RefSinCos ref = reference_sin_cos(x);
    const auto want_sin = exact_nearest_double(ref.sin);
    const auto want_cos = exact_nearest_double(ref.cos);
    const auto got_sin = exact_sin(x);
    const auto got_cos = exact_cos(x);
    // Tested before the reference's own doubt, so that a refusal inside the domain counts as a
    // mismatch and not as undecided.
    if (!got_sin || !got_cos) {
        ADD_FAILURE() << "failed at " << x;
        ++mismatches;
        return true;
    }
    if (!want_sin || !want_cos) return false;
    if (exact_bits(*got_sin) != exact_bits(*want_sin) || exact_bits(*got_cos) != exact_bits(*want_cos)) {
        // Only the first nine differences are printed; later ones are still counted and fail the
        // shard at its end.
        if (++mismatches < 10) {
            ADD_FAILURE() << "x=" << x << " sin " << *got_sin << " vs " << *want_sin << " cos " << *got_cos
                          << " vs " << *want_cos;
        }
    }
    return true;
}

// A million arguments in four shards (so ctest can run them side by side): uniform over the
// domain, log-uniform magnitudes from the shortcut bound up, and neighbours of multiples of pi/2.
void check_shard(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(-18.84955592153876, 18.84955592153876);
    // 2^4.2 is about 18.4, so these magnitudes stay inside the domain.
    std::uniform_real_distribution<double> exponent(-27.0, 4.2);
    std::uniform_int_distribution<int> quarter(-12, 12);
    std::uniform_int_distribution<int> nudge(-40, 40);
    constexpr int kCount = 250'000;
    int mismatches = 0;
    int undecided = 0;
    for (int i = 0; i < kCount; ++i) {
        double x;
        switch (i % 4) {
            case 0:
            case 1: x = uniform(rng); break;
            // i is 2, 6, 10, 14 and so on here, so bit 2 of i alternates the sign.
            case 2: x = std::exp2(exponent(rng)) * ((i & 4) ? -1.0 : 1.0); break;
            default: {
                x = quarter(rng) * (std::numbers::pi / 2);
                // n keeps its sign while it counts to zero, so every step goes the same way: n = 3
                // is three doubles up. From quarter 0 the steps give subnormal arguments.
                for (int n = nudge(rng); n != 0; n += (n > 0 ? -1 : 1)) x = std::nextafter(x, n > 0 ? 100.0 : -100.0);
                break;
            }
        }
        // Stepping outward from 12 quarters, which is 6 pi, leaves the domain; such arguments are
        // skipped, not counted.
        if (std::fabs(x) > 18.84955592153876) continue;
        if (!agrees_with_reference(x, mismatches)) ++undecided;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_LT(undecided, 3);
}

TEST(ExactTrig, CorrectlyRoundedShard1) { check_shard(20240613); }
TEST(ExactTrig, CorrectlyRoundedShard2) { check_shard(20240614); }
TEST(ExactTrig, CorrectlyRoundedShard3) { check_shard(20240615); }
TEST(ExactTrig, CorrectlyRoundedShard4) { check_shard(20240616); }

}  // namespace
}  // namespace corv
