#include "portrait/bilateral_filter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <immintrin.h>

#include "common/cpu_features.hpp"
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

// Where the processor has AVX2 the filter runs on a copy of the frame with mirrored margins of the
// window's radius, in which every pixel's taps are plain offsets, and the taps after the centre lend
// their weights to their mirror images before it: tap t and tap kBilateralTaps - 1 - t lie at
// opposite offsets at the same distance, so the weight pixel p gives its neighbour q = p + o,
// spatial(o) * range(|I(p) - I(q)|), is the weight q gives p.
constexpr int kPaddedSide = kPortraitSide + 2 * kBilateralRadius;
constexpr int kFrameLo = kBilateralRadius;                 // the frame's pixels in the copy: lo ... hi - 1
constexpr int kFrameHi = kBilateralRadius + kPortraitSide;
constexpr int kCentreTap = kBilateralTaps / 2;
constexpr int kForwardTaps = kBilateralTaps - 1 - kCentreTap;
// The rows of forward weights kept: a pixel's earlier taps reach kBilateralRadius rows up.
constexpr int kWeightRows = kBilateralRadius + 1;

// The taps' offsets in the copy.
constexpr std::array<std::ptrdiff_t, kBilateralTaps> padded_offsets() {
    std::array<std::ptrdiff_t, kBilateralTaps> offsets{};
    for (int t = 0; t < kBilateralTaps; ++t) {
        offsets[t] = static_cast<std::ptrdiff_t>(kBilateralWindow[t].dy) * kPaddedSide + kBilateralWindow[t].dx;
    }
    return offsets;
}
constexpr std::array<std::ptrdiff_t, kBilateralTaps> kPaddedOffsets = padded_offsets();

// Row r of the copy with mirrored margins: the margins' pixels, then the frame's row in one copy.
void copy_mirrored_row(const std::uint8_t* source, int r, std::uint8_t* padded) {
    const std::uint8_t* in = source + static_cast<std::ptrdiff_t>(mirror_640(r - kFrameLo)) * kPortraitSide;
    std::uint8_t* out = padded + static_cast<std::ptrdiff_t>(r) * kPaddedSide;
    for (int x = 0; x < kFrameLo; ++x) {
        out[x] = in[mirror_640(x - kFrameLo)];
        out[kFrameHi + x] = in[mirror_640(kPortraitSide + x)];
    }
    std::memcpy(out + kFrameLo, in, kPortraitSide);
}

// The columns lo ... hi - 1 of row r of the copy whose weight for forward tap f some frame pixel
// asks for: the frame pixels' own, and those whose neighbour is a frame pixel. Empty (lo == hi) in a
// row that no frame pixel asks about.
struct ForwardColumns {
    int lo = 0;
    int hi = 0;
};

ForwardColumns forward_columns(int r, int f) {
    const int t = kCentreTap + 1 + f;
    const int dx = kBilateralWindow[t].dx;
    const int dy = kBilateralWindow[t].dy;
    const bool row_in_frame = r >= kFrameLo && r < kFrameHi;
    const bool next_in_frame = r + dy >= kFrameLo && r + dy < kFrameHi;
    if (!row_in_frame && !next_in_frame) return {};
    ForwardColumns c{row_in_frame ? kFrameLo : kFrameLo - dx, row_in_frame ? kFrameHi : kFrameHi - dx};
    if (next_in_frame) {
        c.lo = std::min(c.lo, kFrameLo - dx);
        c.hi = std::max(c.hi, kFrameHi - dx);
    }
    return c;
}

// Where a pixel of row r finds each tap's weight, x columns on: a forward tap's in the row's own
// forward weights, an earlier tap's in the forward weights of the neighbour it reaches (the weight
// that neighbour gives back); null for the centre, whose weight is spatial * range(0).
void tap_weight_rows(const double* const* weight_rows, int r, const double* (&tap_weights)[kBilateralTaps]) {
    for (int t = 0; t < kBilateralTaps; ++t) {
        const int dx = kBilateralWindow[t].dx;
        const int dy = kBilateralWindow[t].dy;
        tap_weights[t] = nullptr;
        if (t == kCentreTap) continue;
        const bool forward = t > kCentreTap;
        const int f = (forward ? t : kBilateralTaps - 1 - t) - kCentreTap - 1;
        tap_weights[t] = weight_rows[(r + (forward ? 0 : dy) + kWeightRows) % kWeightRows] +
                         static_cast<std::ptrdiff_t>(f) * kPaddedSide + (forward ? 0 : dx);
    }
}

