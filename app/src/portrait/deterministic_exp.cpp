/*
 * Turns a matte's logits into logistic values with two loops that give the same bits, one eight
 * values at a time and one value by value. matte_logistic checks the whole input first, because
 * the loops rely on finite numbers, then picks a loop by processor features. The vector loop
 * leaves its remainder to the scalar one.
 */
#include "portrait/deterministic_exp.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

#include "common/cpu_features.hpp"

namespace corv {

namespace {

CORV_BULK_FLOAT_LOOP void logistic_values(const float* logits, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The clamp keeps softmax_exp inside its range: e^80 is about 5.5e34, still a finite
        // float.
        const float t = -std::min(std::max(logits[i], -80.0f), 80.0f);
        out[i] = 1.0f / (softmax_exp(t) + 1.0f);
    }
}

// logistic_values eight at a time: softmax_exp's operations one for one (the multiply and the add
// of the rounding step stay separate, the fused steps are fused), so the same bits.
__attribute__((target("avx2,fma"))) void logistic_values_avx2(const float* logits, float* out, std::size_t count) {
    const __m256 low = _mm256_set1_ps(-80.0f);
    const __m256 high = _mm256_set1_ps(80.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 round = _mm256_set1_ps(12582912.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Finite logits only (checked before), for which max and min agree with std::max and std::min.
        const __m256 x = _mm256_xor_ps(_mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(logits + i), low), high), sign);
        // 12582912 is 1.5 x 2^23, where neighbouring floats lie 1 apart, so adding it rounds to a
        // whole number and subtracting it leaves that number. For x = -1, -1.442695 becomes n =
        // -1, and r below is about -0.306853.
        const __m256 n = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.442695f)), round), round);
        __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.69314575f), x);
        r = _mm256_fmadd_ps(n, _mm256_set1_ps(-1.4286068e-06f), r);
        __m256 q = _mm256_fmadd_ps(r, _mm256_set1_ps(0.0005082763f), _mm256_set1_ps(0.006757897f));
        q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(0.05114512f));
        q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(0.24736154f));
        q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(0.7257665f));
        q = _mm256_fmadd_ps(q, r, one);
        __m256 p = _mm256_fmadd_ps(r, _mm256_set1_ps(0.021595094f), _mm256_set1_ps(-0.27423355f));
        p = _mm256_fmadd_ps(p, r, one);
        const __m256 f = _mm256_div_ps(q, p);
        // Adding n to the exponent field multiplies by 2^n: for x = -1, 0.7358 becomes 0.3679. The
        // clamp keeps n within -115 ... 115, so the exponent cannot overflow.
        const __m256i shift = _mm256_slli_epi32(_mm256_cvttps_epi32(n), 23);
        const __m256 e = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(f), shift));
        _mm256_storeu_ps(out + i, _mm256_div_ps(one, _mm256_add_ps(e, one)));
    }
    // The last 0 to 7 values: of 20 logits, 16 are done above and 4 here.
    logistic_values(logits + i, out + i, count - i);
}

}  // namespace

std::expected<std::vector<float>, std::string> matte_logistic(std::span<const float> logits) {
    for (const float x : logits) {
        if (!std::isfinite(x)) return std::unexpected(std::string("Non-finite logits refused"));
    }
    std::vector<float> out(logits.size());
    // AVX2 and FMA are separate processor features, and the vector loop uses instructions of both.
    if (cpu_has_avx2() && __builtin_cpu_supports("fma")) {
        logistic_values_avx2(logits.data(), out.data(), logits.size());
    } else {
        logistic_values(logits.data(), out.data(), logits.size());
    }
    return out;
}

}  // namespace corv
