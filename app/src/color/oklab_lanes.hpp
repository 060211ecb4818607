#pragma once
// oklab_from_linear with the correctly rounded root, its three cone values and their roots in the
// lanes of one AVX2 register, for loops compiled for CORV_LANES_TARGET (see cube_root_lanes.hpp).
// Every lane takes exactly the scalar form's operations in its order, with nothing fused, so the
// result is the same to the bit. Pure; safe from any thread.

#include <immintrin.h>

#include "color/cube_root_lanes.hpp"
#include "color/oklab.hpp"

namespace corv {

// L, a and b of three decoded channels in lanes 0 to 2 (lane 3 holds a fourth value of no use).
// A difference u - c * v is taken as u + (-c) * v, which is the same to the bit.
[[gnu::always_inline, CORV_LANES_TARGET]] inline __m256d oklab_lanes_from_linear(double r, double g, double b) {
    constexpr auto& C = kConesFromLinear;
    constexpr auto& M = kOklabFromConeRoots;
    // Lane 3 repeats the s row, so that its root is of a colour-range value too.
    const __m256d cones = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_setr_pd(C[0][0], C[1][0], C[2][0], C[2][0]), _mm256_set1_pd(r)),
                      _mm256_mul_pd(_mm256_setr_pd(C[0][1], C[1][1], C[2][1], C[2][1]), _mm256_set1_pd(g))),
        _mm256_mul_pd(_mm256_setr_pd(C[0][2], C[1][2], C[2][2], C[2][2]), _mm256_set1_pd(b)));
    const __m256d roots = cbrt_rounded_lanes(cones);
    return _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_setr_pd(M[0][0], M[1][0], M[2][0], 0.0),
                                    _mm256_permute4x64_pd(roots, 0x00)),
                      _mm256_mul_pd(_mm256_setr_pd(M[0][1], M[1][1], M[2][1], 0.0),
                                    _mm256_permute4x64_pd(roots, 0x55))),
        _mm256_mul_pd(_mm256_setr_pd(M[0][2], M[1][2], M[2][2], 0.0), _mm256_permute4x64_pd(roots, 0xaa)));
}

}  // namespace corv
