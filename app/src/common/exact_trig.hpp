#pragma once
// Correctly rounded sine and cosine: the double nearest to the true value for the exact argument,
// the same bits on every machine. Evaluated in exact integer arithmetic; thousands of times slower
// than the C library, so callers that repeat angles keep their own cache.

#include <expected>
#include <string>

namespace corv {

// Largest accepted magnitude: 6 pi as a double (1080 degrees).
inline constexpr double kExactTrigDomain = 18.84955592153876;

// Failures: "Unsupported color-policy cosine domain" (NaN, infinite or beyond kExactTrigDomain),
// "Color-policy rounding interval is ambiguous; no substitution applied".
std::expected<double, std::string> exact_cos(double x);
// Failures: "Unsupported color-policy sine domain", the ambiguity sentence.
std::expected<double, std::string> exact_sin(double x);

}  // namespace corv
