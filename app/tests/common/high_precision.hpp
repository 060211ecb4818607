#pragma once
// Test-side reference arithmetic: power functions evaluated with GMP floats far beyond binary64,
// and the correctly rounded binary64 of such a value. Independent of the code under test.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gmpxx.h>

namespace corv_test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline constexpr mp_bitcnt_t kPrecision = 640;

inline mpf_class hp(double v) {
    mpf_class r(0, kPrecision);
    r = v;  // exact
    return r;
}

// ln(x) for 2^-30 <= x <= 2^10: repeated square roots bring x next to 1, then the atanh series.
inline mpf_class hp_log(const mpf_class& x) {
    mpf_class y(x, kPrecision);
    constexpr int kRoots = 10;
    for (int i = 0; i < kRoots; ++i) y = sqrt(y);
    const mpf_class z = mpf_class(y - 1, kPrecision) / mpf_class(y + 1, kPrecision);
    const mpf_class z2(z * z, kPrecision);
    mpf_class term(z, kPrecision);
    mpf_class sum(0, kPrecision);
    mpf_class limit(1, kPrecision);
    mpf_div_2exp(limit.get_mpf_t(), limit.get_mpf_t(), kPrecision + 20);
    for (unsigned k = 1;; k += 2) {
        const mpf_class part(term / k, kPrecision);
        sum += part;
        if (abs(part) < limit) break;
        term *= z2;
    }
    mpf_class result(sum * 2, kPrecision);
    mpf_mul_2exp(result.get_mpf_t(), result.get_mpf_t(), kRoots);
    return result;
}

// e^t for |t| <= 64: the Taylor series of t / 2^12, squared twelve times.
inline mpf_class hp_exp(const mpf_class& t) {
    constexpr int kHalvings = 12;
    mpf_class r(t, kPrecision);
    mpf_div_2exp(r.get_mpf_t(), r.get_mpf_t(), kHalvings);
    mpf_class sum(1, kPrecision);
    mpf_class term(1, kPrecision);
    mpf_class limit(1, kPrecision);
    mpf_div_2exp(limit.get_mpf_t(), limit.get_mpf_t(), kPrecision + 20);
    for (unsigned k = 1;; ++k) {
        term = term * r / k;
        sum += term;
        if (abs(term) < limit) break;
    }
    for (int i = 0; i < kHalvings; ++i) sum = sum * sum;
    return sum;
}

inline mpf_class hp_pow(double x, double y) { return hp_exp(hp(y) * hp_log(hp(x))); }

// The binary64 nearest to a positive value v, or nothing when v lies so close to a midpoint that
// the reference precision cannot decide.
inline std::optional<double> nearest_double(const mpf_class& v) {
    const double truncated = v.get_d();  // rounds toward zero
    const double above = std::nextafter(truncated, INFINITY);
    mpf_class mid(hp(truncated) + hp(above), kPrecision);
    mid /= 2;
    mpf_class gap(v - mid, kPrecision);
    mpf_class margin(hp(above) - hp(truncated), kPrecision);
    mpf_div_2exp(margin.get_mpf_t(), margin.get_mpf_t(), 200);
    if (abs(gap) < margin) return std::nullopt;
    return gap > 0 ? above : truncated;
}

// Correctly rounded x^y for 2^-30 <= x <= 2^10 and |y| <= 8; NaN where undecidable. Other
// arguments are handed to the C library (test doubles only need the colour range exact).
inline double correctly_rounded_pow(double x, double y) {
    if (!(x >= 0x1p-30 && x <= 0x1p10 && std::fabs(y) <= 8.0)) return std::pow(x, y);
    const auto r = nearest_double(hp_pow(x, y));
    return r ? *r : NAN;
}

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

}  // namespace corv_test
