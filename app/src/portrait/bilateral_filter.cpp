#include "portrait/bilateral_filter.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include <immintrin.h>

#include "portrait/portrait_planes.hpp"

namespace corv {
namespace {

constexpr int kBilateralRadius = 4;
constexpr int kBilateralTaps = 49;
constexpr int kGrayLevels = 256;

struct BilateralTap {
    int dx = 0;
    int dy = 0;
};

// The window in the order its taps are summed: rows top to bottom, each left to right.
constexpr std::array<BilateralTap, kBilateralTaps> bilateral_window() {
    std::array<BilateralTap, kBilateralTaps> taps{};
    int n = 0;
    for (int dy = -kBilateralRadius; dy <= kBilateralRadius; ++dy) {
        for (int dx = -kBilateralRadius; dx <= kBilateralRadius; ++dx) {
            if (dx * dx + dy * dy <= kBilateralRadius * kBilateralRadius) taps[n++] = {dx, dy};
        }
    }
    return taps;
}

constexpr std::array<BilateralTap, kBilateralTaps> kBilateralWindow = bilateral_window();

int mirror_640(int i) {
    if (i < 0) return -i;
    if (i >= kPortraitSide) return 2 * (kPortraitSide - 1) - i;
    return i;
}

// One tap of one pixel: its weight and weighted value added to the pixel's sums. The difference goes
// through std::abs, which compiles without a branch: on noisy photos a branch here mispredicts half
// the time and costs more than the rest of the filter.
inline void bilateral_tap(double& sum_w, double& sum_wb, const double* tap_weights, int a, int b, const double* level) {
    const double w = tap_weights[std::abs(a - b)];
    sum_w += w;
    sum_wb += w * level[b];
}

constexpr int kInteriorLo = kBilateralRadius;
constexpr int kInteriorHi = kPortraitSide - kBilateralRadius;  // interior columns and rows: lo ... hi - 1

std::uint8_t finish_pixel(double sum_wb, double sum_w) {
    const double v = std::floor(sum_wb / sum_w + 0.5);
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// The interior pixels of row y eight at a time where the processor has AVX2. Each lane adds its
// pixel's taps in window order; its weight is the table's product spatial(tap) * range(|a - b|),
// formed from the small range table (which stays in the first-level cache) instead of read from the
// whole table, and multiplied by the same value, so every lane's sums are the scalar loop's.
__attribute__((target("avx2"))) void bilateral_interior_row_avx2(const std::uint8_t* source, std::uint8_t* destination,
                                                                 const double* range, const double* spatial,
                                                                 const std::ptrdiff_t* offset, int y) {
    constexpr int lanes = 8;
    static_assert((kInteriorHi - kInteriorLo) % lanes == 0);
    // Gathers of every lane, into zeros (the plain gather leaves its unused source undefined).
    const __m256d zero = _mm256_setzero_pd();
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (int x = kInteriorLo; x < kInteriorHi; x += lanes) {
        const std::uint8_t* centre = source + static_cast<std::ptrdiff_t>(y) * kPortraitSide + x;
        const __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(centre)));
        __m256d w_lo = _mm256_setzero_pd(), w_hi = _mm256_setzero_pd();
        __m256d wb_lo = _mm256_setzero_pd(), wb_hi = _mm256_setzero_pd();
        for (int t = 0; t < kBilateralTaps; ++t) {
            const __m256d sw = _mm256_set1_pd(spatial[t]);
            const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(centre + offset[t])));
            const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(a, b));
            const __m256d g_lo = _mm256_mul_pd(sw, _mm256_mask_i32gather_pd(zero, range, _mm256_castsi256_si128(d), all, 8));
            const __m256d g_hi = _mm256_mul_pd(sw, _mm256_mask_i32gather_pd(zero, range, _mm256_extracti128_si256(d, 1), all, 8));
            w_lo = _mm256_add_pd(w_lo, g_lo);
            w_hi = _mm256_add_pd(w_hi, g_hi);
            wb_lo = _mm256_add_pd(wb_lo, _mm256_mul_pd(g_lo, _mm256_cvtepi32_pd(_mm256_castsi256_si128(b))));
            wb_hi = _mm256_add_pd(wb_hi, _mm256_mul_pd(g_hi, _mm256_cvtepi32_pd(_mm256_extracti128_si256(b, 1))));
        }
        alignas(32) double w[lanes];
        alignas(32) double wb[lanes];
        _mm256_store_pd(w, w_lo);
        _mm256_store_pd(w + 4, w_hi);
        _mm256_store_pd(wb, wb_lo);
        _mm256_store_pd(wb + 4, wb_hi);
        std::uint8_t* out = destination + static_cast<std::ptrdiff_t>(y) * kPortraitSide + x;
        for (int i = 0; i < lanes; ++i) out[i] = finish_pixel(wb[i], w[i]);
    }
}

