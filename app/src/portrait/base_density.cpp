/*
 * Rebuilds a nearly empty subject mask from probabilities and turns a subject's tone and gray
 * planes into a stone density plane. The mask from recover_subject_mask has the form
 * build_base_density takes as its subject, where any non-zero byte counts as inside. The density
 * pass takes its scale from the subject's own tone quantiles, scores each subject pixel, puts the
 * scores through the logistic ramp a row at a time, then blurs and masks the result. The strength
 * w shifts both the ramp and the score's weights.
 */
#include "portrait/base_density.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "portrait/brightness_quantiles.hpp"
#include "portrait/cv_operations.hpp"

namespace corv {
namespace {

constexpr std::size_t kMaxMaskForRecovery = 63;
constexpr std::size_t kMinRecoveredComponent = 256;
constexpr std::size_t kMinSubjectPixels = 64;

}  // namespace

BytePlane recover_subject_mask(std::span<const float> probabilities, std::span<const std::uint8_t> mask, bool recover) {
    BytePlane copy = copy_byte_plane(mask);
    if (!recover) return copy;
    const auto set = static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; }));
    if (set > kMaxMaskForRecovery) return copy;
    bool any = false;
    float peak = 0;
    for (const float p : probabilities) {
        if (std::isnan(p)) continue;
        if (!any || p > peak) peak = p;
        any = true;
    }
    if (!any || peak < 0.2f) return copy;
    const auto quantiles = quantile_pair(probabilities, 0.5, 0.98);
    if (!quantiles || quantiles->second < 0.1) return copy;
    // Half the quantile, held in bounds: 0.6 gives 0.3, 0.1 gives 0.05 raised to 0.12, and 1.0
    // gives 0.5 cut to 0.45.
    const double t = std::clamp(0.5 * quantiles->second, 0.12, 0.45);
    BytePlane marks(kPortraitPlaneSize, 0);
    const std::size_t n = std::min(probabilities.size(), kPortraitPlaneSize);
    // A NaN probability compares false and stays unmarked, as do pixels beyond the end of a short
    // input.
    for (std::size_t i = 0; i < n; ++i) marks[i] = static_cast<double>(probabilities[i]) >= t ? 1 : 0;
    // Starts from zero, so the few pixels set in the incoming mask are dropped unless a kept
    // component covers them.
    BytePlane recovered(kPortraitPlaneSize, 0);
    for (const PixelIndices& component : mask_components640(marks)) {
        if (component.size() < kMinRecoveredComponent) continue;
        for (const std::uint32_t i : component) recovered[i] = 1;
    }
    return recovered;
}

DensityRamp base_density_ramp(double w) {
    if (w == 0) return {0.1, 0.36, 6.2};
    // A larger w lowers the floor and midpoint and flattens the slope: 0.78 gives about 0.0805,
    // 0.305 and 5.5.
    return {0.1 - 0.025 * w, 0.36 - 0.07 * w, 6.2 - 0.9 * w};
}

std::expected<SourceField, std::string> build_base_density(kv_cv_gaussian640_fn gaussian, FloatPlane tone,
                                                           std::span<const float> gray,
                                                           std::span<const float> local_mean,
                                                           std::span<const float> local_box,
                                                           std::span<const std::uint8_t> subject, double w) {
    if (auto full = check_smoothed_planes(tone, gray, local_mean, local_box, subject); !full) {
        return std::unexpected(std::move(full.error()));
    }
    const std::vector<float> samples = gather_masked_values(tone, subject);
    if (samples.size() < kMinSubjectPixels) {
        return std::unexpected(std::string("Insufficient foreground support; refuse hallucinated subject"));
    }
    const auto quantiles = quantile_pair(samples, 0.08, 0.94);
    if (!quantiles) return std::unexpected(quantiles.error());
    const auto [lo, hi] = *quantiles;
    auto detail = gaussian_blur640(gaussian, gray, 2.0);
    if (!detail) return std::unexpected(detail.error());

    const DensityRamp ramp = base_density_ramp(w);
    const LogisticRamp logistic = logistic_ramp(ramp.mid, ramp.steepness);
    // The lower bound keeps a flat subject from dividing by zero or stretching noise: with lo 0.40
    // and hi 0.44, a tone of 0.44 scores 0.4, not 1.
    const double range = std::max(hi - lo, 0.1);
    const bool lifted = w != 0;
    const double a = 0.3 + 0.14 * w;
    const double n = 24 - 12 * w;
    const double g = 1 - 0.4 * w;
    const double offset = 0.55 - 0.12 * w;
    const double span = 0.85 - 0.08 * w;

    PowerMemo lifted_power(g);
    FloatPlane density = zeroed_float_plane();
    // A row's subject pixels are thresholded together.
    std::array<double, kPortraitSide> levels;
    std::array<std::uint16_t, kPortraitSide> at;
    for (std::size_t row = 0; row < kPortraitPlaneSize; row += kPortraitSide) {
        std::size_t count = 0;
        for (std::size_t x = 0; x < kPortraitSide; ++x) {
            const std::size_t i = row + x;
            if (subject[i] == 0) continue;
            const double T = tone[i];
            const double G = gray[i];
            const double M = local_mean[i];
            const double B = local_box[i];
            const double contrast = (G - static_cast<double>((*detail)[i])) / 255.0 * 0.6;
            const double v0 = clamp_unit((T - lo) / range);
            // The divisor's floor n stops a dark surround from inflating the ratio. At w = 0, G =
            // 12 over B = 10 becomes 12 / 24 = 0.5, below the offset, so v1 is 0.
            const double v1 = clamp_unit((G / std::max(B, n) - offset) / span);
            double s = contrast + 0.95 * (G - M) / 255.0;
            if (lifted) {
                // Rises from 0 at tone 0.03 to 1 at 0.09, so the deepest blacks get neither the
                // lift nor the v1 share.
                const double shadow = clamp_unit((T - 0.03) / 0.06);
                // The ends of the tone ramp raise to themselves (a zero of either sign to +0);
                // flat regions repeat their tones.
                const double lifted_v0 = v0 == 0 ? 0.0 : (v0 == 1 ? 1.0 : lifted_power(v0));
                s += a * shadow * v1 + (1 - a) * (v0 + shadow * (lifted_v0 - v0));
            } else {
                s += 0.7 * v0 + 0.3 * v1;
            }
            levels[count] = clamp_unit(s);
            // Score and column share one slot; count advances after both are written.
            at[count++] = static_cast<std::uint16_t>(x);
        }
        soft_thresholds(std::span(levels.data(), count), logistic, ramp.floor, kBaseDensityGain);
        for (std::size_t j = 0; j < count; ++j) density[row + at[j]] = static_cast<float>(levels[j]);
    }
    auto smoothed = gaussian_blur640(gaussian, density, 0.8);
    if (!smoothed) return std::unexpected(smoothed.error());
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        // The blur spreads density across the mask's edge, so the outside is cleared again
        // afterwards.
        if (subject[i] == 0) (*smoothed)[i] = 0.0f;
    }

    SourceField field;
    // Moved last, since the quantiles and the pixel loop read tone.
    field.tone = std::move(tone);
    field.density = std::move(*smoothed);
    field.aux_first = zeroed_byte_plane();
    field.aux_second = zeroed_byte_plane();
    field.subject = copy_byte_plane(subject);
    field.light = zeroed_byte_plane();
    field.dark = zeroed_byte_plane();
    return field;
}

}  // namespace corv
