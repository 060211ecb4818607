#include "color/cube_root.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>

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

int compare_cube_of(double v, Scaled x) {
    const Scaled s = scaled(v);
    return compare_cube(s.significand, 3 * s.exponent, x);
}

// Steps 3 to 5 of the plain root from the first estimate t.
[[gnu::always_inline]] inline double refine_plain_root(double x, double t) {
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

// The plain roots of two positive normal values at once: each lane takes exactly the operations
// of plain_root_of_normal (the division of the upper word by 3 as its exact multiply and shift).
[[gnu::always_inline]] inline std::array<double, 2> plain_roots_of_normal_pair(double x0, double x1) {
    const __m128d x = _mm_set_pd(x1, x0);
    const __m128i upper = _mm_srli_epi64(_mm_castpd_si128(x), 32);
    const __m128i third = _mm_srli_epi64(_mm_mul_epu32(upper, _mm_set1_epi64x(0xaaaaaaabu)), 33);
    __m128d t = _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(third, _mm_set1_epi64x(kBiasNormal)), 32));
    const auto times = [](__m128d a, __m128d b) { return _mm_mul_pd(a, b); };
    const auto plus = [](__m128d a, __m128d b) { return _mm_add_pd(a, b); };
    const auto both = [](double v) { return _mm_set1_pd(v); };
    __m128d r = times(times(t, t), _mm_div_pd(t, x));
    t = times(t, plus(plus(both(kP0), times(r, plus(both(kP1), times(r, both(kP2))))),
                      times(times(times(r, r), r), plus(both(kP3), times(r, both(kP4))))));
    const __m128i rounded = _mm_and_si128(_mm_add_epi64(_mm_castpd_si128(t), _mm_set1_epi64x(0x80000000)),
                                          _mm_set1_epi64x(static_cast<long long>(0xffffffffc0000000u)));
    t = _mm_castsi128_pd(rounded);
    const __m128d square = times(t, t);
    r = _mm_div_pd(x, square);
    const __m128d twice = plus(t, t);
    r = _mm_div_pd(_mm_sub_pd(r, t), plus(twice, r));
    const __m128d root = plus(t, times(t, r));
    std::array<double, 2> out;
    _mm_storeu_pd(out.data(), root);
    return out;
}

// The plain root of a positive normal x.
[[gnu::always_inline]] inline double plain_root_of_normal(double x) {
    return refine_plain_root(x, from_words(static_cast<std::uint32_t>(high_word(x)) / 3 + kBiasNormal, 0));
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

namespace {

// The rare cases of the rounded root's fast path: a distance from e to the root next to one half
// or one unit of e's last place. d = x / 2^(3q) - m^3 exactly, for e = m * 2^q.
[[gnu::noinline]] double decide_exactly(double x, double e, std::uint64_t m, u128 square, i128 d) {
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

// The rounded root of x in [2^-600, 2^600] from its plain root e.
[[gnu::always_inline]] inline double rounded_root_from_plain(double x, double e) {
    const std::uint64_t fraction = bits(e) & ((std::uint64_t{1} << 52) - 1);
    // A power of two has a closer neighbour below; leave that to the general path.
    if (fraction == 0) return cbrt_rounded_by_bracket(x);
    const std::uint64_t m = fraction | (std::uint64_t{1} << 52);
    const std::uint64_t target = (bits(x) & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    // x = X * 2^(shift + 3q) for e = m * 2^q, and X * 2^shift is about m^3 (2^156 to 2^159): the
    // shift lies near 103 to 107.
    const int shift = static_cast<int>(bits(x) >> 52) - 3 * static_cast<int>(bits(e) >> 52) + 2 * 1075;
    if (shift < 96 || shift > 120) return cbrt_rounded_by_bracket(x);

    // d = X * 2^shift - m^3 is below 3m^2 + 3m + 1 < 2^108 in size while e is within one unit of
    // the root, so both terms taken modulo 2^128 give d exactly.
    const u128 square = static_cast<u128>(m) * m;
    const u128 cube_mod = static_cast<u128>(static_cast<std::uint64_t>(square)) * m +
                          (static_cast<u128>(static_cast<std::uint64_t>(square >> 64) * m) << 64);
    const i128 d = static_cast<i128>((static_cast<u128>(target) << shift) - cube_mod);
    // d / 3m^2 is the distance from e to the root in units of e's last place, to about 2^-50:
    // the top bits of d and m^2 as doubles decide, unless the distance lies next to one half or
    // one unit, where the exact comparisons decide.
    const double distance = static_cast<double>(static_cast<std::int64_t>(d >> 45));
    const double span = 3.0 * static_cast<double>(static_cast<std::int64_t>(square >> 45));
    const double size = std::fabs(distance);
    if (std::fabs(size - 0.5 * span) <= span * 0x1p-30 || size >= span * (1 - 0x1p-30))
        return decide_exactly(x, e, m, square, d);
    if (size < 0.5 * span) return e;
    return from_bits(distance > 0 ? bits(e) + 1 : bits(e) - 1);
}

// The rounded root of x in [2^-600, 2^600].
[[gnu::always_inline]] inline double positive_rounded_root(double x) {
    return rounded_root_from_plain(x, plain_root_of_normal(x));
}

// Zeros, infinities, NaN, negative values and values far outside the colour range (subnormal x
// among them).
[[gnu::noinline]] double rounded_root_elsewhere(double x) {
    if (x == 0.0 || !std::isfinite(x)) return x;
    if (x < 0.0) {
        if (-x >= 0x1p-600 && -x <= 0x1p600) return -positive_rounded_root(-x);
        return -cbrt_rounded_by_bracket(-x);
    }
    return cbrt_rounded_by_bracket(x);
}

[[gnu::always_inline]] inline double rounded_root(double x) {
    // One test keeps the common range on the fast path; NaN fails it too.
    if (x >= 0x1p-600 && x <= 0x1p600) [[likely]] return positive_rounded_root(x);
    return rounded_root_elsewhere(x);
}

}  // namespace

double cbrt_rounded(double x) { return rounded_root(x); }

std::array<double, 3> cbrt_rounded_each(double a, double b, double c) {
    const auto common = [](double x) { return x >= 0x1p-600 && x <= 0x1p600; };
    if (common(a) && common(b)) [[likely]] {
        const std::array<double, 2> plain = plain_roots_of_normal_pair(a, b);
        return {rounded_root_from_plain(a, plain[0]), rounded_root_from_plain(b, plain[1]), rounded_root(c)};
    }
    return {rounded_root(a), rounded_root(b), rounded_root(c)};
}

}  // namespace corv
