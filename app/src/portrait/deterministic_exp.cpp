#include "portrait/deterministic_exp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace corv {

float softmax_exp(float x) {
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

std::expected<std::vector<float>, std::string> matte_logistic(std::span<const float> logits) {
    for (const float x : logits) {
        if (!std::isfinite(x)) return std::unexpected(std::string("Non-finite logits refused"));
    }
    std::vector<float> out(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float t = -std::min(std::max(logits[i], -80.0f), 80.0f);
        out[i] = 1.0f / (softmax_exp(t) + 1.0f);
    }
    return out;
}

}  // namespace corv
