/*
 * Turns a framed image into a class label and a confidence flag for each pixel.
 * compute_semantic_planes drives the chain: shrink, model run, softmax, enlargement, labelling; a
 * failing step ends it with that step's text. The layout changes on the way: the logits are
 * interleaved by pixel, the softmax writes one plane per class, and the enlarged values are
 * interleaved again. Labelling has an AVX2 path and a scalar one, which must agree, so a change to
 * a threshold or tie rule belongs in both.
 */
#include "portrait/semantic_planes.hpp"

#include "common/cpu_features.hpp"
#include "common/failure.hpp"
#include "portrait/deterministic_exp.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <memory>

namespace corv {
namespace {

constexpr std::size_t kSmallPixels = 256 * 256;
constexpr std::size_t kFullPixels = 640 * 640;

// Finite and in 0 ... 1; negative zero passes.
bool unit_value(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

CORV_BULK_FLOAT_LOOP void softmax_pixels(const float* logits, float* planes) {
    for (std::size_t p = 0; p < kSmallPixels; ++p) {
        const float* l = logits + p * kSemanticClasses;
        // Subtracting the largest logit makes every exponent zero or less, so the exponential
        // cannot overflow. Logits 3, 1, 0, 0, 0, 0 become 0, -2, -3, -3, -3, -3, and the first
        // class ends near 0.75.
        const float m = *std::max_element(l, l + kSemanticClasses);
        float e[kSemanticClasses];
        float s = 0.0F;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) {
            // The lower bound also catches a difference that overflows to minus infinity, which
            // becomes -80.
            e[c] = softmax_exp(std::clamp(l[c] - m, -80.0F, 0.0F));
            s += e[c];  // in class order: the sum is part of the result
        }
        // Keeps the division below away from a zero sum.
        s = std::max(s, 1e-20F);
        // Written by plane: class 2 of pixel 10 lands at 2 * 65,536 + 10 = 131,082.
        for (std::size_t c = 0; c < kSemanticClasses; ++c) planes[c * kSmallPixels + p] = e[c] / s;
    }
}

// label_semantic_pixels eight pixels at a time: each class's values gathered into one register, the
// same comparisons and the same class-order sum per lane, so the same labels. Every pixel is
// labelled first; false when any pixel's values are not probabilities.
__attribute__((target("avx2"))) bool label_pixels_avx2(const float* full, std::uint8_t* labels,
                                                       std::uint8_t* confident) {
    // Offsets, in floats, of the same class in eight neighbouring pixels, six values apart. Class
    // 2 of the fourth pixel is at base + 2 + 18. The furthest read is base + 5 + 42, the last
    // value of the block.
    const __m256i lanes = _mm256_setr_epi32(0, 6, 12, 18, 24, 30, 36, 42);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0F);
    // Only the sign bit is set, so the andnot below clears it and yields the absolute value.
    const __m256 sign = _mm256_set1_ps(-0.0F);
    const __m256 tolerance = _mm256_set1_ps(1e-5F);
    const __m256 least_best = _mm256_set1_ps(0.54F);
    const __m256 least_gap = _mm256_set1_ps(0.05F);
    __m256 refused = _mm256_setzero_ps();
    alignas(32) std::int32_t best_lanes[8];
    alignas(32) std::int32_t confident_lanes[8];
    // 409,600 pixels divide evenly into 51,200 blocks of eight, so there is no remainder to
    // handle. Another frame size would have to stay a multiple of eight.
    for (std::size_t p = 0; p < kFullPixels; p += 8) {
        const float* base = full + p * kSemanticClasses;
        __m256 w[kSemanticClasses];
        for (std::size_t c = 0; c < kSemanticClasses; ++c) w[c] = _mm256_i32gather_ps(base + c, lanes, 4);
        // Ordered comparisons are false for NaN, so this is "finite and in 0 ... 1".
        __m256 unit = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        __m256 sum = zero;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) {
            unit = _mm256_and_ps(unit, _mm256_and_ps(_mm256_cmp_ps(w[c], zero, _CMP_GE_OQ),
                                                     _mm256_cmp_ps(w[c], one, _CMP_LE_OQ)));
            sum = _mm256_add_ps(sum, w[c]);
        }
        const __m256 deviation = _mm256_andnot_ps(sign, _mm256_sub_ps(sum, one));
        // Collects the lanes that failed the unit test, over all blocks. A NaN has to be caught
        // here: it makes the sum NaN too, and the ordered comparison on the next line is false for
        // that.
        refused = _mm256_or_ps(refused, _mm256_andnot_ps(unit, _mm256_castsi256_ps(_mm256_set1_epi32(-1))));
        refused = _mm256_or_ps(refused, _mm256_cmp_ps(deviation, tolerance, _CMP_GT_OQ));

