#pragma once
// The correctly rounded cube root of four values at once, for loops compiled for processors with
// AVX2 and fused multiply-add (`CORV_LANES_TARGET`, chosen at run time with `has_root_lanes`).
// Every lane gives cbrt_rounded of its value to the bit; the baseline forms stay the ones in
// cube_root.hpp. Pure; safe from any thread.

#include <immintrin.h>

#include "color/cube_root.hpp"
#include "common/cpu_features.hpp"

#define CORV_LANES_TARGET gnu::target("avx2,fma")
// The eight-lane form's processors: 64-byte registers (AVX-512 foundation) besides the above.
#define CORV_WIDE_LANES_TARGET gnu::target("avx512f,avx2,fma")

namespace corv {

// True when this processor runs the functions compiled for CORV_LANES_TARGET.
inline bool has_root_lanes() { return cpu_has_avx2() && __builtin_cpu_supports("fma"); }
// True when this processor also runs the functions compiled for CORV_WIDE_LANES_TARGET.
inline bool has_wide_root_lanes() { return has_root_lanes() && __builtin_cpu_supports("avx512f"); }

namespace cube_root_steps {

// plain_root_of_normal of each lane: each lane takes exactly its operations (the division of the
// upper word by 3 as its exact multiply and shift), as plain_roots_of_normal_pair does.
[[gnu::always_inline, CORV_LANES_TARGET]] inline __m256d plain_roots_of_normal_lanes(__m256d x) {
    const __m256i upper = _mm256_srli_epi64(_mm256_castpd_si256(x), 32);
    const __m256i third = _mm256_srli_epi64(_mm256_mul_epu32(upper, _mm256_set1_epi64x(0xaaaaaaabu)), 33);
    __m256d t = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(third, _mm256_set1_epi64x(kBiasNormal)), 32));
    __m256d r = _mm256_mul_pd(_mm256_mul_pd(t, t), _mm256_div_pd(t, x));
    const __m256d near = _mm256_add_pd(_mm256_set1_pd(kP0), _mm256_mul_pd(r, _mm256_add_pd(_mm256_set1_pd(kP1), _mm256_mul_pd(r, _mm256_set1_pd(kP2)))));
    const __m256d far = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(r, r), r), _mm256_add_pd(_mm256_set1_pd(kP3), _mm256_mul_pd(r, _mm256_set1_pd(kP4))));
    t = _mm256_mul_pd(t, _mm256_add_pd(near, far));
    t = _mm256_castsi256_pd(_mm256_and_si256(_mm256_add_epi64(_mm256_castpd_si256(t), _mm256_set1_epi64x(0x80000000)),
                                             _mm256_set1_epi64x(static_cast<long long>(0xffffffffc0000000u))));
    r = _mm256_div_pd(x, _mm256_mul_pd(t, t));
    r = _mm256_div_pd(_mm256_sub_pd(r, t), _mm256_add_pd(_mm256_add_pd(t, t), r));
    return _mm256_add_pd(t, _mm256_mul_pd(t, r));
}

// The lanes of x marked in `unsettled` as scalar cbrt_rounded; the others keep their lane of e.
[[gnu::cold, gnu::noinline, CORV_LANES_TARGET]] inline __m256d rounded_roots_by_lane(__m256d x, __m256d e, int unsettled) {
    alignas(32) double xs[4];
    alignas(32) double es[4];
    _mm256_store_pd(xs, x);
    _mm256_store_pd(es, e);
    for (int k = 0; k < 4; ++k)
        if ((unsettled >> k & 1) != 0) es[k] = cbrt_rounded(xs[k]);
    return _mm256_load_pd(es);
}

}  // namespace cube_root_steps

