#pragma once
// The two cube roots of the colour math: the plain one (a cheap estimate, within one unit in the
// last place) and the correctly rounded one built on it. Pure; safe from any thread.

#include <array>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>

#include "common/float_bits.hpp"
#include "common/int128.hpp"

namespace corv {

// The classic bit-trick estimate, one polynomial step, a rounding to 23 bits and one Newton-like
// step. Infinities and NaN come back as x + x, zeros unchanged; the sign of x is kept.
double cbrt_legacy(double x);

// The binary64 value nearest to the exact cube root of x. Zeros, infinities and NaN come back
// unchanged; cbrt_rounded(-x) == -cbrt_rounded(x).
double cbrt_rounded(double x);
// cbrt_rounded of each of three values (the three cone values of one colour conversion), taken
// together so that their work overlaps. Defined below so that a caller's loop (a pixel walk
// meeting a new colour) takes it in place of a call; only the rare cases are called.
inline std::array<double, 3> cbrt_rounded_each(double a, double b, double c);

// The same value, always decided by exact wide-integer comparisons of cubes with x: the plain root
// brackets the exact one between two neighbours, then the cube of their midpoint decides.
// cbrt_rounded decides the colour range by the difference of the cube of the plain root with x
// instead (its upper word, or all of it next to the rounding edges), and takes this path elsewhere.
double cbrt_rounded_by_bracket(double x);

// The steps of the correctly rounded root, for the inline definition above and cube_root.cpp.
namespace cube_root_steps {

// Exponent-field offsets that turn a third of the exponent bits into a first estimate.
constexpr std::uint32_t kBiasNormal = 715094163;
constexpr std::uint32_t kBiasSubnormal = 696219795;

// Polynomial step that brings the estimate to about 23 correct bits.
constexpr double kP0 = 1.87595182427177009643;
constexpr double kP1 = -1.88497979543377169875;
constexpr double kP2 = 1.621429720105354466140;
constexpr double kP3 = -0.758397934778766047437;
constexpr double kP4 = 0.145996192886612446982;

// The rare cases of the rounded root's fast path: a distance from e, the plain root of x in
// [2^-600, 2^600], to the root next to one half or one unit of e's last place. It works out the
// exact difference again, so that the fast path need not keep it.
[[gnu::cold]] double rounded_root_near_edge(double x, double e);
// Zeros, infinities, NaN, negative values and values far outside the colour range (subnormal x
// among them).
[[gnu::cold]] double rounded_root_elsewhere(double x);

// Steps 3 to 5 of the plain root from the first estimate t.
[[gnu::always_inline]] inline double refine_plain_root(double x, double t) {
    using float_bits::bits;
    using float_bits::from_bits;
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

// The plain root of a positive normal x.
[[gnu::always_inline]] inline double plain_root_of_normal(double x) {
    return refine_plain_root(
        x, float_bits::from_words(static_cast<std::uint32_t>(float_bits::high_word(x)) / 3 + kBiasNormal, 0));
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

// The rounded root of x in [2^-600, 2^600] from its plain root e.
[[gnu::always_inline]] inline double rounded_root_from_plain(double x, double e) {
    using float_bits::bits;
    using float_bits::from_bits;
    const std::uint64_t fraction = bits(e) & ((std::uint64_t{1} << 52) - 1);
    // A power of two has a closer neighbour below; leave that to the general path.
    if (fraction == 0) [[unlikely]] return cbrt_rounded_by_bracket(x);
    const std::uint64_t m = fraction | (std::uint64_t{1} << 52);
    const std::uint64_t target = (bits(x) & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    // x = X * 2^(shift + 3q) for e = m * 2^q, and X * 2^shift is about m^3 (2^156 to 2^159): the
    // shift lies near 103 to 107.
    const int shift = static_cast<int>(bits(x) >> 52) - 3 * static_cast<int>(bits(e) >> 52) + 2 * 1075;
    if (shift < 96 || shift > 120) [[unlikely]] return cbrt_rounded_by_bracket(x);

    // d = X * 2^shift - m^3 is below 3m^2 + 3m + 1 < 2^108 in size while e is within one unit of
    // the root, so both terms taken modulo 2^128 give d exactly. The shift is at least 64, so
    // X * 2^shift modulo 2^128 is X * 2^(shift - 64) modulo 2^64 in the upper word.
    // d / 3m^2 is the distance from e to the root in units of e's last place. Here it is only
    // estimated, to about 2^-40: d's upper word alone (the lower word and its borrow count less
    // than 2^64, against 3m^2 >= 3 * 2^104) over 3m^2 in doubles. The estimate decides unless the
    // distance lies within 2^-30 of one half or one unit, where the exact comparisons decide
    // (working d out in full).
    const u128 square = static_cast<u128>(m) * m;
    const u128 low_product = static_cast<u128>(static_cast<std::uint64_t>(square)) * m;
    const std::uint64_t cube_high = static_cast<std::uint64_t>(low_product >> 64) +
                                    static_cast<std::uint64_t>(square >> 64) * m;
    const auto d_high = static_cast<std::int64_t>((target << (shift - 64)) - cube_high);
    const double distance = static_cast<double>(d_high);
    const auto m_value = static_cast<double>(m);
    const double span = (m_value * m_value) * (3.0 * 0x1p-64);
    const double size = std::fabs(distance);
    if (std::fabs(size - 0.5 * span) <= span * 0x1p-30 || size >= span * (1 - 0x1p-30)) [[unlikely]]
        return rounded_root_near_edge(x, e);
    if (size < 0.5 * span) return e;
    return from_bits(distance > 0 ? bits(e) + 1 : bits(e) - 1);
}

// The rounded root of x in [2^-600, 2^600].
[[gnu::always_inline]] inline double positive_rounded_root(double x) {
    return rounded_root_from_plain(x, plain_root_of_normal(x));
}

// One test keeps the common range on the fast path; NaN fails it too.
[[gnu::always_inline]] inline bool in_common_range(double x) { return x >= 0x1p-600 && x <= 0x1p600; }

[[gnu::always_inline]] inline double rounded_root(double x) {
    if (in_common_range(x)) [[likely]] return positive_rounded_root(x);
    return rounded_root_elsewhere(x);
}

}  // namespace cube_root_steps

inline std::array<double, 3> cbrt_rounded_each(double a, double b, double c) {
    using namespace cube_root_steps;
    if (in_common_range(a) && in_common_range(b)) [[likely]] {
        const std::array<double, 2> plain = plain_roots_of_normal_pair(a, b);
        return {rounded_root_from_plain(a, plain[0]), rounded_root_from_plain(b, plain[1]), rounded_root(c)};
    }
    return {rounded_root(a), rounded_root(b), rounded_root(c)};
}

}  // namespace corv
