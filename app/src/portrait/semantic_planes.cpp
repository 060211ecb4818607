#include "portrait/semantic_planes.hpp"

#include "common/failure.hpp"
#include "portrait/deterministic_exp.hpp"

#include <algorithm>
#include <cmath>

namespace corv {
namespace {

constexpr std::size_t kSmallPixels = 256 * 256;
constexpr std::size_t kFullPixels = 640 * 640;

// Finite and in 0 ... 1; negative zero passes.
bool unit_value(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

}  // namespace

std::expected<std::vector<float>, std::string> semantic_model_input(kv_cv_rgb256_fn entry,
                                                                    std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> small(kSemanticInputLength, 0);
    const std::int32_t status = entry(frame.data(), frame.size(), small.data(), small.size());
    if (status != 0) return fail("Native RGB resize refused:" + std::to_string(status));
    std::vector<float> input(kSemanticInputLength);
    std::ranges::transform(small, input.begin(), [](std::uint8_t b) { return static_cast<float>(b) / 255.0F; });
    // Guard kept for the tensor's contract; the division above cannot leave it.
    if (!std::ranges::all_of(input, unit_value)) return fail("Semantic tensor values outside validated range");
    return input;
}

std::expected<std::vector<float>, std::string> semantic_probabilities(std::span<const float> logits) {
    if (logits.size() != kSemanticOutputLength) return fail("Nonfinite semantic logits refused");
    if (!std::ranges::all_of(logits, [](float v) { return std::isfinite(v); })) {
        return fail("Nonfinite semantic logits refused");
    }
    std::vector<float> planes(kSemanticOutputLength);
    for (std::size_t p = 0; p < kSmallPixels; ++p) {
        const float* l = logits.data() + p * kSemanticClasses;
        const float m = *std::max_element(l, l + kSemanticClasses);
        float e[kSemanticClasses];
        float s = 0.0F;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) {
            e[c] = softmax_exp(std::clamp(l[c] - m, -80.0F, 0.0F));
            s += e[c];  // in class order: the sum is part of the result
        }
        s = std::max(s, 1e-20F);
        for (std::size_t c = 0; c < kSemanticClasses; ++c) planes[c * kSmallPixels + p] = e[c] / s;
    }
    if (!std::ranges::all_of(planes, unit_value)) return fail("Expected bounded six-plane probabilities");
    return planes;
}

std::expected<SemanticPlanes, std::string> label_semantic_pixels(std::span<const float> full) {
    if (full.size() != kSemanticFullLength) return fail("Invalid semantic probability normalization");
    SemanticPlanes out;
    out.labels.assign(kFullPixels, 0);
    out.confident.assign(kFullPixels, 0);
    for (std::size_t p = 0; p < kFullPixels; ++p) {
        const float* w = full.data() + p * kSemanticClasses;
        std::size_t best = 0;
        float sum = 0.0F;
        for (std::size_t c = 0; c < kSemanticClasses; ++c) {
            if (!unit_value(w[c])) return fail("Invalid semantic probability normalization");
            if (w[c] > w[best]) best = c;
            sum += w[c];
        }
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
    std::vector<float> full(kSemanticFullLength, 0.0F);
    const std::int32_t status = prob640(planes->data(), planes->size(), full.data(), full.size());
    if (status != 0) return fail("Native probability resize refused:" + std::to_string(status));
    return label_semantic_pixels(full);
}

}  // namespace corv