// cbrt_rounded of each lane of x, to the bit.
//
// For x in [2^-600, 2^600] with plain root e, the exact difference D = x - e^3 comes from error-free
// products: e^2 = s + s', s * e = c + c' (each lower part exact by one fused multiply-add), so
// e^3 = c + c' + s' * e, and D = ((x - c) - c') - s' * e, where x - c is exact (c is within a few
// units of x). The rounding of the last two steps and the product s' * e leave d within about
// 2^-50 |D| + 2^-100 x of D. The root lies D / 3e^2 (1 + O(2^-51)) from e, so d against 3e^2 times
// e's unit in the last place gives the distance to the root in those units to about 2^-48 of a
// unit: far inside the 2^-30 around one half and one unit where the lane is settled by the exact
// comparisons instead (as for the baseline form's own estimate). A lane outside the range, or
// whose plain root is a power of two (a closer neighbour below), is settled the scalar way too.
[[gnu::always_inline, CORV_LANES_TARGET]] inline __m256d cbrt_rounded_lanes(__m256d x) {
    using namespace cube_root_steps;
    const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(0x1p-600), _CMP_GE_OQ),
                                           _mm256_cmp_pd(x, _mm256_set1_pd(0x1p600), _CMP_LE_OQ));
    if (_mm256_movemask_pd(in_range) != 0xf) [[unlikely]]
        return rounded_roots_by_lane(x, x, 0xf);
    const __m256d e = plain_roots_of_normal_lanes(x);
    const __m256d s = _mm256_mul_pd(e, e);
    const __m256d s_low = _mm256_fmsub_pd(e, e, s);
    const __m256d c = _mm256_mul_pd(s, e);
    const __m256d c_low = _mm256_fmsub_pd(s, e, c);
    const __m256d d = _mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(x, c), c_low), _mm256_mul_pd(s_low, e));
    const __m256i exponent_mask = _mm256_set1_epi64x(0x7ff0000000000000);
    const __m256i e_bits = _mm256_castpd_si256(e);
    // e's unit in the last place: its power of two scaled by 2^-52 (exact; e is above 2^-201).
    const __m256d unit = _mm256_mul_pd(_mm256_castsi256_pd(_mm256_and_si256(e_bits, exponent_mask)), _mm256_set1_pd(0x1p-52));
    const __m256d span = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(3.0), s), unit);
    const __m256d size = _mm256_andnot_pd(_mm256_set1_pd(-0.0), d);
    const __m256d half = _mm256_mul_pd(_mm256_set1_pd(0.5), span);
    const __m256d margin = _mm256_mul_pd(span, _mm256_set1_pd(0x1p-30));
    const __m256d power_of_two =
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_andnot_si256(exponent_mask, e_bits), _mm256_setzero_si256()));
    const __m256d near_half = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(size, half)), margin, _CMP_LE_OQ);
    const __m256d near_unit = _mm256_cmp_pd(size, _mm256_sub_pd(span, margin), _CMP_GE_OQ);
    const int unsettled = _mm256_movemask_pd(_mm256_or_pd(power_of_two, _mm256_or_pd(near_half, near_unit)));
    // Past one half: one unit up where d > 0, down where d < 0 (e's fraction is not 0, so the
    // unit below is e's own).
    const __m256i below = _mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_castpd_si256(d));
    const __m256i step = _mm256_and_si256(_mm256_castpd_si256(_mm256_cmp_pd(size, half, _CMP_GT_OQ)),
                                          _mm256_or_si256(below, _mm256_set1_epi64x(1)));
    const __m256d rounded = _mm256_castsi256_pd(_mm256_add_epi64(e_bits, step));
    if (unsettled != 0) [[unlikely]]
        return rounded_roots_by_lane(x, rounded, unsettled);
    return rounded;
}

namespace cube_root_steps {

// The eight-lane forms take the masked forms of the integer steps with every lane set: the
// unmasked ones start from an undefined register that g++ 12 takes for an uninitialised read.

// plain_roots_of_normal_lanes on eight lanes: the same operations lane by lane.
[[gnu::always_inline, CORV_WIDE_LANES_TARGET]] inline __m512d plain_roots_of_normal_wide(__m512d x) {
    const __m512i upper = _mm512_maskz_srli_epi64(0xff, _mm512_castpd_si512(x), 32);
    const __m512i third = _mm512_maskz_srli_epi64(0xff, _mm512_maskz_mul_epu32(0xff, upper, _mm512_set1_epi64(0xaaaaaaabu)), 33);
    __m512d t = _mm512_castsi512_pd(_mm512_maskz_slli_epi64(0xff, _mm512_add_epi64(third, _mm512_set1_epi64(kBiasNormal)), 32));
    __m512d r = _mm512_mul_pd(_mm512_mul_pd(t, t), _mm512_div_pd(t, x));
    const __m512d near = _mm512_add_pd(_mm512_set1_pd(kP0), _mm512_mul_pd(r, _mm512_add_pd(_mm512_set1_pd(kP1), _mm512_mul_pd(r, _mm512_set1_pd(kP2)))));
    const __m512d far = _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(r, r), r), _mm512_add_pd(_mm512_set1_pd(kP3), _mm512_mul_pd(r, _mm512_set1_pd(kP4))));
    t = _mm512_mul_pd(t, _mm512_add_pd(near, far));
    t = _mm512_castsi512_pd(_mm512_and_si512(_mm512_add_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(0x80000000)),
                                             _mm512_set1_epi64(static_cast<long long>(0xffffffffc0000000u))));
    r = _mm512_div_pd(x, _mm512_mul_pd(t, t));
    r = _mm512_div_pd(_mm512_sub_pd(r, t), _mm512_add_pd(_mm512_add_pd(t, t), r));
    return _mm512_add_pd(t, _mm512_mul_pd(t, r));
}

