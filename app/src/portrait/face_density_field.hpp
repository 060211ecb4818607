#pragma once
// The face path's source field: every pixel's density from the face masks, the six-class planes
// and the strand density of the hair, smoothed once, masked by the person classes and the face's
// keep-empty and keep-full regions, with accessory components on their own range when the
// interpretation is mask-only, and nothing outside the foreground.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "portrait/base_density.hpp"
#include "portrait/cv_operations.hpp"
#include "portrait/face_feature_masks.hpp"
#include "portrait/portrait_planes.hpp"
#include "portrait/request_kinds.hpp"

namespace corv {

// Set only where the confident byte is set: hair (1), person (1 ... 4), accessory (5), and skin
// (2 or 3), which the lifted density of other pixels lets rise.
struct SemanticClassPlanes {
    BytePlane hair;
    BytePlane person;
    BytePlane accessory;
    BytePlane skin;
};

// From 819,200 bytes of labels 0 ... 5 followed by confident bytes 0 or 1; otherwise "Expected
// pinned six-class role evidence".
std::expected<SemanticClassPlanes, std::string> semantic_class_planes(std::span<const std::uint8_t> semantic);

// (featLo, featHi): the 0.08- and 0.90-quantiles of tone under the features, or with fewer than 16
// feature pixels the 0.08- and 0.92-quantiles of the foreground's tone.
std::expected<std::pair<double, double>, std::string> feature_tone_range(std::span<const float> tone,
                                                                        std::span<const std::uint8_t> features,
                                                                        std::span<const std::uint8_t> foreground);

struct FaceDensityInput {
    std::span<const std::uint8_t> frame;  // 640 x 640 RGB
    const FaceFeatureMasks& masks;        // face = features, light = keep empty, dark = keep full
    const SemanticClassPlanes& classes;
    std::span<const std::uint8_t> foreground;
    std::span<const float> luma;    // the filtered gray as floats
    std::span<const float> smooth;  // its sigma-6 smoothing
    std::span<const float> local;   // its radius-26 box mean
    FloatPlane tone;                // luma / 255, taken over into the field
    PortraitInterpretation interpretation;
    double lift = 0;  // the Shadow Lift strength, 0 ... 0.78
};

// Every plane has 409,600 entries. Failures: the quantiles', the strand density's and the
// smoothing's own sentences.
std::expected<SourceField, std::string> build_face_density_field(const CvProviderEntries& cv, FaceDensityInput in);

}  // namespace corv
