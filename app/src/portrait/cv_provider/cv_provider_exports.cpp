// The seven C entries of the CV provider: argument checks, then the kernels.

#include <cmath>
#include <cstdint>

#include "portrait/cv_provider/cv_provider_kernels.hpp"
#include "portrait/cv_provider/kv_cv_provider_abi.h"

namespace {

using corv::cv_provider::kPixels;

// The widest stroke and the longest path the provider draws; the engine's own limits are far below.
constexpr std::int32_t kProviderMaxStrokeWidth = 2048;
constexpr std::uint64_t kProviderMaxPathPoints = 1000000;

// Each point is two doubles, hence the doubled bound. The caller caps count at
// kProviderMaxPathPoints first, so the product cannot wrap and the scan stays bounded. A single
// NaN or infinity rejects the whole path.
bool provider_points_finite(const double* points, std::uint64_t count) {
    for (std::uint64_t i = 0; i < 2 * count; ++i) {
        if (!std::isfinite(points[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" {

int32_t kv_cv_gaussian640(const float* input, uint64_t input_len, double sigma, float* output, uint64_t output_len) {
    // Lengths count elements, not bytes: 640 * 640 = 409600 floats on each side.
    if (!input || !output || input == output || input_len != kPixels || output_len != kPixels) return KV_CV_BAD_LENGTH;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // upper bound keeps the blur radius at ceil(4 * 32) = 128, below kSide as mirror_index needs
    // for its single reflection; the lower one gives radius 1, three taps.
    if (!(sigma >= 0.1 && sigma <= 32.0)) return KV_CV_BAD_PARAMETER;
    return corv::cv_provider::gaussian_blur(input, sigma, output);
}

int32_t kv_cv_distance640(const uint8_t* mask, uint64_t mask_len, float* output, uint64_t output_len) {
    if (!mask || !output || mask_len != kPixels || output_len != kPixels) return KV_CV_BAD_LENGTH;
    return corv::cv_provider::distance_to_unset(mask, output);
}

int32_t kv_cv_alpha512_to640(const float* alpha, uint64_t alpha_len, float* output, uint64_t output_len) {
    if (!alpha || !output || alpha_len != KV_CV_ALPHA512 || output_len != kPixels) return KV_CV_BAD_LENGTH;
    return corv::cv_provider::enlarge_alpha(alpha, output);
}

int32_t kv_cv_rgb256(const uint8_t* frame, uint64_t frame_len, uint8_t* output, uint64_t output_len) {
    if (!frame || !output || frame_len != KV_CV_RGB640 || output_len != KV_CV_RGB256) return KV_CV_BAD_LENGTH;
    // This kernel works from fixed-size stack tables and returns nothing, so the entry supplies
    // the status itself.
    corv::cv_provider::shrink_rgb(frame, output);
    return KV_CV_OK;
}

int32_t kv_cv_prob640(const float* planes, uint64_t planes_len, float* output, uint64_t output_len) {
    if (!planes || !output || planes_len != KV_CV_PROB256 || output_len != KV_CV_PROB640) return KV_CV_BAD_LENGTH;
    // The layout changes on the way: the input holds six whole planes one after another, the
    // output six values side by side per pixel, so class c of pixel x in a row lands at x * 6 + c.
    return corv::cv_provider::enlarge_probabilities(planes, output);
}

int32_t kv_cv_path640(const double* points, uint64_t point_count, int32_t mode, int32_t width, uint8_t* output,
                      uint64_t output_len) {
    if (!points || !output || point_count == 0 || point_count > kProviderMaxPathPoints || output_len != kPixels) {
        return KV_CV_BAD_LENGTH;
    }
    if (mode != 0 && mode != 1) return KV_CV_BAD_PARAMETER;
    if (!provider_points_finite(points, point_count)) return KV_CV_BAD_PARAMETER;
    if (mode == 0) return corv::cv_provider::fill_polygon(points, point_count, output);
    // Checked after the fill has returned, so width is ignored in mode 0.
    if (width > kProviderMaxStrokeWidth) return KV_CV_BAD_PARAMETER;
    // Zero and negative widths are drawn as 1, not refused. Dividing as double keeps the half:
    // width 5 gives 2.5.
    const double half_width = static_cast<double>(width < 1 ? 1 : width) / 2.0;
    return corv::cv_provider::stroke_polyline(points, point_count, half_width, output);
}

int32_t kv_cv_dilate640(const uint8_t* input, uint64_t input_len, int32_t size, uint8_t* output,
                        uint64_t output_len) {
    if (!input || !output || input == output || input_len != kPixels || output_len != kPixels) return KV_CV_BAD_LENGTH;
    // Both ends are accepted, so the kernel must handle size 0; a negative size is refused, not
    // clamped as a stroke width is.
    if (size < 0 || size > 64) return KV_CV_BAD_PARAMETER;
    return corv::cv_provider::dilate_disc(input, size, output);
}

}  // extern "C"
