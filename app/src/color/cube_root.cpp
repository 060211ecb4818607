#include "color/cube_root.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "common/float_bits.hpp"
#include "common/int128.hpp"

namespace corv {

using float_bits::bits;
using float_bits::from_bits;
using float_bits::from_words;
using float_bits::high_word;
using float_bits::low_word;

namespace {

// Exponent-field offsets that turn a third of the exponent bits into a first estimate.
constexpr std::uint32_t kBiasNormal = 715094163;
constexpr std::uint32_t kBiasSubnormal = 696219795;
constexpr double kTwo54 = 18014398509481984.0;

// Polynomial step that brings the estimate to about 23 correct bits.
constexpr double kP0 = 1.87595182427177009643;
constexpr double kP1 = -1.88497979543377169875;
constexpr double kP2 = 1.621429720105354466140;
constexpr double kP3 = -0.758397934778766047437;
constexpr double kP4 = 0.145996192886612446982;

// 256-bit unsigned integer, least significant limb first.
using Wide = std::array<std::uint64_t, 4>;

Wide shifted_left(Wide v, int shift) {
    const int limbs = shift / 64;
    const int rest = shift % 64;
    Wide out{};
    for (int i = 3; i >= limbs; --i) {
        std::uint64_t limb = v[static_cast<std::size_t>(i - limbs)] << rest;
        if (rest != 0 && i - limbs - 1 >= 0) limb |= v[static_cast<std::size_t>(i - limbs - 1)] >> (64 - rest);
        out[static_cast<std::size_t>(i)] = limb;
    }
    return out;
}

int compare(const Wide& a, const Wide& b) {
    for (int i = 3; i >= 0; --i) {
        const auto k = static_cast<std::size_t>(i);
        if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
    }
    return 0;
}

// n < 2^54, so n^3 < 2^162.
Wide cube(std::uint64_t n) {
    const u128 square = static_cast<u128>(n) * n;
    const u128 low = static_cast<u128>(static_cast<std::uint64_t>(square)) * n;
    const u128 high = static_cast<u128>(static_cast<std::uint64_t>(square >> 64)) * n;
    const u128 middle = (low >> 64) + static_cast<std::uint64_t>(high);
    return {static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(middle),
            static_cast<std::uint64_t>(high >> 64) + static_cast<std::uint64_t>(middle >> 64), 0};
}

// A positive finite value as significand * 2^exponent.
struct Scaled {
    std::uint64_t significand;
    int exponent;
};

Scaled scaled(double v) {
    const std::uint64_t b = bits(v);
    const int field = static_cast<int>((b >> 52) & 0x7ff);
    const std::uint64_t fraction = b & ((std::uint64_t{1} << 52) - 1);
    if (field == 0) return {fraction, -1074};
    return {fraction | (std::uint64_t{1} << 52), field - 1075};
}

// Sign of n^3 * 2^k - x for n < 2^54 and x = significand * 2^exponent with a 53-bit significand.
int compare_cube(std::uint64_t n, int k, Scaled x) {
    const int shift = x.exponent - k;
    if (shift >= 0) {
        if (shift > 162) return -1;  // x >= 2^shift > n^3
        return compare(cube(n), shifted_left(Wide{x.significand, 0, 0, 0}, shift));
    }
    if (-shift >= 53) return 1;  // n^3 * 2^-shift >= 2^53 > x
    return compare(shifted_left(cube(n), -shift), Wide{x.significand, 0, 0, 0});
}

// a * b = value + error exactly, by splitting both factors into 26-bit halves.
struct Product {
    double value;
    double error;
};

struct Halves {
    double high;
    double low;
};

[[gnu::always_inline]] inline Halves split(double a) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    const double high = c - (c - a);
    return {high, a - high};
}

[[gnu::always_inline]] inline Product exact_product(double a, double b) {
    const double p = a * b;
    const Halves x = split(a);
    const Halves y = split(b);
    const double e = ((x.high * y.high - p) + x.high * y.low + x.low * y.high) + x.low * y.low;
    return {p, e};
}

int compare_cube_of(double v, Scaled x) {
    const Scaled s = scaled(v);
    return compare_cube(s.significand, 3 * s.exponent, x);
}

}  // namespace

