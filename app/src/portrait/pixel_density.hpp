#pragma once
// The stone density of one portrait pixel in the face path: face-feature pixels from their
// brightness against the features' tone range, hair from the strand density, other pixels from
// brightness, detail and skin, and the pixels of accessory components against their own range.
// Computed in double from the single-precision planes; the caller stores the result as a float.

#include <cstdint>

#include "portrait/brightness_quantiles.hpp"

namespace corv {

// The Shadow Lift percentage (0 ... 100) as the strength the formulas take: exactly 0 for 0,
// 0.78 for 100.
double shadow_lift_strength(std::uint8_t shadow_lift);

// Integer Rec. 601 luma in 15-bit fixed point.
inline std::uint8_t portrait_gray(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((r * 9798u + g * 19235u + b * 3735u + 16384u) >> 15);
}

// One pixel's values: luma L, its sigma-6 smoothing S, its radius-26 box mean W, tone T, and the
// frame's bytes.
struct DensitySample {
    double luma = 0;
    double smooth = 0;
    double local = 0;
    double tone = 0;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

// What the whole face path fixes once: the features' tone range and the highlight level.
struct FaceDensityRange {
    double feat_lo = 0;
    double range = 0.1;  // max(featHi - featLo, 0.1)
    double hi_c = 0.68;  // featHi above 0.68, else 0.68
};
FaceDensityRange face_density_range(double feat_lo, double feat_hi);

// The logistic ramps of the feature, other and skin formulas at one lift: the same for every pixel
// of a generation, so taken once; with the powers the lifted formulas raise their tone terms to.
struct FacePixelRamps {
    LogisticRamp feature;
    LogisticRamp other;
    LogisticRamp skin;
    PowerMemo feature_power;  // a^(1 - 0.46 lift)
    PowerMemo other_power;    // g1^(1 - 0.3 lift)
    PowerMemo skin_power;     // c^(1 - 0.42 lift)
};
FacePixelRamps face_pixel_ramps(double lift);

// A face-feature pixel; `boost` is the features' floor plane at the pixel.
double feature_pixel_density(const DensitySample& px, double boost, const FaceDensityRange& range, double lift);
// A pixel that is neither feature nor hair; `skin` when it is confidently body or face skin.
double other_pixel_density(const DensitySample& px, bool skin, const FaceDensityRange& range, double lift);
// The same with the ramps of face_pixel_ramps(lift), for the pixels of a whole plane.
double feature_pixel_density(const DensitySample& px, double boost, const FaceDensityRange& range, double lift,
                             FacePixelRamps& ramps);
double other_pixel_density(const DensitySample& px, bool skin, const FaceDensityRange& range, double lift,
                           FacePixelRamps& ramps);

// The same formulas up to their soft thresholds, for thresholding a row's pixels together: a feature
// pixel's density is soft_threshold(feature_pixel_input(...), ramps.feature, feature_floor(lift), 1).
double feature_pixel_input(const DensitySample& px, double boost, const FaceDensityRange& range, double lift,
                           FacePixelRamps& ramps);
double feature_floor(double lift);
// An other pixel's thresholded terms: the plain one (its density is 0 without it) with ramps.other
// and other_floor(lift), and lifted skin's with ramps.skin and skin_floor(lift), weighed by w; both
// with gain 0.94. other_pixel_value joins the thresholded values into the pixel's density.
struct OtherPixelTerms {
    bool plain = false;
    double q = 0;
    bool skin = false;
    double m = 0;
    double w = 0;
};
OtherPixelTerms other_pixel_terms(const DensitySample& px, bool skin, const FaceDensityRange& range, double lift,
                                  FacePixelRamps& ramps);
double other_floor(double lift);
double skin_floor(double lift);
double other_pixel_value(const OtherPixelTerms& terms, double plain, double skin, double lift);

// The range of one accessory component: its 0.15- and 0.94-quantiles of tone.
struct AccessoryRange {
    double lo = 0;
    double range = 0.1;   // max(hi - lo, 0.1)
    bool bright = false;  // hi at least 0.3
};
AccessoryRange accessory_range(double lo, double hi);
double accessory_pixel_density(const DensitySample& px, const AccessoryRange& range, double lift);

}  // namespace corv