        __m256 top = w[0];
        __m256i best = _mm256_setzero_si256();
        for (std::size_t c = 1; c < kSemanticClasses; ++c) {
            // Strictly greater, like the scalar loop's test, so that a tie keeps the lower class
            // on both paths.
            const __m256 above = _mm256_cmp_ps(w[c], top, _CMP_GT_OQ);
            top = _mm256_blendv_ps(top, w[c], above);
            best = _mm256_blendv_epi8(best, _mm256_set1_epi32(static_cast<int>(c)), _mm256_castps_si256(above));
        }
        // No value is negative, so the best's own place counts as 0.
        __m256 second = zero;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) {
            const __m256 is_best =
                _mm256_castsi256_ps(_mm256_cmpeq_epi32(best, _mm256_set1_epi32(static_cast<int>(c))));
            // The best class's lane is zeroed before the maximum is taken. On a tie the other
            // class keeps its value, so the second equals the best and the gap is 0.
            second = _mm256_max_ps(second, _mm256_andnot_ps(is_best, w[c]));
        }
        // Both tests must hold: 0.60 against 0.30 is confident, while 0.50 against 0.20 is not,
        // despite its wider gap.
        const __m256 sure = _mm256_and_ps(_mm256_cmp_ps(top, least_best, _CMP_GE_OQ),
                                          _mm256_cmp_ps(_mm256_sub_ps(top, second), least_gap, _CMP_GE_OQ));
        _mm256_store_si256(reinterpret_cast<__m256i*>(best_lanes), best);
        _mm256_store_si256(reinterpret_cast<__m256i*>(confident_lanes), _mm256_castps_si256(sure));
        for (std::size_t k = 0; k < 8; ++k) {
            labels[p + k] = static_cast<std::uint8_t>(best_lanes[k]);
            // A comparison leaves all bits set or none, read here as -1 or 0, and the output needs
            // 1 or 0.
            confident[p + k] = confident_lanes[k] != 0 ? 1 : 0;
        }
    }
    // One refused lane in any block fails the whole map. The labels are already written by then,
    // so the caller must discard them.
    return _mm256_movemask_ps(refused) == 0;
}

}  // namespace

std::expected<std::vector<float>, std::string> semantic_model_input(kv_cv_rgb256_fn entry,
                                                                    std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> small(kSemanticInputLength, 0);
    // The provider receives both lengths, and any status but 0 is a refusal whose number goes into
    // the text.
    const std::int32_t status = entry(frame.data(), frame.size(), small.data(), small.size());
    if (status != 0) return fail("Native RGB resize refused:" + std::to_string(status));
    std::vector<float> input(kSemanticInputLength);
    std::ranges::transform(small, input.begin(), [](std::uint8_t b) { return static_cast<float>(b) / 255.0F; });
    // Guard kept for the tensor's contract; the division above cannot leave it.
    if (!std::ranges::all_of(input, unit_value)) return fail("Semantic tensor values outside validated range");
    return input;
}

std::expected<std::vector<float>, std::string> semantic_probabilities(std::span<const float> logits) {
    // A wrong length gives the same text as a non-finite value. The check must come first, since
    // softmax_pixels reads through a bare pointer.
    if (logits.size() != kSemanticOutputLength) return fail("Nonfinite semantic logits refused");
    // An infinite logit would be its own maximum, and infinity minus infinity is NaN, so such
    // values are refused before the softmax.
    if (!std::ranges::all_of(logits, [](float v) { return std::isfinite(v); })) {
        return fail("Nonfinite semantic logits refused");
    }
    std::vector<float> planes(kSemanticOutputLength);
    softmax_pixels(logits.data(), planes.data());
    if (!std::ranges::all_of(planes, unit_value)) return fail("Expected bounded six-plane probabilities");
    return planes;
}

