#pragma once
// Correctly rounded cosine, sine and arccosine for the colour policies under the rounded colour
// math profiles: exact fixed-point series, rounded only when the whole error interval rounds to one
// double. Expensive (big integers); callers keep their own caches.

#include <expected>
#include <string>

#include "common/exact_trig_fixed.hpp"

namespace corv {

// The double of v when v +- 2^-184 round alike; else
// "Color-policy rounding interval is ambiguous; no substitution applied".
std::expected<double, std::string> round_policy_exact_interval(const Fixed256& v);

// |x| <= 2 pi, else "Unsupported color-policy cosine domain".
std::expected<double, std::string> policy_cos_exact(double x);
// |x| <= pi/2, else "Unsupported color-policy sine domain".
std::expected<double, std::string> policy_sin_exact(double x);
// |f| <= 1, else "Unsupported color-policy acos domain". Newton steps on the exact series from the C
// runtime's arccosine; a vanishing sine fails with
// "Unsupported color-policy inverse-trig conditioning".
std::expected<double, std::string> policy_acos_exact(double f);

}  // namespace corv
