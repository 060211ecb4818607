#pragma once
// The whole-subject stages of a portrait: repairing a subject mask that came out nearly empty from
// the subject probabilities, and the stone density of the whole subject packed into the source
// field that placement reads.

#include <expected>
#include <span>
#include <string>

#include "portrait/cv_provider/kv_cv_provider_abi.h"
#include "portrait/portrait_planes.hpp"

namespace corv {

// Everything placement needs of a portrait, every plane 640 x 640. The two auxiliary planes belong
// to the face path; the candidate bank reads density, subject, light and dark.
struct SourceField {
    FloatPlane tone;
    FloatPlane density;
    BytePlane aux_first;
    BytePlane aux_second;
    BytePlane subject;
    BytePlane light;
    BytePlane dark;
};

// A mask of more than 63 set pixels, or recovery switched off (it is on for "other" subjects only),
// comes back as a copy. Otherwise, when the probabilities reach 0.2 (NaN ignored) and their
// 0.98-quantile reaches 0.1, the pixels at or above clamp(p98 / 2, 0.12, 0.45) that form 8-connected
// components of more than 255 pixels (possibly none); in every doubtful case the copy. Never fails.
BytePlane recover_subject_mask(std::span<const float> probabilities, std::span<const std::uint8_t> mask, bool recover);

// The logistic ramp of the subject density at shadow-lift strength w: zero at or below `floor`,
// `mid` and `steepness` as the ramp takes them.
struct DensityRamp {
    double floor = 0;
    double mid = 0;
    double steepness = 0;
};
DensityRamp base_density_ramp(double w);

// The largest density the subject receives.
inline constexpr double kBaseDensityGain = 0.98;

// The density of the subject from its tone against the subject's own brightness quantiles, local
// contrast and the local box mean, at shadow-lift strength w (0 ... 0.78), smoothed lightly and 0
// outside the subject. Takes `tone` over into the field. Every plane has 409,600 entries.
// Failures: "Insufficient foreground support; refuse hallucinated subject" (fewer than 64 subject
// pixels), the quantiles' and the smoothing's own sentences.
std::expected<SourceField, std::string> build_base_density(kv_cv_gaussian640_fn gaussian, FloatPlane tone,
                                                           std::span<const float> gray,
                                                           std::span<const float> local_mean,
                                                           std::span<const float> local_box,
                                                           std::span<const std::uint8_t> subject, double w);

}  // namespace corv
