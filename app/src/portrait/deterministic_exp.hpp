#pragma once
// The engine's own exponential, the same on every machine, and the subject matte's logistic built
// on it.

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corv {

// e^x for single-precision x in -80 ... 0 (used up to 80 by the logistic): range reduction by
// ln 2, a fixed rational approximation with single-rounding fused multiply-adds, and the power of
// two added to the exponent field. Within a relative error of 2e-7; softmax_exp(0) is exactly 1.
float softmax_exp(float x);

// 1 / (e^-x + 1) per logit, with x clamped to -80 ... 80, in single precision. Any non-finite logit
// refuses the whole matte: "Non-finite logits refused".
std::expected<std::vector<float>, std::string> matte_logistic(std::span<const float> logits);

}  // namespace corv
