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
    // Lane 3 repeats the s row, so that its root is of a colour-range value too.
    const __m256d cones = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_setr_pd(0.4122214708, 0.2119034982, 0.0883024619, 0.0883024619), _mm256_set1_pd(r)),
                      _mm256_mul_pd(_mm256_setr_pd(0.5363325363, 0.6806995451, 0.2817188376, 0.2817188376), _mm256_set1_pd(g))),
        _mm256_mul_pd(_mm256_setr_pd(0.0514459929, 0.1073969566, 0.6299787005, 0.6299787005), _mm256_set1_pd(b)));
    const __m256d roots = cbrt_rounded_lanes(cones);
    return _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_setr_pd(0.2104542553, 1.9779984951, 0.0259040371, 0.0),
                                    _mm256_permute4x64_pd(roots, 0x00)),
                      _mm256_mul_pd(_mm256_setr_pd(0.7936177850, -2.4285922050, 0.7827717662, 0.0),
                                    _mm256_permute4x64_pd(roots, 0x55))),
        _mm256_mul_pd(_mm256_setr_pd(-0.0040720468, 0.4505937099, -0.8086757660, 0.0), _mm256_permute4x64_pd(roots, 0xaa)));
}

}  // namespace corv
