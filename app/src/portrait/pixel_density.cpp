/*
 * Turns one pixel's luma, tone, detail and colour into a stone density, with separate formulas for
 * face features, other pixels and accessories. Each formula takes the strength from
 * shadow_lift_strength; at exactly 0 a shorter unlifted form runs, above it dark tones are raised.
 * The face formulas share the tone range of face_density_range and the ramps of face_pixel_ramps,
 * which must be built for the same lift that is passed beside them. Their inputs and floors are
 * also available apart from the soft threshold, so that a caller can threshold many pixels
 * together.
 */
#include "portrait/pixel_density.hpp"

#include <algorithm>
#include <cmath>

#include "portrait/brightness_quantiles.hpp"

namespace corv {
namespace {

// The per-pixel helpers are inlined into the formulas that use them, once per pixel of the frame.
[[gnu::always_inline]] inline double detail_of(const DensitySample& px) { return (px.luma - px.smooth) / 255.0; }

[[gnu::always_inline]] inline double value_of(const DensitySample& px) { return std::max({px.r, px.g, px.b}) / 255.0; }

// Brightness against the local box mean, the mean floored so that flat dark areas stay dark.
[[gnu::always_inline]] inline double local_contrast(const DensitySample& px, double lift) {
    // A ratio to the surroundings of 0.55 or less gives 0, and 1.4 or more gives 1. A flat area of
    // luma 100 gives about 0.53, while a flat one of luma 6 is divided by 24 instead of 6 and
    // gives 0.
    if (lift == 0) return clamp_unit((px.luma / std::max(px.local, 24.0) - 0.55) / 0.85);
    return clamp_unit((px.luma / std::max(px.local, 24 - 13 * lift) - (0.55 - 0.14 * lift)) / (0.85 - 0.1 * lift));
}

}  // namespace

// Percentages above 100 count as 100. The exponent bends the curve slightly upwards: 50 gives
// about 0.42, not 0.39.
double shadow_lift_strength(std::uint8_t shadow_lift) {
    if (shadow_lift == 0) return 0;
    return 0.78 * std::pow(std::min<double>(shadow_lift, 100) / 100.0, 0.9);
}

// The width is at least 0.1, so dividing by it stays finite when the features have nearly one
// tone: 0.45 to 0.5 gives width 0.1 and highlight level 0.68.
FaceDensityRange face_density_range(double feat_lo, double feat_hi) {
    return {feat_lo, std::max(feat_hi - feat_lo, 0.1), feat_hi > 0.68 ? feat_hi : 0.68};
}

AccessoryRange accessory_range(double lo, double hi) { return {lo, std::max(hi - lo, 0.1), hi >= 0.3}; }

// At lift 0 each ramp's mid and steepness are the unlifted formulas' constants exactly
// (0.33 - 0.08 * 0 is 0.33).
FacePixelRamps face_pixel_ramps(double lift) {
    // Lift lowers each midpoint and slope, and exponents below 1 raise terms between 0 and 1: at
    // lift 0.78 the feature exponent is about 0.64, which takes 0.25 to about 0.41.
    return {logistic_ramp(0.33 - 0.08 * lift, 5.8 - lift),
            logistic_ramp(0.34 - 0.065 * lift, 5.5 - 0.65 * lift),
            logistic_ramp(0.34 - 0.08 * lift, 5.4 - 0.8 * lift),
            PowerMemo(1 - 0.46 * lift),
            PowerMemo(1 - 0.3 * lift),
            PowerMemo(1 - 0.42 * lift)};
}

double feature_pixel_density(const DensitySample& px, double boost, const FaceDensityRange& range, double lift) {
    FacePixelRamps ramps = face_pixel_ramps(lift);
    return feature_pixel_density(px, boost, range, lift, ramps);
}

double other_pixel_density(const DensitySample& px, bool skin, const FaceDensityRange& range, double lift) {
    FacePixelRamps ramps = face_pixel_ramps(lift);
    return other_pixel_density(px, skin, range, lift, ramps);
}

double feature_pixel_input(const DensitySample& px, double boost, const FaceDensityRange& range, double lift,
                           FacePixelRamps& ramps) {
    const double d = detail_of(px);
    const double a = clamp_unit((px.tone - range.feat_lo) / range.range);
    if (lift == 0) return clamp_unit(boost + 0.6 * d + 0.32 * local_contrast(px, 0) + 0.68 * a);
    const double lifted = ramps.feature_power(a);
    // Fades the raised tone in between 0.02 and 0.075, so the deepest blacks keep their plain
    // term. The contrast and tone weights below still sum to 1 at every lift.
    const double r = clamp_unit((px.tone - 0.02) / 0.055);
    return clamp_unit(boost + (0.6 + 0.1 * lift) * d + (0.32 + 0.16 * lift) * local_contrast(px, lift) +
                      (0.68 - 0.16 * lift) * (a + (lifted - a) * r));
}

double feature_floor(double lift) { return lift == 0 ? 0.07 : 0.07 - 0.02 * lift; }

double feature_pixel_density(const DensitySample& px, double boost, const FaceDensityRange& range, double lift,
                             FacePixelRamps& ramps) {
    return soft_threshold(feature_pixel_input(px, boost, range, lift, ramps), ramps.feature, feature_floor(lift), 1);
}

OtherPixelTerms other_pixel_terms(const DensitySample& px, bool skin, const FaceDensityRange& range, double lift,
                                  FacePixelRamps& ramps) {
    const double d = detail_of(px);
    const double v = value_of(px);
    const double t = px.tone;
    OtherPixelTerms terms;
    if (lift == 0) {
        // A flat, dark pixel leaves with neither term set, which other_pixel_value turns into 0.
        // Both tests must hold: a dark pixel with enough detail still gets its plain term.
        if (d < 0.035 && v < 0.21) return terms;
        const double x = clamp_unit((0.4 * v + 0.6 * t - 0.18) / std::max(range.hi_c - 0.18, 0.22));
        terms.plain = true;
        terms.q = clamp_unit(1.15 * d + 0.76 * x);
        return terms;
    }
    const double n = local_contrast(px, lift);
    // At lift 0.78 the limits shrink to about 0.026 for detail and 0.148 for value. There is no
    // early return here, because the skin term below can still give the pixel density.
    if (!(d < 0.035 - 0.012 * lift && v < std::max(0.21 - 0.08 * lift, 0.135))) {
        const double g0 = clamp_unit((v - 0.1) / 0.12);
        const double b = 0.18 - 0.07 * lift;
        const double g1 = clamp_unit((0.42 * v + 0.58 * t - b) / std::max(range.hi_c - b, 0.2));
        terms.plain = true;
        terms.q = clamp_unit((1.15 + 0.22 * lift) * d + 0.13 * lift * g0 * n + (0.76 - 0.09 * lift) * ramps.other_power(g1));
    }
    if (skin) {
        const double k0 = std::max((t - (1 - 0.3 * lift) * range.feat_lo) / range.range, 0.0);
        const double k1 = std::max((t - 0.025) / 0.06, 0.0);
        // Runs from 0 at tone 0.025 to 1 at 0.085 and serves twice: it fades in the power below,
        // and as terms.w it scales the skin response, so near-black skin gains nothing.
        const double w = std::min(k1, 1.0);
        const double c = std::min(k0, 1.0);
        terms.skin = true;
        terms.m = clamp_unit(0.7 * d + 0.42 * n + 0.58 * (c + (ramps.skin_power(c) - c) * w));
        terms.w = w;
    }
    return terms;
}

double other_floor(double lift) { return lift == 0 ? 0.08 : 0.08 - 0.018 * lift; }
double skin_floor(double lift) { return 0.08 - 0.02 * lift; }

// With plain 0.2, skin 0.5, w 1 and lift 0.4, half of the 0.3 gap is added, giving 0.35. From lift
// 0.8 on the whole gap is added.
double other_pixel_value(const OtherPixelTerms& terms, double plain, double skin, double lift) {
    double s = terms.plain ? plain : 0;
    // Lifted skin may rise towards its own response, never fall below the plain one.
    if (terms.skin) s = s + std::max(skin * terms.w - s, 0.0) * std::min(1.25 * lift, 1.0);
    return s;
}

double other_pixel_density(const DensitySample& px, bool skin, const FaceDensityRange& range, double lift,
                           FacePixelRamps& ramps) {
    const OtherPixelTerms terms = other_pixel_terms(px, skin, range, lift, ramps);
    const double plain = terms.plain ? soft_threshold(terms.q, ramps.other, other_floor(lift), 0.94) : 0;
    const double lifted_skin = terms.skin ? soft_threshold(terms.m, ramps.skin, skin_floor(lift), 0.94) : 0;
    return other_pixel_value(terms, plain, lifted_skin, lift);
}

double accessory_pixel_density(const DensitySample& px, const AccessoryRange& range, double lift) {
    const double d = detail_of(px);
    const double t = px.tone;
    if (lift == 0) {
        const double a = 0.7 * clamp_unit((t - range.lo) / range.range);
        double floor = 0.11;
        // Only a component whose high tone is under 0.3 drops its flat dark pixels and takes the
        // higher floor.
        if (!range.bright) {
            if (t < 0.14 && d < 0.032) return 0;
            floor = 0.18;
        }
        return soft_threshold(clamp_unit(a + 1.35 * d), 0.4, 6.2, floor, 0.94);
    }
    if (!range.bright && t < std::max(0.14 - 0.055 * lift, 0.07) && d < 0.032 - 0.012 * lift) return 0;
    const double a = clamp_unit((t - range.lo) / range.range);
    const double u = clamp_unit((px.luma / std::max(px.local, 24 - 12 * lift) - (0.55 - 0.12 * lift)) /
                                (0.85 - 0.08 * lift));
    const double v = clamp_unit((t - 0.03) / 0.06);
    // Tone weighs 0.68 here but 0.7 in the unlifted branch, so that branch is not this formula at
    // lift 0, and merging the two would change densities.
    const double x = clamp_unit((1.35 + 0.2 * lift) * d + 0.16 * lift * v * u +
                                0.68 * (a + (std::pow(a, 1 - 0.3 * lift) - a) * v));
    const double floor = (range.bright ? 0.11 : 0.18) - 0.05 * lift;
    return soft_threshold(x, 0.4 - 0.08 * lift, 6.2 - 0.8 * lift, floor, 0.94);
}

}  // namespace corv