// The same pixels four at a time in scalar registers, for processors without AVX2.
void bilateral_interior_row(const std::uint8_t* source, std::uint8_t* destination, const double* weight,
                            const std::ptrdiff_t* offset, const double* level, int y) {
    constexpr int group = 4;
    static_assert((kInteriorHi - kInteriorLo) % group == 0);
    // Four neighbouring pixels side by side, each adding its own taps in window order: the same
    // arithmetic per pixel, without one pixel's additions waiting on another's. (Eight run out of
    // registers.)
    for (int x = kInteriorLo; x < kInteriorHi; x += group) {
        const std::uint8_t* centre = source + static_cast<std::ptrdiff_t>(y) * kPortraitSide + x;
        const int a0 = centre[0], a1 = centre[1], a2 = centre[2], a3 = centre[3];
        double w0 = 0, w1 = 0, w2 = 0, w3 = 0;
        double wb0 = 0, wb1 = 0, wb2 = 0, wb3 = 0;
        for (int t = 0; t < kBilateralTaps; ++t) {
            const double* wt = weight + t * kGrayLevels;
            const std::uint8_t* tap = centre + offset[t];
            bilateral_tap(w0, wb0, wt, a0, tap[0], level);
            bilateral_tap(w1, wb1, wt, a1, tap[1], level);
            bilateral_tap(w2, wb2, wt, a2, tap[2], level);
            bilateral_tap(w3, wb3, wt, a3, tap[3], level);
        }
        std::uint8_t* out = destination + static_cast<std::ptrdiff_t>(y) * kPortraitSide + x;
        out[0] = finish_pixel(wb0, w0);
        out[1] = finish_pixel(wb1, w1);
        out[2] = finish_pixel(wb2, w2);
        out[3] = finish_pixel(wb3, w3);
    }
}

}  // namespace

std::int32_t bilateral_filter_gray640(const std::uint8_t* source, std::uint64_t source_len,
                                      std::uint8_t* destination, std::uint64_t destination_len) noexcept {
    if (!source || !destination || source == destination || source_len != kPortraitPlaneSize ||
        destination_len != kPortraitPlaneSize) {
        return kBilateralInvalidArguments;
    }
    // weight[tap * 256 + |a - b|] = spatial(tap) * range(|a - b|): the same products a per-tap
    // evaluation of both exponentials gives, looked up.
    std::unique_ptr<double[]> weight(new (std::nothrow) double[kBilateralTaps * kGrayLevels]);
    if (!weight) return kBilateralAllocationFailed;
    double range[kGrayLevels];
    double spatial[kBilateralTaps];
    double level[kGrayLevels];
    for (int d = 0; d < kGrayLevels; ++d) {
        range[d] = std::exp(-static_cast<double>(d * d) / 968.0);
        level[d] = d;
    }
    for (int t = 0; t < kBilateralTaps; ++t) {
        const int d2 = kBilateralWindow[t].dx * kBilateralWindow[t].dx + kBilateralWindow[t].dy * kBilateralWindow[t].dy;
        spatial[t] = std::exp(-static_cast<double>(d2) / 162.0);
        for (int d = 0; d < kGrayLevels; ++d) weight[t * kGrayLevels + d] = spatial[t] * range[d];
    }
    // Offsets of the taps from the centre inside the frame, where no mirroring is needed.
    std::ptrdiff_t offset[kBilateralTaps];
    for (int t = 0; t < kBilateralTaps; ++t) offset[t] = kBilateralWindow[t].dy * kPortraitSide + kBilateralWindow[t].dx;
    // Near the border every tap is mirrored.
    const auto border_pixel = [&](int x, int y) {
        const int a = source[static_cast<std::ptrdiff_t>(y) * kPortraitSide + x];
        double sum_w = 0;
        double sum_wb = 0;
        for (int t = 0; t < kBilateralTaps; ++t) {
            const int yy = mirror_640(y + kBilateralWindow[t].dy);
            const int xx = mirror_640(x + kBilateralWindow[t].dx);
            bilateral_tap(sum_w, sum_wb, weight.get() + t * kGrayLevels, a,
                          source[static_cast<std::ptrdiff_t>(yy) * kPortraitSide + xx], level);
        }
        return finish_pixel(sum_wb, sum_w);
    };
    const bool avx2 = __builtin_cpu_supports("avx2");
    for (int y = 0; y < kPortraitSide; ++y) {
        if (y < kInteriorLo || y >= kInteriorHi) {
            for (int x = 0; x < kPortraitSide; ++x) destination[y * kPortraitSide + x] = border_pixel(x, y);
            continue;
        }
        for (int x = 0; x < kInteriorLo; ++x) destination[y * kPortraitSide + x] = border_pixel(x, y);
        for (int x = kInteriorHi; x < kPortraitSide; ++x) destination[y * kPortraitSide + x] = border_pixel(x, y);
        if (avx2) bilateral_interior_row_avx2(source, destination, range, spatial, offset, y);
        else bilateral_interior_row(source, destination, weight.get(), offset, level, y);
    }
    return 0;
}

std::expected<std::vector<std::uint8_t>, std::string> bilateral_gray640(std::span<const std::uint8_t> gray,
                                                                        BilateralFilterEntry filter) {
    if (gray.size() != kPortraitPlaneSize) return std::unexpected(std::string("Expected fixed640 gray8 input"));
    std::vector<std::uint8_t> out(kPortraitPlaneSize, 0);
    const std::int32_t status = filter(gray.data(), gray.size(), out.data(), out.size());
    if (status < 0) return std::unexpected("Pinned IPP bilateral refused: " + std::to_string(status));
    return out;
}

}  // namespace corv
