#pragma once
// The building blocks of the exact sine and cosine, for callers that combine them directly:
// fixed-point big integers with 256 fraction bits, the series, and the two-sided rounding test.

#include <expected>
#include <string>

#include <gmpxx.h>

namespace corv {

// N stands for N / 2^256.
using Fixed256 = mpz_class;

inline constexpr unsigned kFixedFractionBits = 256;

// x * 2^256 truncated toward zero; exact for every |x| >= 2^-204. Input must be finite.
Fixed256 exact_rational_from_f64(double x);

// Maclaurin series of cos x (cosine true) or sin x in fixed-point arithmetic, every product and
// quotient truncated toward zero.
Fixed256 exact_trig_series(const Fixed256& x, bool cosine);

// The double nearest to n / 2^256: n rounded to 53 bits, ties to even, then scaled.
double fixed_to_nearest_f64(const Fixed256& n);

// The double nearest to s / 2^256 when all of s +- 2^72 rounds to it; otherwise
// "Color-policy rounding interval is ambiguous; no substitution applied".
std::expected<double, std::string> round_exact_interval(const Fixed256& s);

}  // namespace corv
