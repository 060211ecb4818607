// The provider's blur and resampling kernels.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "portrait/cv_provider/cv_provider_kernels.hpp"
#include "portrait/cv_provider/kv_cv_provider_abi.h"

namespace corv::cv_provider {
namespace {

// Mirrored index without repeating the edge pixel (... 2 1 0 1 2 ...); |overshoot| < kSide.
int mirror_index(int i) {
    if (i < 0) return -i;
    if (i >= kSide) return 2 * (kSide - 1) - i;
    return i;
}

struct ResampleTap {
    int lo = 0;
    int hi = 0;
    double frac = 0;
};

// Bilinear source taps of destination index `dst` on a source of `source_side` samples, pixel
// centres aligned, clamped to the edge.
ResampleTap bilinear_tap(int dst, int source_side) {
    double s = (static_cast<double>(dst) + 0.5) * static_cast<double>(source_side) / static_cast<double>(kSide) - 0.5;
    if (s < 0) s = 0;
    const double last = static_cast<double>(source_side - 1);
    if (s > last) s = last;
    ResampleTap tap;
    tap.lo = static_cast<int>(std::floor(s));
    tap.hi = tap.lo + 1 < source_side ? tap.lo + 1 : source_side - 1;
    tap.frac = s - static_cast<double>(tap.lo);
    return tap;
}

float clamp_unit(double v) {
    if (v < 0) return 0.0f;
    if (v > 1) return 1.0f;
    return static_cast<float>(v);
}

double bilinear_at(const float* plane, int side, const ResampleTap& ty, const ResampleTap& tx) {
    const double a = plane[ty.lo * side + tx.lo];
    const double b = plane[ty.lo * side + tx.hi];
    const double c = plane[ty.hi * side + tx.lo];
    const double d = plane[ty.hi * side + tx.hi];
    const double top = (1.0 - tx.frac) * a + tx.frac * b;
    const double bottom = (1.0 - tx.frac) * c + tx.frac * d;
    return (1.0 - ty.frac) * top + ty.frac * bottom;
}

// out[i] += w * in[i], two elements at a time where the processor has SSE2; each element is the
// same product and sum either way.
void add_scaled(double* __restrict out, const double* __restrict in, double w, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128d weight = _mm_set1_pd(w);
    for (; i + 2 <= count; i += 2) {
        _mm_storeu_pd(out + i, _mm_add_pd(_mm_loadu_pd(out + i), _mm_mul_pd(weight, _mm_loadu_pd(in + i))));
    }
#endif
    for (; i < count; ++i) out[i] += w * in[i];
}

}  // namespace

std::int32_t gaussian_blur(const float* input, double sigma, float* output) {
    const int radius = static_cast<int>(std::ceil(4.0 * sigma));
    const int taps = 2 * radius + 1;
    // The horizontal pass is kept for the `taps` rows the vertical pass can reach at once, in a ring
    // indexed by row modulo `taps`: every row a vertical sum needs lies within `radius` rows of its
    // own (mirrored ones too), so no row it needs is overwritten while it is summed, and the scratch
    // stays a few hundred kilobytes instead of a whole plane of doubles per call.
    double* weights = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(taps)));
    double* ring = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(taps) * kSide));
    int* ring_rows = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(taps)));
    double* acc = static_cast<double*>(std::malloc(sizeof(double) * kSide));
    double* widened = static_cast<double*>(std::malloc(sizeof(double) * kSide));  // one input row
    if (!weights || !ring || !ring_rows || !acc || !widened) {
        std::free(weights);
        std::free(ring);
        std::free(ring_rows);
        std::free(acc);
        std::free(widened);
        return KV_CV_NO_MEMORY;
    }
    double total = 0;
    for (int k = 0; k < taps; ++k) {
        const double d = static_cast<double>(k - radius);
        weights[k] = std::exp(-(d * d) / (2.0 * sigma * sigma));
        total += weights[k];
    }
    for (int k = 0; k < taps; ++k) weights[k] /= total;
    for (int k = 0; k < taps; ++k) ring_rows[k] = -1;

    const auto horizontal_row = [&](int y) -> const double* {
        double* out = ring + static_cast<std::ptrdiff_t>(y % taps) * kSide;
        if (ring_rows[y % taps] == y) return out;
        const float* in = input + static_cast<std::ptrdiff_t>(y) * kSide;
        // Pixels whose reach stays inside the row take their sums tap by tap across the row, so
        // that neighbouring pixels are summed side by side; each pixel's sum still adds its taps in
        // kernel order, as the pixel-by-pixel loop at the edges does.
        const int inner_begin = radius < kSide ? radius : kSide;
        const int inner_end = kSide - radius > inner_begin ? kSide - radius : inner_begin;
        for (int x = 0; x < kSide; ++x) {
            if (x == inner_begin) x = inner_end;
            if (x >= kSide) break;
            double sum = 0;
            for (int k = 0; k < taps; ++k) sum += weights[k] * static_cast<double>(in[mirror_index(x + k - radius)]);
            out[x] = sum;
        }
        double* inner = out + inner_begin;
        const int inner_count = inner_end - inner_begin;
        for (int x = 0; x < kSide; ++x) widened[x] = static_cast<double>(in[x]);
        for (int i = 0; i < inner_count; ++i) inner[i] = 0;
        // The first inner pixel's tap k is pixel k of the row.
        for (int k = 0; k < taps; ++k) add_scaled(inner, widened + k, weights[k], inner_count);
        ring_rows[y % taps] = y;
        return out;
    };
    // The vertical pass accumulates whole rows in kernel order: each pixel's sum runs in the same
    // order as a per-pixel loop would.
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) acc[x] = 0;
        for (int k = 0; k < taps; ++k) {
            const double w = weights[k];
            const double* row = horizontal_row(mirror_index(y + k - radius));
            for (int x = 0; x < kSide; ++x) acc[x] += w * row[x];
        }
        float* out = output + static_cast<std::ptrdiff_t>(y) * kSide;
        for (int x = 0; x < kSide; ++x) out[x] = static_cast<float>(acc[x]);
    }
    std::free(weights);
    std::free(ring);
    std::free(ring_rows);
    std::free(acc);
    std::free(widened);
    return KV_CV_OK;
}

