#pragma once
// The six-class map of a framed portrait: the frame shrunk to the semantic model's 256 x 256
// input, the logits turned into probabilities with the deterministic softmax, the probabilities
// enlarged to the frame by the provider, and each pixel's best class and whether it is confident.

#include "portrait/cv_operations.hpp"
#include "portrait/model_session.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace corv {

inline constexpr std::size_t kSemanticClasses = 6;
inline constexpr std::size_t kSemanticInputLength = 256 * 256 * 3;                  // [1, 256, 256, 3]
inline constexpr std::size_t kSemanticOutputLength = 256 * 256 * kSemanticClasses;  // [1, 256, 256, 6]
inline constexpr std::size_t kSemanticFullLength = 640 * 640 * kSemanticClasses;

struct SemanticPlanes {
    std::vector<std::uint8_t> labels;     // 409,600 class indices 0 ... 5
    std::vector<std::uint8_t> confident;  // 409,600 bytes, 0 or 1
};

// One run of the semantic model: input tensor in, logits written, or the runner's failure text.
using SemanticRun = std::function<std::expected<void, std::string>(std::span<const float>, std::span<float>)>;

// The model input: the provider's 256 x 256 shrink, each byte divided by 255. A provider status s
// gives "Native RGB resize refused:" + s.
std::expected<std::vector<float>, std::string> semantic_model_input(kv_cv_rgb256_fn entry,
                                                                    std::span<const std::uint8_t> frame);

// Six planes of 256 x 256 class probabilities from pixel-interleaved logits; a non-finite logit
// gives "Nonfinite semantic logits refused".
std::expected<std::vector<float>, std::string> semantic_probabilities(std::span<const float> logits);

// Best class per pixel of the full-size, pixel-interleaved probabilities; a tie keeps the lower
// class. Confident: best at least 0.54 and at least 0.05 above the second. Values outside 0 ... 1
// or a pixel not summing to 1 within 1e-5: "Invalid semantic probability normalization".
std::expected<SemanticPlanes, std::string> label_semantic_pixels(std::span<const float> full);

std::expected<SemanticPlanes, std::string> compute_semantic_planes(const SemanticRun& run, kv_cv_rgb256_fn rgb256,
                                                                   kv_cv_prob640_fn prob640,
                                                                   std::span<const std::uint8_t> frame);

// The semantic step on a session of the semantic model, holding the session's lock throughout
// ("Semantic session lock poisoned" when a holder failed inside).
std::expected<SemanticPlanes, std::string> run_semantic_planes(ModelSession& session, kv_cv_rgb256_fn rgb256,
                                                               kv_cv_prob640_fn prob640,
                                                               std::span<const std::uint8_t> frame);

}  // namespace corv
