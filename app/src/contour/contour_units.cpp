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

}  // namespace corv