double cbrt_legacy(double x) {
    const std::uint32_t sign = static_cast<std::uint32_t>(high_word(x)) & 0x80000000u;
    std::uint32_t hx = static_cast<std::uint32_t>(high_word(x)) & 0x7fffffffu;
    if (hx >= 0x7ff00000) return x + x;

    double t;
    if (hx < 0x00100000) {
        if ((hx | low_word(x)) == 0) return x;
        t = x * kTwo54;
        hx = static_cast<std::uint32_t>(high_word(t)) & 0x7fffffffu;
        t = from_words(sign | (hx / 3 + kBiasSubnormal), 0);
    } else {
        t = from_words(sign | (hx / 3 + kBiasNormal), 0);
    }

    double r = (t * t) * (t / x);
    t = t * ((kP0 + r * (kP1 + r * kP2)) + ((r * r) * r) * (kP3 + r * kP4));

    // Round away from zero to 23 bits so that t*t below is exact.
    t = from_bits((bits(t) + 0x80000000u) & 0xffffffffc0000000u);

    const double s = t * t;
    r = x / s;
    const double w = t + t;
    r = (r - t) / (w + r);
    return t + t * r;
}

double cbrt_rounded_by_bracket(double x) {
    if (x == 0.0 || !std::isfinite(x)) return x;
    if (x < 0.0) return -cbrt_rounded_by_bracket(-x);

    const Scaled target = scaled(x);
    const double estimate = cbrt_legacy(x);
    // lower <= exact root < next above lower; the estimate is off by less than one unit.
    double lower;
    if (compare_cube_of(estimate, target) > 0) {
        lower = from_bits(bits(estimate) - 1);
    } else {
        const double above = from_bits(bits(estimate) + 1);
        lower = compare_cube_of(above, target) <= 0 ? above : estimate;
    }
    const double upper = from_bits(bits(lower) + 1);

    // The midpoint is (2M + 1) * 2^(q - 1) for lower = M * 2^q, also when upper starts a binade.
    const Scaled l = scaled(lower);
    const int side = compare_cube(2 * l.significand + 1, 3 * (l.exponent - 1), target);
    if (side < 0) return upper;
    if (side > 0) return lower;
    return (l.significand & 1) == 0 ? lower : upper;
}

double cbrt_rounded(double x) {
    if (x == 0.0 || !std::isfinite(x)) return x;
    if (x < 0.0) return -cbrt_rounded(-x);
    // Outside this range the residual's low parts could underflow; the colour range is far inside.
    if (x < 0x1p-600 || x > 0x1p600) return cbrt_rounded_by_bracket(x);

    const double r = cbrt_legacy(x);
    // A power of two has a closer neighbour below; leave that to the exact path.
    if ((bits(r) & ((std::uint64_t{1} << 52) - 1)) == 0) return cbrt_rounded_by_bracket(x);

    // r^3 = hi + lo to about 2^-100 relative, by exact products of halves (no fused multiply-add).
    const Product square = exact_product(r, r);
    const Product cube_head = exact_product(square.value, r);
    const double hi = cube_head.value;
    const double lo = cube_head.error + square.error * r;
    // x - hi is exact (the two are within a factor of two); the residual is then accurate to far
    // below one unit of x.
    const double residual = (x - hi) - lo;
    // One unit in r's last place moves the cube by about span; the residual measures the distance
    // from r to the exact root in those units to about 2^-50 (no division needed).
    const double unit = from_bits(bits(r) & 0x7ff0000000000000u) * 0x1p-52;
    const double span = (3.0 * (r * r)) * unit;
    const double distance = std::fabs(residual);
    // The estimate is within one unit; beyond that, or next to the midpoint between two
    // neighbours, the exact comparison decides.
    if (distance > span || std::fabs(distance - 0.5 * span) < span * 0x1p-24) return cbrt_rounded_by_bracket(x);
    if (distance < 0.5 * span) return r;
    return from_bits(residual > 0.0 ? bits(r) + 1 : bits(r) - 1);
}

}  // namespace corv
