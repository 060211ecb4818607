/*
 * Renders hair as a density plane that follows the direction of its strands. Tone quantiles over
 * the hair set the portrait's constants, and the gradients of the gray plane give a hair pixel its
 * direction and coherence. Strand, texture, tone and edge terms are summed into a raw plane, which
 * may be blended with a blurred copy of itself. That plane is then stretched between two of its
 * own quantiles and passed through a soft threshold. A failing step ends the build with its own
 * message.
 */
#include "portrait/strand_density.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include "portrait/brightness_quantiles.hpp"
#include "portrait/cv_operations.hpp"

namespace corv {
namespace {

// Counted before the quantiles are taken, so they are not asked of an empty or tiny sample.
constexpr std::size_t kMinHairPixels = 32;

// `gray` at a position clamped into the frame, interpolated between the floor pixel and the next
// one in each axis (the next one held at the last row or column).
[[gnu::always_inline]] inline double sample_bilinear(std::span<const float> gray, double x, double y) {
    // Samples reach up to 5 px from their pixel and can leave the frame; clamping repeats the
    // border there. At x = 10.25 column 10 weighs 0.75 and column 11 weighs 0.25.
    x = std::clamp(x, 0.0, static_cast<double>(kPortraitLast));
    y = std::clamp(y, 0.0, static_cast<double>(kPortraitLast));
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const int x1 = std::min(x0 + 1, kPortraitLast);
    const int y1 = std::min(y0 + 1, kPortraitLast);
    const double fx = x - x0;
    const double fy = y - y0;
    const double top = gray[pixel_index(x0, y0)] * (1 - fx) + gray[pixel_index(x1, y0)] * fx;
    const double bottom = gray[pixel_index(x0, y1)] * (1 - fx) + gray[pixel_index(x1, y1)] * fx;
    return top * (1 - fy) + bottom * fy;
}

}  // namespace

// Dark hair takes the lift in full, other hair 0.35 of it. With strength 0.5, a q92 of 0.2 gives
// lift 0.5, edge weight 0.21 + 0.04 = 0.25, blend 0.275 and gain 0.875; a q92 of 0.5 gives lift
// 0.175 and no blend.
StrandConstants strand_constants(double q92, double strength) {
    StrandConstants c;
    c.dark = q92 < 0.3;
    const bool lifted = strength > 0;
    c.lift = !lifted ? 0.0 : (c.dark ? strength : 0.35 * strength);
    c.strength = lifted ? strength : 0.0;
    const double w = c.lift;
    c.edge_weight = (c.dark ? 0.21 : 0.08) + (w > 0 ? (c.dark ? 0.08 : 0.03) * w : 0.0);
    c.blend = c.dark && w > 0 ? std::min(0.48, 0.55 * w) : 0.0;
    c.lower_fraction = 0.22 - 0.04 * w;
    c.upper_fraction = 0.94;
    c.gain = c.dark ? 0.84 + 0.07 * c.strength : 0.92;
    c.floor = c.dark ? 0.17 - 0.025 * c.strength : 0.14 - 0.025 * w;
    c.mid = 0.4 - 0.07 * w;
    c.steepness = 5.8 - 0.6 * w;
    return c;
}

StructureTensor hair_structure_tensor(std::span<const float> gray, std::span<const std::uint8_t> hair) {
    FloatPlane xx = zeroed_float_plane();
    FloatPlane xy = zeroed_float_plane();
    FloatPlane yy = zeroed_float_plane();
    const auto g = [&](int x, int y) { return static_cast<double>(gray[pixel_index(x, y)]); };
    for (int y = 1; y < kPortraitLast; ++y) {
        for (int x = 1; x < kPortraitLast; ++x) {
            const std::size_t i = pixel_index(x, y);
            if (hair[i] == 0) continue;
            const double gx = (2 * g(x + 1, y) + g(x + 1, y - 1) + g(x + 1, y + 1)) -
                              (2 * g(x - 1, y) + g(x - 1, y - 1) + g(x - 1, y + 1));
            const double gy = (2 * g(x, y + 1) + g(x - 1, y + 1) + g(x + 1, y + 1)) -
                              (2 * g(x, y - 1) + g(x - 1, y - 1) + g(x + 1, y - 1));
            // Products are smoothed, not the gradients: the two sides of a strand have opposite
            // gradients, which would cancel, while their products keep the same sign.
            xx[i] = static_cast<float>(gx * gx);
            xy[i] = static_cast<float>(gx * gy);
            yy[i] = static_cast<float>(gy * gy);
        }
    }
    // The tensor is read at hair pixels only: rows below the last hair row are not smoothed.
    int last = kPortraitLast;
    while (last >= 0 && std::all_of(hair.begin() + static_cast<std::ptrdiff_t>(pixel_index(0, last)),
                                    hair.begin() + static_cast<std::ptrdiff_t>(pixel_index(0, last)) + kPortraitSide,
                                    [](std::uint8_t b) { return b == 0; })) {
        --last;
    }
    // Without hair last is -1, which names no row to blur up to, and the planes are still zero.
    if (last < 0) return {std::move(xx), std::move(xy), std::move(yy)};
    return {box_blur3_640_rows(xx, 4, last), box_blur3_640_rows(xy, 4, last), box_blur3_640_rows(yy, 4, last)};
}

StrandOrientation strand_orientation(double jxx, double jxy, double jyy) {
    // The root is the difference of the tensor's eigenvalues and jxx + jyy their sum, so the ratio
    // nears 1 for one clear direction; the small constant avoids 0 / 0 on flat areas. With jxx =
    // 100 and the rest 0 the gradient angle is 0, and the quarter turn gives a strand running down
    // the frame.
    const double spread = std::sqrt((jxx - jyy) * (jxx - jyy) + 4 * jxy * jxy);
    return {clamp_unit(spread / (jxx + jyy + 0.0001)), 0.5 * std::atan2(2 * jxy, jxx - jyy) + std::numbers::pi / 2};
}

std::expected<FloatPlane, std::string> build_strand_density(kv_cv_gaussian640_fn gaussian,
                                                            kv_cv_distance640_fn distance,
                                                            std::span<const float> gray, std::span<const float> tone,
                                                            std::span<const float> local_mean,
                                                            std::span<const float> local_box,
                                                            std::span<const std::uint8_t> hair, double strength) {
    if (auto full = check_smoothed_planes(gray, tone, local_mean, local_box, hair); !full) {
        return std::unexpected(std::move(full.error()));
    }
    const std::vector<float> tones = gather_masked_values(tone, hair);
    if (tones.size() < kMinHairPixels) return zeroed_float_plane();
    const auto low = quantile_pair(tones, 0.15, 0.92);
    if (!low) return std::unexpected(low.error());
    const auto high = quantile_pair(tones, 0.5, 0.96);
    if (!high) return std::unexpected(high.error());
    const auto [q15, q92] = *low;
    const auto [q50, q96] = *high;

    const StructureTensor tensor = hair_structure_tensor(gray, hair);
    auto edge = distance_field640(distance, hair);
    if (!edge) return std::unexpected(edge.error());
    auto fine = gaussian_blur640(gaussian, gray, 2.2);
    if (!fine) return std::unexpected(fine.error());
    auto coarse = gaussian_blur640(gaussian, gray, 6.5);
    if (!coarse) return std::unexpected(coarse.error());

    const StrandConstants k = strand_constants(q92, strength);
    const double w = k.lift;
    const double S = k.strength;
    // The least widths, 0.07 here and 0.06 for span, keep hair of one even tone from dividing by
    // almost nothing.
    const double spread = std::max(q92 - q15, 0.07);
    const double base = 0.75 * q50;
    const double span = std::max(q96 - base, 0.06);
    const double box_floor = 24 - 11 * w;
    const double box_offset = 0.55 - 0.11 * w;
    const double box_span = 0.85 - 0.08 * w;

    PowerMemo lifted_power(1 - 0.24 * w);
    FloatPlane raw = zeroed_float_plane();
    for (int y = 0; y < kPortraitSide; ++y) {
        for (int x = 0; x < kPortraitSide; ++x) {
            const std::size_t i = pixel_index(x, y);
            if (hair[i] == 0) continue;
            const double T = tone[i];
            const double G = gray[i];
            const StrandOrientation o = strand_orientation(tensor.xx[i], tensor.xy[i], tensor.yy[i]);
            const double c = o.coherence;
            const double u = std::cos(o.angle);
            const double v = std::sin(o.angle);
            // Inlined: eight samples a hair pixel, whose calls would reload the pixel's terms.
            const auto along_at = [&](double d) __attribute__((always_inline)) { return sample_bilinear(gray, x + d * u, y + d * v); };
            const auto across_at = [&](double d) __attribute__((always_inline)) { return sample_bilinear(gray, x + d * v, y - d * u); };
            const double along = (G + along_at(-4) + along_at(-2) + along_at(2) + along_at(4)) * 0.2;
            const double across = (across_at(5) + across_at(3) + across_at(-3) + across_at(-5)) * 0.25;
            // Positive on a strand brighter than its sides: 150 along against 120 across at
            // coherence 0.8 gives 30 / 255 x 0.8 x 1.45 = 0.136. As coherence falls, the band term
            // takes over, since it needs no direction.
            const double ridge = (along - across) / 255.0 * c * 1.45;
            const double band = (1 - c) * (static_cast<double>((*fine)[i]) - (*coarse)[i]) / 255.0 * 1.8;
            const double detail = (G - local_mean[i]) / 255.0 * 0.45 + ridge + band;
            const double e = (*edge)[i];
            double J = 0;
            if (e >= 3 && e <= 26) {
                const double fade = 1 - (e - 3) / 23.0;
                // Fades with the square of the depth: full at 3 px, a quarter at 14.5 and 0 at 26.
                // Pixels less than 3 px deep get no edge term.
                J = k.edge_weight * fade * fade;
            }
            const double p = clamp_unit((T - q15) / spread);
            if (w != 0) {
                // 0 up to a tone of 0.025 and 1 from 0.08, so the lift fades out in the deepest
                // tones; at 0.0525 half of it applies.
                const double r = clamp_unit((T - 0.025) / 0.055);
                const double lifted = p + r * (lifted_power(p) - p);
                // Brightness against its surroundings, with a floor so that a very dark box cannot
                // inflate the ratio. At w = 0.5 the floor is 18.5: a gray of 5 in a box of 5
                // counts as 0.27, below the offset of 0.495, and b is 0.
                const double b = clamp_unit((G / std::max(static_cast<double>(local_box[i]), box_floor) - box_offset) / box_span);
                if (k.dark) {
                    J += detail * (2.4 + 0.35 * S) + 0.22 * clamp_unit((T - base) / span) + 0.45 * lifted + r * 0.14 * S * b;
                } else {
                    J += detail * (1.8 + 0.25 * w) + 0.59 * lifted + r * 0.07 * w * b;
                }
            } else if (k.dark) {
                J += 0.24 * clamp_unit((T - base) / span) + 0.48 * p + 2.4 * detail;
            } else {
                J += 1.8 * detail + 0.62 * p;
            }
            raw[i] = static_cast<float>(clamp_unit(J));
        }
    }

    if (k.blend > 0) {
        auto smooth = gaussian_blur640(gaussian, raw, 1.15);
        if (!smooth) return std::unexpected(smooth.error());
        for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
            if (hair[i] == 0) continue;
            // The blurred copy is a plane of its own, so overwriting raw here does not feed back
            // into later pixels.
            raw[i] = static_cast<float>(static_cast<double>((*smooth)[i]) * k.blend + static_cast<double>(raw[i]) * (1 - k.blend));
        }
    }