// The lanes of x marked in `unsettled` as scalar cbrt_rounded; the others keep their lane of e.
[[gnu::cold, gnu::noinline, CORV_WIDE_LANES_TARGET]] inline __m512d rounded_roots_by_wide_lane(__m512d x, __m512d e,
                                                                                               unsigned unsettled) {
    alignas(64) double xs[8];
    alignas(64) double es[8];
    _mm512_store_pd(xs, x);
    _mm512_store_pd(es, e);
    for (int k = 0; k < 8; ++k)
        if ((unsettled >> k & 1) != 0) es[k] = cbrt_rounded(xs[k]);
    return _mm512_load_pd(es);
}

}  // namespace cube_root_steps

// cbrt_rounded_lanes on eight lanes, each lane's root to the bit by the same decision.
[[gnu::always_inline, CORV_WIDE_LANES_TARGET]] inline __m512d cbrt_rounded_wide(__m512d x) {
    using namespace cube_root_steps;
    const __mmask8 in_range = static_cast<__mmask8>(_mm512_cmp_pd_mask(x, _mm512_set1_pd(0x1p-600), _CMP_GE_OQ) &
                                                    _mm512_cmp_pd_mask(x, _mm512_set1_pd(0x1p600), _CMP_LE_OQ));
    if (in_range != 0xff) [[unlikely]]
        return rounded_roots_by_wide_lane(x, x, 0xff);
    const __m512d e = plain_roots_of_normal_wide(x);
    const __m512d s = _mm512_mul_pd(e, e);
    const __m512d s_low = _mm512_fmsub_pd(e, e, s);
    const __m512d c = _mm512_mul_pd(s, e);
    const __m512d c_low = _mm512_fmsub_pd(s, e, c);
    const __m512d d = _mm512_sub_pd(_mm512_sub_pd(_mm512_sub_pd(x, c), c_low), _mm512_mul_pd(s_low, e));
    const __m512i exponent_mask = _mm512_set1_epi64(0x7ff0000000000000);
    const __m512i sign_mask = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000u));
    const __m512i e_bits = _mm512_castpd_si512(e);
    const __m512i d_bits = _mm512_castpd_si512(d);
    const __m512d unit = _mm512_mul_pd(_mm512_castsi512_pd(_mm512_and_si512(e_bits, exponent_mask)), _mm512_set1_pd(0x1p-52));
    const __m512d span = _mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(3.0), s), unit);
    const __m512d size = _mm512_castsi512_pd(_mm512_maskz_andnot_epi64(0xff, sign_mask, d_bits));
    const __m512d half = _mm512_mul_pd(_mm512_set1_pd(0.5), span);
    const __m512d margin = _mm512_mul_pd(span, _mm512_set1_pd(0x1p-30));
    const __mmask8 power_of_two = _mm512_cmpeq_epi64_mask(_mm512_maskz_andnot_epi64(0xff, exponent_mask, e_bits), _mm512_setzero_si512());
    const __m512d off_half = _mm512_castsi512_pd(_mm512_maskz_andnot_epi64(0xff, sign_mask, _mm512_castpd_si512(_mm512_sub_pd(size, half))));
    const __mmask8 near_half = _mm512_cmp_pd_mask(off_half, margin, _CMP_LE_OQ);
    const __mmask8 near_unit = _mm512_cmp_pd_mask(size, _mm512_sub_pd(span, margin), _CMP_GE_OQ);
    const unsigned unsettled = static_cast<unsigned>(power_of_two | near_half | near_unit);
    // Past one half: one unit up where d > 0, down where d < 0 (e's fraction is not 0, so the
    // unit below is e's own).
    const __mmask8 below = _mm512_cmpgt_epi64_mask(_mm512_setzero_si512(), d_bits);
    const __mmask8 past_half = _mm512_cmp_pd_mask(size, half, _CMP_GT_OQ);
    const __m512i signed_unit = _mm512_mask_mov_epi64(_mm512_set1_epi64(1), below, _mm512_set1_epi64(-1));
    const __m512i step = _mm512_maskz_mov_epi64(past_half, signed_unit);
    const __m512d rounded = _mm512_castsi512_pd(_mm512_add_epi64(e_bits, step));
    if (unsettled != 0) [[unlikely]]
        return rounded_roots_by_wide_lane(x, rounded, unsettled);
    return rounded;
}

}  // namespace corv
