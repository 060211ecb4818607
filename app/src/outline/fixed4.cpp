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
    // The integer that round_to_4_decimals forms (|v| x 10000 from the exact binary value, halves
    // away from zero). Below 2^40 the float round trip (n / 10000, times 10000, rounded) gives n back
    // exactly, so it is skipped: that trip converts a 128-bit integer in a library call, and every
    // placement test takes two fixed-4 values.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const int e = static_cast<int>((bits >> 52) & 0x7ff);
    if (e != 0 && e < 1075 && 1075 - e <= 127) {
        const std::uint64_t s = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
        const u128 p = static_cast<u128>(s) * 10000u;
        const int k = 1075 - e;
        const u128 q = p >> k;
        const u128 r = p - (q << k);
        const u128 n = r >= (static_cast<u128>(1) << (k - 1)) ? q + 1 : q;
        if (n < (static_cast<u128>(1) << 40)) {
            const i128 m = static_cast<i128>(n);
            return std::signbit(v) ? -m : m;
        }
    }
    return fixed4_by_rounding(v);
}

}  // namespace corv