// range[d[0]] ... range[d[7]] as two vectors, from scalar loads (cheaper than gathers here).
__attribute__((target("avx2"))) inline void range_lookup8(const double* range, __m256i d, __m256d& lo, __m256d& hi) {
    alignas(32) std::int32_t di[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(di), d);
    const __m128d r0 = _mm_loadh_pd(_mm_load_sd(range + di[0]), range + di[1]);
    const __m128d r1 = _mm_loadh_pd(_mm_load_sd(range + di[2]), range + di[3]);
    const __m128d r2 = _mm_loadh_pd(_mm_load_sd(range + di[4]), range + di[5]);
    const __m128d r3 = _mm_loadh_pd(_mm_load_sd(range + di[6]), range + di[7]);
    lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(r0), r1, 1);
    hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(r2), r3, 1);
}

// The forward weights of row r of the copy: weights[f * kPaddedSide + x] for forward tap f (window
// tap kCentreTap + 1 + f) between (x, r) and its neighbour, wherever either end is a frame pixel
// that asks for it; eight at a time, the rest one by one. Nothing is written for a row that no
// frame pixel asks about.
__attribute__((target("avx2"))) void forward_weights_avx2(const std::uint8_t* padded, const double* range,
                                                          const double* spatial, int r, double* weights) {
    for (int f = 0; f < kForwardTaps; ++f) {
        const auto [lo, hi] = forward_columns(r, f);
        const int t = kCentreTap + 1 + f;
        const int dx = kBilateralWindow[t].dx;
        const int dy = kBilateralWindow[t].dy;
        const double sw = spatial[t];
        const __m256d sw4 = _mm256_set1_pd(sw);
        const std::uint8_t* row = padded + static_cast<std::ptrdiff_t>(r) * kPaddedSide;
        const std::uint8_t* next = padded + static_cast<std::ptrdiff_t>(r + dy) * kPaddedSide + dx;
        double* out = weights + static_cast<std::ptrdiff_t>(f) * kPaddedSide;
        int x = lo;
        for (; x + 8 <= hi; x += 8) {
            const __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)));
            const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(next + x)));
            __m256d g_lo, g_hi;
            range_lookup8(range, _mm256_abs_epi32(_mm256_sub_epi32(a, b)), g_lo, g_hi);
            _mm256_storeu_pd(out + x, _mm256_mul_pd(sw4, g_lo));
            _mm256_storeu_pd(out + x + 4, _mm256_mul_pd(sw4, g_hi));
        }
        for (; x < hi; ++x) out[x] = sw * range[std::abs(static_cast<int>(row[x]) - static_cast<int>(next[x]))];
    }
}

// The frame pixels of row r of the copy eight at a time. Each lane adds its pixel's taps in window
// order with the weight spatial(tap) * range(|a - b|) the scalar loop forms: the forward taps' from
// the row's forward weights, the earlier taps' from the forward weights of the neighbour they reach,
// and the centre's, spatial * range(0) = spatial * 1, as it is. So every lane's sums are the
// scalar loop's.
__attribute__((target("avx2"))) void bilateral_row_avx2(const std::uint8_t* padded, std::uint8_t* destination,
                                                        const double* spatial, const double* const* weight_rows, int r) {
    constexpr int lanes = 8;
    static_assert(kPortraitSide % lanes == 0);
    const double* tap_weights[kBilateralTaps];
    tap_weight_rows(weight_rows, r, tap_weights);
    const __m256d centre_weight = _mm256_set1_pd(spatial[kCentreTap]);
    for (int x = kFrameLo; x < kFrameHi; x += lanes) {
        const std::uint8_t* centre = padded + static_cast<std::ptrdiff_t>(r) * kPaddedSide + x;
        __m256d w_lo = _mm256_setzero_pd(), w_hi = _mm256_setzero_pd();
        __m256d wb_lo = _mm256_setzero_pd(), wb_hi = _mm256_setzero_pd();
        for (int t = 0; t < kBilateralTaps; ++t) {
            const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(centre + kPaddedOffsets[t])));
            __m256d g_lo = centre_weight, g_hi = centre_weight;
            if (t != kCentreTap) {
                g_lo = _mm256_loadu_pd(tap_weights[t] + x);
                g_hi = _mm256_loadu_pd(tap_weights[t] + x + 4);
            }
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
        std::uint8_t* out = destination + static_cast<std::ptrdiff_t>(r - kFrameLo) * kPortraitSide + (x - kFrameLo);
        for (int i = 0; i < lanes; ++i) out[i] = finish_pixel(wb[i], w[i]);
    }
}