std::expected<SemanticPlanes, std::string> label_semantic_pixels(std::span<const float> full) {
    // Both labelling paths index through raw pointers for the full pixel count, so the length has
    // to be settled here.
    if (full.size() != kSemanticFullLength) return fail("Invalid semantic probability normalization");
    SemanticPlanes out;
    out.labels.assign(kFullPixels, 0);
    out.confident.assign(kFullPixels, 0);
    if (cpu_has_avx2()) {
        if (!label_pixels_avx2(full.data(), out.labels.data(), out.confident.data())) {
            return fail("Invalid semantic probability normalization");
        }
        return out;
    }
    // Unlike the AVX2 path, this one stops at the first bad pixel. Callers see no difference, as
    // either way they get only the failure text.
    for (std::size_t p = 0; p < kFullPixels; ++p) {
        const float* w = full.data() + p * kSemanticClasses;
        std::size_t best = 0;
        float sum = 0.0F;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) {
            // Checked before the value is compared or summed, so a NaN never reaches the choice of
            // the best class.
            if (!unit_value(w[c])) return fail("Invalid semantic probability normalization");
            if (w[c] > w[best]) best = c;
            sum += w[c];
        }
        // Allows for float rounding: a sum of 1.000005 passes, one of 1.00002 is refused.
        if (std::abs(sum - 1.0F) > 1e-5F) return fail("Invalid semantic probability normalization");
        float second = 0.0F;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) {
            if (c != best) second = std::max(second, w[c]);
        }
        out.labels[p] = static_cast<std::uint8_t>(best);
        out.confident[p] = w[best] >= 0.54F && w[best] - second >= 0.05F ? 1 : 0;
    }
    return out;
}

std::expected<SemanticPlanes, std::string> compute_semantic_planes(const SemanticRun& run, kv_cv_rgb256_fn rgb256,
                                                                   kv_cv_prob640_fn prob640,
                                                                   std::span<const std::uint8_t> frame) {
    auto input = semantic_model_input(rgb256, frame);
    if (!input) return std::unexpected(input.error());
    std::vector<float> logits(kSemanticOutputLength, 0.0F);
    if (auto ran = run(*input, logits); !ran) return std::unexpected(ran.error());
    auto planes = semantic_probabilities(logits);
    if (!planes) return std::unexpected(planes.error());
    // The enlargement writes every value and nothing reads them when it refuses: no zero fill of
    // the 9.8 MB planes.
    const auto full = std::make_unique_for_overwrite<float[]>(kSemanticFullLength);
    // Takes the 256 x 256 class planes and fills full with six neighbouring values per pixel, the
    // layout label_semantic_pixels expects.
    const std::int32_t status = prob640(planes->data(), planes->size(), full.get(), kSemanticFullLength);
    if (status != 0) return fail("Native probability resize refused:" + std::to_string(status));
    return label_semantic_pixels(std::span<const float>(full.get(), kSemanticFullLength));
}

std::expected<SemanticPlanes, std::string> run_semantic_planes(ModelSession& session, kv_cv_rgb256_fn rgb256,
                                                               kv_cv_prob640_fn prob640,
                                                               std::span<const std::uint8_t> frame) {
    // The guard lives until the return, so the resizes and the labelling also run under the
    // session's lock, and a second caller on this session waits for the whole chain.
    auto guard = session.run_lock().lock();
    if (!guard) return fail("Semantic session lock poisoned");
    // Captures the session by reference, which holds because the runner is used only within this
    // call.
    const SemanticRun run = [&session](std::span<const float> input,
                                       std::span<float> logits) -> std::expected<void, std::string> {
        return run_bounded_session(session.bounded(), input, logits);
    };
    return compute_semantic_planes(run, rgb256, prob640, frame);
}

}  // namespace corv
