#include "color/cube_root.hpp"

namespace corv {

using float_bits::bits;
using float_bits::from_bits;
using float_bits::from_words;
using float_bits::high_word;
using float_bits::low_word;
using namespace cube_root_steps;

namespace {

constexpr double kTwo54 = 18014398509481984.0;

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

int compare_cube_of(double v, Scaled x) {
    const Scaled s = scaled(v);
    return compare_cube(s.significand, 3 * s.exponent, x);
}


[[gnu::always_inline]] inline double plain_root(double x) {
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
    return refine_plain_root(x, t);
}

}  // namespace

double cbrt_legacy(double x) { return plain_root(x); }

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

namespace cube_root_steps {

double rounded_root_near_edge(double x, double e) {
    // d = x / 2^(3q) - m^3 exactly, for e = m * 2^q, as the fast path finds it.
    const std::uint64_t m = (bits(e) & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const std::uint64_t target = (bits(x) & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int shift = static_cast<int>(bits(x) >> 52) - 3 * static_cast<int>(bits(e) >> 52) + 2 * 1075;
    const u128 square = static_cast<u128>(m) * m;
    const u128 cube_mod = static_cast<u128>(static_cast<std::uint64_t>(square)) * m +
                          (static_cast<u128>(static_cast<std::uint64_t>(square >> 64) * m) << 64);
    const i128 d = static_cast<i128>((static_cast<u128>(target) << shift) - cube_mod);
    // (m + 1)^3 - m^3 = 3m^2 + 3m + 1 and m^3 - (m - 1)^3 = 3m^2 - 3m + 1: the root must lie
    // strictly between e's neighbours, as the estimate promises.
    const i128 sq = static_cast<i128>(square);
    const i128 mm = static_cast<i128>(m);
    if (d >= 3 * sq + 3 * mm + 1 || d <= -(3 * sq - 3 * mm + 1)) return cbrt_rounded_by_bracket(x);
    // The midpoints m +- 1/2 cube to m^3 +- (3/2)m^2 + (3/4)m +- 1/8: compare 8d with 12m^2 +- 6m + 1.
    const i128 d8 = 8 * d;
    const i128 above = 12 * sq + 6 * mm + 1;
    const i128 below = -(12 * sq - 6 * mm + 1);
    if (d8 > above) return from_bits(bits(e) + 1);
    if (d8 < below) return from_bits(bits(e) - 1);
    if (d8 == above) return (m & 1) == 0 ? e : from_bits(bits(e) + 1);
    if (d8 == below) return (m & 1) == 0 ? e : from_bits(bits(e) - 1);
    return e;
}

double rounded_root_elsewhere(double x) {
    if (x == 0.0 || !std::isfinite(x)) return x;
    if (x < 0.0) {
        if (in_common_range(-x)) return -positive_rounded_root(-x);
        return -cbrt_rounded_by_bracket(-x);
    }
    return cbrt_rounded_by_bracket(x);
}

}  // namespace cube_root_steps

double cbrt_rounded(double x) { return rounded_root(x); }

}  // namespace corv
