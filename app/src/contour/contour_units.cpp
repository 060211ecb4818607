#include "contour/contour_units.hpp"

#include <cmath>
#include <limits>

namespace corv {

std::int64_t round_to_units(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; every double below it rounds to a value below it.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::round(value));
}

i128 floor_div(i128 a, i128 b) {
    // Nearly every call has both operands in 64 bits, where the division is a single instruction
    // instead of the 128-bit library routine; the quotient is the same.
    constexpr i128 kLow = std::numeric_limits<std::int64_t>::min();
    constexpr i128 kHigh = std::numeric_limits<std::int64_t>::max();
    if (a > kLow && a <= kHigh && b > kLow && b <= kHigh) {
        const auto n = static_cast<std::int64_t>(a);
        const auto d = static_cast<std::int64_t>(b);
        std::int64_t q = n / d;
        if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
        return q;
    }
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace corv
