#pragma once
// Shared rules for putting millimetres on the 0.0001 mm grid, for bringing doubles and sums into the
// 64-bit range, and for reading JSON flags.

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json_fwd.hpp>

#include "common/int128.hpp"

namespace corv {

// floor-style cell coordinates and similar conversions: NaN gives 0, values beyond the signed 64-bit
// range give the nearest limit. Never a plain cast, which is undefined out of range.
inline std::int64_t saturating_to_i64(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exact in a double; everything at or above it saturates.
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Half away from zero (std::round), then to a signed 64-bit integer, saturating; NaN gives 0.
inline std::int64_t round_to_i64(double v) { return saturating_to_i64(std::round(v)); }

// saturating_to_i64(std::floor(v)) without the library call the baseline instruction set makes of
// floor: within +-2^62 the truncation, less one below a negative fraction, is the floor (a double
// that large is whole already). Inline: the cell grids convert every coordinate they file.
inline std::int64_t floor_to_i64(double v) {
    if (v > -4611686018427387904.0 && v < 4611686018427387904.0) {
        auto whole = static_cast<std::int64_t>(v);
        if (static_cast<double>(whole) > v) --whole;
        return whole;
    }
    return saturating_to_i64(std::floor(v));
}

// floor(mm * 10000 + 0.5), saturating (NaN gives 0): the 0.0001 mm units of a value already on that
// grid. Inline: the finalisation, its inspection and the engines handing it centres convert each one.
inline std::int64_t mm_to_units(double mm) { return saturating_to_i64(std::floor(mm * 10000.0 + 0.5)); }

// v truncated to an unsigned count: 0 for values <= 0 and NaN, the largest count at or past 2^64.
// Counts from rounded values pass the rounding first: saturating_u64(std::ceil(v)).
inline std::uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// a + b, saturating at the ends of the 64-bit range.
inline std::int64_t saturating_add_i64(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// std::round of a seeded draw scaled onto a canvas (finite, at least 0, far below 2^63) without the
// library call: the fraction v - trunc(v) of such a double is exact, so the tie goes up exactly as
// std::round's does.
inline std::int64_t round_draw(double v) {
    auto whole = static_cast<std::int64_t>(v);
    if (v - static_cast<double>(whole) >= 0.5) ++whole;
    return whole;
}

// std::floor(v), bit for bit, without the library call for the common case: a positive v below 2^52
// truncates to its floor exactly. Without a rounding instruction in the baseline instruction set,
// std::floor is a call each time.
inline double floor_in_line(double v) {
    if (v > 0 && v < 0x1p52) return static_cast<double>(static_cast<std::int64_t>(v));
    return std::floor(v);
}

// floor(a / b) for b != 0, rounding toward negative infinity (-1 / 2 gives -1): the cell of a
// coordinate in whole 0.0001 mm units.
inline std::int64_t floor_divide(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// floor_divide(a, cell) for one positive cell and many a, without a division each: a's floor is
// the floor of its unsigned image a ^ s (s = a >> 63, so a negative a maps to -a - 1), xored back.
// The reciprocal m = floor((2^64 - 1) / cell) gives the unsigned quotient, or one less (n m / 2^64
// lies within n / 2^64 < 1 below n / cell), which the remainder's one comparison corrects. The same
// quotient as floor_divide for every 64-bit a.
class CellDivider {
public:
    explicit CellDivider(std::int64_t cell)
        : cell_(static_cast<std::uint64_t>(cell)), reciprocal_(~std::uint64_t{0} / static_cast<std::uint64_t>(cell)) {}
    std::int64_t floor_of(std::int64_t a) const {
        const std::uint64_t s = static_cast<std::uint64_t>(a >> 63);
        const std::uint64_t n = static_cast<std::uint64_t>(a) ^ s;
        std::uint64_t q = static_cast<std::uint64_t>((static_cast<u128>(n) * reciprocal_) >> 64);
        q += (n - q * cell_ >= cell_) ? 1 : 0;
        return static_cast<std::int64_t>(q ^ s);
    }

private:
    std::uint64_t cell_;
    std::uint64_t reciprocal_;
};

// floor_divide in 128 bits for any operands (b != 0): the library's 128-bit division. Out of line,
// as no caller of floor_div comes here but with a negative divisor or an operand beyond 64 bits.
i128 floor_div_wide(i128 a, i128 b);

// floor_divide in 128 bits. Nearly every call divides a 64-bit value by a positive 64-bit cell or
// frame side: one hardware division instead of the 128-bit library routine, the same quotient, and
// no overflow (only -2^63 / -1 would). Inline, so that a cell key's two divisions cost no call; the
// rest is left to floor_div_wide, so that it does not weigh on the callers.
inline i128 floor_div(i128 a, i128 b) {
    const auto a64 = static_cast<std::int64_t>(a);
    const auto b64 = static_cast<std::int64_t>(b);
    if (a64 == a && b64 == b && b64 > 0) {
        // Over a positive divisor the remainder has a's sign: a negative one is a quotient rounded
        // up, toward zero, and one less is its floor.
        const std::int64_t q = a64 / b64;
        return a64 % b64 < 0 ? q - 1 : q;
    }
    return floor_div_wide(a, b);
}

// Rounds half away from zero to 4 decimals, deciding on the exact binary value of x (never on a
// rounded product). Zero, infinities and NaN come back bit for bit, and so does a whole number
// too large for its count of 0.0001 units to fit 128 bits (|x| of about 3.4e34 or more).
double round_to_4_decimals(double x);

// round_to_4_decimals(x) == x, answered without the exact arithmetic for the common case of a
// value written with at most four decimals (checks that read every coordinate of a large layout).
bool on_4_decimal_grid(double x);

// The studio's rounding to 0.0001 mm: std::round of the binary64 product x * 10000 (half away from
// zero), divided back. It differs from round_to_4_decimals where the product itself rounds: 3.00005
// gives 3.0001 here and 3.0000 there. Non-finite values stay non-finite.
double round_product_to_4_decimals(double x);
// The same product rounded as a count of 0.0001 mm units (a whole number held as a double). Inline:
// indexes of many stones pay it for each coordinate.
inline double round_product_to_units(double x) {
    const double product = x * 10000.0;
    // Below 2^52 the whole part is exact as an integer and so is the remainder, which decides the
    // rounding half away from zero just as std::round does, without the library call.
    if (std::fabs(product) < 4503599627370496.0) {
        const double whole = static_cast<double>(static_cast<std::int64_t>(product));
        const double rest = product - whole;
        if (rest >= 0.5) return whole + 1;
        if (rest <= -0.5) return whole - 1;
        return whole == 0 ? std::copysign(0.0, product) : whole;
    }
    return std::round(product);
}

// Absent (nullptr), null, false, numeric zero and the empty text are false; everything else,
// including empty arrays and objects and the texts "0" and "false", is true.
bool json_truthy(const nlohmann::json* value);

}  // namespace corv
