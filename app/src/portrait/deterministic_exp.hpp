#pragma once
// The engine's own exponential, the same on every machine, and the subject matte's logistic built
// on it.

#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/cpu_features.hpp"

namespace corv {

// e^x for single-precision x in -80 ... 0 (used up to 80 by the logistic): range reduction by
// ln 2, a fixed rational approximation with single-rounding fused multiply-adds, and the power of
// two added to the exponent field. Within a relative error of 2e-7; softmax_exp(0) is exactly 1.
// Inline so that the bulk loops' builds for processors with fused multiply-add instructions use
// them directly: the single rounding is the same either way, so every build gives the same bits.
inline float softmax_exp(float x) {
    const float n = (x * 1.442695f + 12582912.0f) - 12582912.0f;
    float r = std::fmaf(n, -0.69314575f, x);
    r = std::fmaf(n, -1.4286068e-06f, r);
    float q = std::fmaf(r, 0.0005082763f, 0.006757897f);
    q = std::fmaf(q, r, 0.05114512f);
    q = std::fmaf(q, r, 0.24736154f);
    q = std::fmaf(q, r, 0.7257665f);
    q = std::fmaf(q, r, 1.0f);
    float p = std::fmaf(r, 0.021595094f, -0.27423355f);
    p = std::fmaf(p, r, 1.0f);
    const float f = q / p;
    const std::uint32_t shift = static_cast<std::uint32_t>(static_cast<std::int32_t>(n)) << 23;
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) + shift);
}

// 1 / (e^-x + 1) per logit, with x clamped to -80 ... 80, in single precision. Any non-finite logit
// refuses the whole matte: "Non-finite logits refused".
std::expected<std::vector<float>, std::string> matte_logistic(std::span<const float> logits);

}  // namespace corv
