#include "outline/fixed4.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "common/exact_rounding.hpp"

namespace corv {

i128 saturating_i128(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 0x1p127) return kI128Max;
    if (v < -0x1p127) return kI128Min;
    return static_cast<i128>(v);
}

i128 fixed4_by_rounding(double v) {
    // From 2^114 on a double is a whole number that rounding to 4 decimals leaves as it is, and the
    // shared rounding's 128-bit product no longer holds |v| x 10000; the value is taken as it is.
    const double r = std::fabs(v) >= 0x1p114 ? v : round_to_4_decimals(v);
    // std::round rounds halves away from zero.
    return saturating_i128(std::round(r * 10000.0));
}

i128 fixed4(double v) {
    // Below 2^40 units the float round trip (n / 10000, times 10000, rounded) gives n back exactly,
    // so it is skipped: that trip converts a 128-bit integer in a library call, and every placement
    // test takes two fixed-4 values.
    std::uint64_t count = 0;
    if (small_unit_count(v, count)) {
        const auto m = static_cast<i128>(count);
        return std::signbit(v) ? -m : m;
    }
    return fixed4_by_rounding(v);
}

Fixed4Rounded fixed4_rounded_by_parts(double v) { return {fixed4(v), round_to_4_decimals(v)}; }

}  // namespace corv
