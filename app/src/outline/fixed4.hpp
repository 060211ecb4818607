#pragma once
// Fixed-4 units: millimetres as signed 128-bit integers of 0.0001 mm, the units in which every
// outline placement test is decided. The one conversion from a double to 128 bits (saturating, NaN
// as 0) and the one floor division of the area live here, so every cell key agrees.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/exact_rounding.hpp"
#include "common/int128.hpp"

namespace corv {

inline constexpr i128 kI128Max = static_cast<i128>(~static_cast<u128>(0) >> 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

// The double truncated towards zero to 128 bits; NaN gives 0, values at or above 2^127 the largest
// value, values below -2^127 the smallest.
i128 saturating_i128(double v);

// round_to_4_decimals(v) times 10000, rounded half away from zero, saturated to 128 bits.
i128 fixed4(double v);
// The same by the float round trip alone, for every value (fixed4 takes a shortcut for small ones).
i128 fixed4_by_rounding(double v);

// The count round_to_4_decimals forms for v (|v| x 10000 from the exact binary value, halves away
// from zero), when it is below 2^40; false otherwise (zero, subnormals and large values included).
inline bool small_unit_count(double v, std::uint64_t& count) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const auto e = static_cast<unsigned>((bits >> 52) & 0x7ff);
    // |v| = s / 2^k. Below k = 4, |v| is at least 2^49 and its count far above 2^40; beyond k = 127
    // (zero and subnormals among them) the shift would not fit. Both are left to the slow path.
    const unsigned k = 1075u - e;
    if (k - 4u > 123u) return false;
    const std::uint64_t s = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const u128 p = static_cast<u128>(s) * 10000u;
    // p < 2^67, so p / 2^(k-1) fits 64 bits for k >= 4: its halving is the quotient by 2^k and its
    // lowest bit says whether the remainder is at least half of 2^k (a half rounds up).
    const auto t = static_cast<std::uint64_t>(p >> (k - 1));
    const std::uint64_t n = (t >> 1) + (t & 1);
    if (n >= (std::uint64_t{1} << 40)) return false;
    count = n;
    return true;
}

// fixed4(v) and round_to_4_decimals(v) together, from one reading of v (a stone filed in a grid
// keeps both). round_to_4_decimals divides the same count by 10000 after converting it from 128
// bits; below 2^40 the count is exact as a double however it is converted. Inline: the pair is
// wider than two registers.
struct Fixed4Rounded {
    i128 units = 0;
    double rounded = 0;
};
Fixed4Rounded fixed4_rounded_by_parts(double v);

// fixed4_rounded(v) for the values whose count is below 2^40 (false for every other value, which
// fixed4_rounded converts by parts): the units as 64 bits, for a caller that converts many values in
// a row and writes them out itself.
inline bool small_fixed4_rounded(double v, std::int64_t& units, double& rounded) {
    std::uint64_t count = 0;
    if (!small_unit_count(v, count)) return false;
    const auto m = static_cast<std::int64_t>(count);
    const double g = static_cast<double>(count) / 10000.0;
    const bool negative = std::signbit(v);
    units = negative ? -m : m;
    rounded = negative ? -g : g;
    return true;
}

inline Fixed4Rounded fixed4_rounded(double v) {
    std::int64_t units = 0;
    double rounded = 0;
    if (!small_fixed4_rounded(v, units, rounded)) return fixed4_rounded_by_parts(v);
    return {units, rounded};
}

struct Fixed4Point {
    i128 x = 0;
    i128 y = 0;
    friend bool operator==(const Fixed4Point&, const Fixed4Point&) = default;
};

// A square cell of the exact grid: the floor of each fixed-4 coordinate over the cell edge.
struct Fixed4CellKey {
    i128 x = 0;
    i128 y = 0;
    friend bool operator==(const Fixed4CellKey&, const Fixed4CellKey&) = default;
};

struct Fixed4CellKeyHash {
    std::size_t operator()(const Fixed4CellKey& k) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(static_cast<u128>(k.x) >> 64) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(static_cast<u128>(k.y) >> 64);
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        return static_cast<std::size_t>(h);
    }
};

inline Fixed4CellKey cell_key(Fixed4Point p, i128 cell_size) {
    return {floor_div(p.x, cell_size), floor_div(p.y, cell_size)};
}

}  // namespace corv