    const auto bounds = quantile_pair(gather_masked_values(raw, hair), k.lower_fraction, k.upper_fraction);
    if (!bounds) return std::unexpected(bounds.error());
    const auto [lo, hi] = *bounds;
    // The least range of 0.12 keeps nearly flat hair from being stretched to full contrast. With
    // lo 0.2 and hi 0.7 a raw 0.45 becomes 0.5, and values beyond either quantile are clamped.
    const double range = std::max(hi - lo, 0.12);
    FloatPlane out = zeroed_float_plane();
    const LogisticRamp ramp = logistic_ramp(k.mid, k.steepness);
    // A row's hair pixels are thresholded together.
    std::array<double, kPortraitSide> levels;
    // The column each packed level came from. Only the first n entries of both arrays belong to
    // the current row, so nothing past n may be read.
    std::array<std::uint16_t, kPortraitSide> at;
    for (std::size_t row = 0; row < kPortraitPlaneSize; row += kPortraitSide) {
        std::size_t n = 0;
        for (std::size_t x = 0; x < kPortraitSide; ++x) {
            if (hair[row + x] == 0) continue;
            levels[n] = clamp_unit((static_cast<double>(raw[row + x]) - lo) / range);
            at[n++] = static_cast<std::uint16_t>(x);
        }
        soft_thresholds(std::span(levels.data(), n), ramp, k.floor, k.gain);
        for (std::size_t j = 0; j < n; ++j) out[row + at[j]] = static_cast<float>(levels[j]);
    }
    return out;
}

}  // namespace corv
