#include "contour/contour_units.hpp"

#include <cmath>
#include <limits>

#include "common/exact_rounding.hpp"

namespace corv {

// Every double below 2^63 rounds to a value below it, so rounding first and saturating after is the
// same as saturating the unrounded value.
std::int64_t round_to_units(double value) {
    // Below 2^52 a value's fraction value - trunc(value) is exact, so the tie goes away from zero
    // exactly as std::round's does, without its library call; larger values are whole already.
    if (std::fabs(value) < 4503599627370496.0) {
        auto whole = static_cast<std::int64_t>(value);
        const double fraction = value - static_cast<double>(whole);
        if (fraction >= 0.5) {
            ++whole;
        } else if (fraction <= -0.5) {
            --whole;
        }
        return whole;
    }
    return saturating_to_i64(std::round(value));
}

i128 floor_div(i128 a, i128 b) {
    // Nearly every call has both operands in 64 bits, where the division is a single instruction
    // instead of the 128-bit library routine; the quotient is the same.
    constexpr i128 kLow = std::numeric_limits<std::int64_t>::min();
    constexpr i128 kHigh = std::numeric_limits<std::int64_t>::max();
    if (a > kLow && a <= kHigh && b > kLow && b <= kHigh) {
        return floor_divide(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
    }
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace corv