// The whole filter on the mirrored copy; false when its scratch cannot be had.
__attribute__((target("avx2"))) bool bilateral_filter_avx2(const std::uint8_t* source, std::uint8_t* destination,
                                                           const double* range, const double* spatial) {
    // 8 bytes of slack: the last row's loads read eight bytes from each tap.
    std::unique_ptr<std::uint8_t[]> padded(new (std::nothrow) std::uint8_t[kPaddedSide * kPaddedSide + 8]());
    std::unique_ptr<double[]> forward(
        new (std::nothrow) double[static_cast<std::size_t>(kWeightRows) * kForwardTaps * kPaddedSide]);
    if (!padded || !forward) return false;
    for (int r = 0; r < kPaddedSide; ++r) copy_mirrored_row(source, r, padded.get());
    const double* weight_rows[kWeightRows];
    for (int k = 0; k < kWeightRows; ++k) {
        weight_rows[k] = forward.get() + static_cast<std::ptrdiff_t>(k) * kForwardTaps * kPaddedSide;
    }
    // Row r's forward weights are ready before any pixel of rows r ... r + radius asks for them.
    for (int r = 0; r < kFrameHi; ++r) {
        forward_weights_avx2(padded.get(), range, spatial, r,
                             forward.get() + static_cast<std::ptrdiff_t>(r % kWeightRows) * kForwardTaps * kPaddedSide);
        if (r >= kFrameLo) bilateral_row_avx2(padded.get(), destination, spatial, weight_rows, r);
    }
    return true;
}

// Where the processor has AVX-512 the same copy is kept twice, as bytes for the weights' level
// differences and as floats for the sums (half the reads of doubles; a level is exact in either), and
// sixteen pixels take each step: every lane still adds its pixel's taps in window order with the
// weights the scalar loop forms, so the sums are its sums.
// The lanes are the compiler's vectors; intrinsics only where it has no operator, in their masked
// forms (the plain ones leave a source undefined, which the compiler's header reads as uninitialised).
constexpr int kWideLanes = 16;
static_assert(kPortraitSide % kWideLanes == 0);
typedef double Double8 __attribute__((vector_size(64)));

// Eight levels, exact in float, widened to double.
[[gnu::always_inline]] __attribute__((target("avx512f,avx512vl"))) inline Double8 widen8(const float* p) {
    return reinterpret_cast<Double8>(_mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p)));
}

[[gnu::always_inline]] __attribute__((target("avx512f,avx512vl"))) inline Double8 load8(const double* p) {
    Double8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// The forward weights of row r as forward_weights_avx2 gives them, eight at a time, looked up in
// the tap's own table of products spatial(tap) * range(d), the same products the scalar loop forms.
// Neighbouring levels seldom differ by 16 or more (in a portrait about 96 % of eight-pixel groups
// lie below on every tap), so the table's first sixteen entries, held in two registers, serve whole
// groups by one permutation; a group with a larger difference gathers its other lanes from the
// table in memory.
__attribute__((target("avx512f,avx512vl"))) void forward_weights_wide(const std::uint8_t* padded,
                                                                      const double* tap_tables, int r,
                                                                      double* weights) {
    for (int f = 0; f < kForwardTaps; ++f) {
        const auto [lo, hi] = forward_columns(r, f);
        const int t = kCentreTap + 1 + f;
        const int dx = kBilateralWindow[t].dx;
        const int dy = kBilateralWindow[t].dy;
        const double* table = tap_tables + static_cast<std::ptrdiff_t>(f) * kGrayLevels;
        const __m512d near_lo = _mm512_loadu_pd(table);
        const __m512d near_hi = _mm512_loadu_pd(table + 8);
        const __m512i sixteen = _mm512_set1_epi64(16);
        const std::uint8_t* row = padded + static_cast<std::ptrdiff_t>(r) * kPaddedSide;
        const std::uint8_t* next = padded + static_cast<std::ptrdiff_t>(r + dy) * kPaddedSide + dx;
        double* out = weights + static_cast<std::ptrdiff_t>(f) * kPaddedSide;
        int x = lo;
        for (; x + 8 <= hi; x += 8) {
            const __m128i a8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x));
            const __m128i b8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(next + x));
            const __m512i a = _mm512_maskz_cvtepu8_epi64(0xFF, a8);
            const __m512i b = _mm512_maskz_cvtepu8_epi64(0xFF, b8);
            const __m512i d = _mm512_maskz_abs_epi64(0xFF, _mm512_sub_epi64(a, b));
            const __mmask8 near = _mm512_cmplt_epu64_mask(d, sixteen);
            __m512d g = _mm512_permutex2var_pd(near_lo, d, near_hi);
            if (near != 0xFF) g = _mm512_mask_i64gather_pd(g, static_cast<__mmask8>(~near), d, table, 8);
            _mm512_storeu_pd(out + x, g);
        }
        for (; x < hi; ++x) out[x] = table[std::abs(static_cast<int>(row[x]) - static_cast<int>(next[x]))];
    }
}