std::int32_t enlarge_alpha(const float* alpha, float* output) {
    constexpr int source_side = 512;
    ResampleTap taps[kSide];
    for (int i = 0; i < kSide; ++i) taps[i] = bilinear_tap(i, source_side);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            output[y * kSide + x] = clamp_unit(bilinear_at(alpha, source_side, taps[y], taps[x]));
        }
    }
    return KV_CV_OK;
}

std::int32_t enlarge_probabilities(const float* planes, float* output) {
    constexpr int source_side = 256;
    constexpr int classes = 6;
    ResampleTap taps[kSide];
    for (int i = 0; i < kSide; ++i) taps[i] = bilinear_tap(i, source_side);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            float* out = output + (static_cast<std::ptrdiff_t>(y) * kSide + x) * classes;
            for (int c = 0; c < classes; ++c) {
                out[c] = clamp_unit(bilinear_at(planes + c * source_side * source_side, source_side, taps[y], taps[x]));
            }
        }
    }
    return KV_CV_OK;
}

void shrink_rgb(const std::uint8_t* frame, std::uint8_t* output) {
    constexpr int out_side = 256;
    // Output pixel o covers source [2.5 o, 2.5 o + 2.5): three source pixels, weights (1, 1, 0.5)
    // from an even o and (0.5, 1, 1) from an odd one.
    struct Footprint {
        int first = 0;
        double w[3] = {0, 0, 0};
    };
    Footprint prints[out_side];
    for (int o = 0; o < out_side; ++o) {
        const double lo = 2.5 * o;
        const double hi = lo + 2.5;
        Footprint& f = prints[o];
        f.first = static_cast<int>(std::floor(lo));
        for (int j = 0; j < 3; ++j) {
            const double s = static_cast<double>(f.first + j);
            const double a = lo > s ? lo : s;
            const double b = hi < s + 1 ? hi : s + 1;
            f.w[j] = b > a ? b - a : 0.0;
        }
    }
    for (int oy = 0; oy < out_side; ++oy) {
        const Footprint& fy = prints[oy];
        for (int ox = 0; ox < out_side; ++ox) {
            const Footprint& fx = prints[ox];
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int j = 0; j < 3; ++j) {
                    if (fy.w[j] == 0) continue;
                    const int sy = fy.first + j;
                    for (int i = 0; i < 3; ++i) {
                        if (fx.w[i] == 0) continue;
                        const int sx = fx.first + i;
                        sum += fy.w[j] * fx.w[i] * static_cast<double>(frame[(sy * kSide + sx) * 3 + c]);
                    }
                }
                double v = std::floor(sum / 6.25 + 0.5);
                if (v > 255) v = 255;
                output[(oy * out_side + ox) * 3 + c] = static_cast<std::uint8_t>(v);
            }
        }
    }
}

}  // namespace corv::cv_provider