// finish_pixel of eight lanes: the quotient, floor(q + 0.5), at most 255 (never negative or NaN:
// every weight is positive and every level at least 0), truncated to bytes in the low half.
__attribute__((target("avx512f,avx512vl"))) inline __m128i finish_pixels8(Double8 sum_wb, Double8 sum_w) {
    const __m512d v = _mm512_maskz_roundscale_pd(0xFF, reinterpret_cast<__m512d>(sum_wb / sum_w + 0.5),
                                                 _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d capped = _mm512_maskz_min_pd(0xFF, v, _mm512_set1_pd(255.0));
    return _mm256_maskz_cvtepi32_epi8(0xFF, _mm512_maskz_cvttpd_epi32(0xFF, capped));
}

// The frame pixels of row r of the copy kWideLanes at a time, as bilateral_row_avx2 takes eight.
__attribute__((target("avx512f,avx512vl"))) void bilateral_row_wide(const float* levels, std::uint8_t* destination,
                                                                    const double* spatial,
                                                                    const double* const* weight_rows, int r) {
    constexpr int vectors = kWideLanes / 8;
    const double* tap_weights[kBilateralTaps];
    tap_weight_rows(weight_rows, r, tap_weights);
    const Double8 centre_weight = Double8{} + spatial[kCentreTap];
    for (int x = kFrameLo; x < kFrameHi; x += kWideLanes) {
        const float* centre = levels + static_cast<std::ptrdiff_t>(r) * kPaddedSide + x;
        Double8 w[vectors] = {};
        Double8 wb[vectors] = {};
#pragma GCC unroll 7
        for (int t = 0; t < kBilateralTaps; ++t) {
#pragma GCC unroll 4
            for (int j = 0; j < vectors; ++j) {
                const Double8 b = widen8(centre + kPaddedOffsets[t] + 8 * j);
                const Double8 g = t == kCentreTap ? centre_weight : load8(tap_weights[t] + x + 8 * j);
                w[j] += g;
                wb[j] += g * b;
            }
        }
        std::uint8_t* out = destination + static_cast<std::ptrdiff_t>(r - kFrameLo) * kPortraitSide + (x - kFrameLo);
#pragma GCC unroll 4
        for (int j = 0; j < vectors; j += 2) {
            const __m128i bytes = _mm_unpacklo_epi64(finish_pixels8(wb[j], w[j]), finish_pixels8(wb[j + 1], w[j + 1]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * j), bytes);
        }
    }
}

// The whole filter on the two copies; false when its scratch cannot be had.
__attribute__((target("avx512f,avx512vl"))) bool bilateral_filter_wide(const std::uint8_t* source,
                                                                       std::uint8_t* destination, const double* range,
                                                                       const double* spatial) {
    std::unique_ptr<std::uint8_t[]> padded(new (std::nothrow) std::uint8_t[kPaddedSide * kPaddedSide]);
    std::unique_ptr<float[]> levels(new (std::nothrow) float[kPaddedSide * kPaddedSide]);
    std::unique_ptr<double[]> tables(new (std::nothrow) double[kForwardTaps * kGrayLevels]);
    std::unique_ptr<double[]> forward(
        new (std::nothrow) double[static_cast<std::size_t>(kWeightRows) * kForwardTaps * kPaddedSide]);
    if (!padded || !levels || !tables || !forward) return false;
    for (int r = 0; r < kPaddedSide; ++r) {
        copy_mirrored_row(source, r, padded.get());
        const std::uint8_t* row = padded.get() + static_cast<std::ptrdiff_t>(r) * kPaddedSide;
        float* level = levels.get() + static_cast<std::ptrdiff_t>(r) * kPaddedSide;
        for (int x = 0; x < kPaddedSide; ++x) level[x] = row[x];
    }
    const double* weight_rows[kWeightRows];
    for (int k = 0; k < kWeightRows; ++k) {
        weight_rows[k] = forward.get() + static_cast<std::ptrdiff_t>(k) * kForwardTaps * kPaddedSide;
    }
    for (int f = 0; f < kForwardTaps; ++f) {
        for (int d = 0; d < kGrayLevels; ++d) tables[f * kGrayLevels + d] = spatial[kCentreTap + 1 + f] * range[d];
    }
    for (int r = 0; r < kFrameHi; ++r) {
        forward_weights_wide(padded.get(), tables.get(), r,
                             forward.get() + static_cast<std::ptrdiff_t>(r % kWeightRows) * kForwardTaps * kPaddedSide);
        if (r >= kFrameLo) bilateral_row_wide(levels.get(), destination, spatial, weight_rows, r);
    }
    return true;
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

// The filter of a checked 640 x 640 plane by one kernel.
std::int32_t filter_plane(bilateral_kernels::Kernel kernel, const std::uint8_t* source,
                          std::uint8_t* destination) noexcept {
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
    switch (kernel) {
        case bilateral_kernels::Kernel::wide:
            return bilateral_filter_wide(source, destination, range, spatial) ? 0 : kBilateralAllocationFailed;
        case bilateral_kernels::Kernel::avx2:
            return bilateral_filter_avx2(source, destination, range, spatial) ? 0 : kBilateralAllocationFailed;
        case bilateral_kernels::Kernel::plain: break;
    }
    for (int y = 0; y < kPortraitSide; ++y) {
        if (y < kInteriorLo || y >= kInteriorHi) {
            for (int x = 0; x < kPortraitSide; ++x) destination[y * kPortraitSide + x] = border_pixel(x, y);
            continue;
        }
        for (int x = 0; x < kInteriorLo; ++x) destination[y * kPortraitSide + x] = border_pixel(x, y);
        for (int x = kInteriorHi; x < kPortraitSide; ++x) destination[y * kPortraitSide + x] = border_pixel(x, y);
        bilateral_interior_row(source, destination, weight.get(), offset, level, y);
    }
    return 0;
}

}  // namespace

namespace bilateral_kernels {

bool supported(Kernel kernel) noexcept {
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::plain: return true;
        case Kernel::avx2: return cpu_has_avx2();
        case Kernel::wide: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }
    return false;
}

std::int32_t filter_with(Kernel kernel, const std::uint8_t* source, std::uint8_t* destination) noexcept {
    return filter_plane(kernel, source, destination);
}

}  // namespace bilateral_kernels

std::int32_t bilateral_filter_gray640(const std::uint8_t* source, std::uint64_t source_len,
                                      std::uint8_t* destination, std::uint64_t destination_len) noexcept {
    if (!source || !destination || source == destination || source_len != kPortraitPlaneSize ||
        destination_len != kPortraitPlaneSize) {
        return kBilateralInvalidArguments;
    }
    using bilateral_kernels::Kernel;
    static const Kernel widest = bilateral_kernels::supported(Kernel::wide)   ? Kernel::wide
                                 : bilateral_kernels::supported(Kernel::avx2) ? Kernel::avx2
                                                                              : Kernel::plain;
    return filter_plane(widest, source, destination);
}

std::expected<BytePlane, std::string> bilateral_gray640(std::span<const std::uint8_t> gray,
                                                        BilateralFilterEntry filter) {
    if (gray.size() != kPortraitPlaneSize) return std::unexpected(std::string("Expected fixed640 gray8 input"));
    BytePlane out(kPortraitPlaneSize, 0);
    const std::int32_t status = filter(gray.data(), gray.size(), out.data(), out.size());
    if (status < 0) return std::unexpected("Pinned IPP bilateral refused: " + std::to_string(status));
    return out;
}

}  // namespace corv
