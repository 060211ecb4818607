// The provider's blur and resampling kernels.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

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

// Two and four doubles as one value: each lane is the same product and sum as the scalar
// arithmetic, so the width changes nothing in the result.
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

// sums[j] += w * the j-th vector from `from`, for the n vectors of one block: one tap of a row's
// or a column's weighted sum.
template <class V, int n>
[[gnu::always_inline]] inline void add_weighted(V* __restrict sums, double w, const double* __restrict from) {
    constexpr int lanes = sizeof(V) / sizeof(double);
#pragma GCC unroll 8
    for (int j = 0; j < n; ++j) {
        V v;
        __builtin_memcpy(&v, from + j * lanes, sizeof v);
        sums[j] += w * v;
    }
}

// out[x] = sum over k of weights[k] * padded[x + k] for the kSide pixels of one row, the taps added
// in kernel order from 0, `Block` neighbouring pixels side by side in registers (eight of them:
// enough independent sums to keep the adder busy).
template <class V, int Block>
[[gnu::always_inline]] inline void row_sums_as(const double* __restrict padded, const double* __restrict weights,
                                               int taps, double* __restrict out) {
    constexpr int lanes = sizeof(V) / sizeof(double);
    constexpr int n = Block / lanes;
    static_assert(kSide % Block == 0);
    for (int x = 0; x < kSide; x += Block) {
        V a[n] = {};
        const double* in = padded + x;
        for (int k = 0; k < taps; ++k) add_weighted<V, n>(a, weights[k], in + k);
#pragma GCC unroll 8
        for (int j = 0; j < n; ++j) __builtin_memcpy(out + x + j * lanes, &a[j], sizeof a[j]);
    }
}

// out0[x] = (float) sum over k of weights[k] * rows[k][x] and out1[x] the same over rows[k + 1][x]:
// the vertical sums of two neighbouring output rows, each adding its taps in kernel order from 0
// (a row is tap k of the first and tap k - 1 of the second). Each input vector is loaded once for
// both: the rows come from the second-level cache, whose reads bound a single row's sums.
template <class V, int Block>
[[gnu::always_inline]] inline void column_pair_sums_as(const double* const* __restrict rows,
                                                       const double* __restrict weights, int taps,
                                                       float* __restrict out0, float* __restrict out1) {
    constexpr int lanes = sizeof(V) / sizeof(double);
    constexpr int n = Block / lanes;
    static_assert(kSide % Block == 0);
    for (int x = 0; x < kSide; x += Block) {
        V a[n] = {};
        V b[n] = {};
        add_weighted<V, n>(a, weights[0], rows[0] + x);
        for (int k = 1; k < taps; ++k) {
            const double wa = weights[k];
            const double wb = weights[k - 1];
            const double* row = rows[k] + x;
#pragma GCC unroll 8
            for (int j = 0; j < n; ++j) {
                V v;
                __builtin_memcpy(&v, row + j * lanes, sizeof v);
                a[j] += wa * v;
                b[j] += wb * v;
            }
        }
        add_weighted<V, n>(b, weights[taps - 1], rows[taps] + x);
#pragma GCC unroll 8
        for (int j = 0; j < n; ++j) {
#pragma GCC unroll 4
            for (int i = 0; i < lanes; ++i) {
                out0[x + j * lanes + i] = static_cast<float>(a[j][i]);
                out1[x + j * lanes + i] = static_cast<float>(b[j][i]);
            }
        }
    }
}

// The sums four doubles wide where the processor has AVX, two wide (SSE2) elsewhere; chosen per
// call, so no resolver runs while the library is being loaded.
__attribute__((target("avx"))) void row_sums_avx(const double* padded, const double* weights, int taps, double* out) {
    row_sums_as<Double4, 32>(padded, weights, taps, out);
}
__attribute__((target("avx"))) void column_pair_sums_avx(const double* const* rows, const double* weights, int taps,
                                                         float* out0, float* out1) {
    column_pair_sums_as<Double4, 16>(rows, weights, taps, out0, out1);
}
void row_sums(bool avx, const double* padded, const double* weights, int taps, double* out) {
    if (avx) row_sums_avx(padded, weights, taps, out);
    else row_sums_as<Double2, 16>(padded, weights, taps, out);
}
void column_pair_sums(bool avx, const double* const* rows, const double* weights, int taps, float* out0,
                      float* out1) {
    if (avx) column_pair_sums_avx(rows, weights, taps, out0, out1);
    else column_pair_sums_as<Double2, 8>(rows, weights, taps, out0, out1);
}

}  // namespace

std::int32_t gaussian_blur(const float* input, double sigma, float* output) {
    const int radius = static_cast<int>(std::ceil(4.0 * sigma));
    const int taps = 2 * radius + 1;
    // The horizontal pass is kept for the taps + 1 rows the vertical pass reaches for two output rows
    // at once, in a ring indexed by row modulo taps + 1: every row two neighbouring vertical sums
    // need lies within `radius` rows of one of them (mirrored ones too), so those rows never share a
    // slot, and the scratch stays a few hundred kilobytes instead of a whole plane of doubles per call.
    const int slots = taps + 1;
    double* weights = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(taps)));
    double* ring = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(slots) * kSide));
    int* ring_rows = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(slots)));
    const double** rows = static_cast<const double**>(std::malloc(sizeof(double*) * static_cast<std::size_t>(slots)));
    // One input row widened to double with its mirrored margins: padded[radius + x] is pixel x.
    double* padded = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(kSide + 2 * radius)));
    const auto free_scratch = [&] {
        std::free(weights);
        std::free(ring);
        std::free(ring_rows);
        std::free(rows);
        std::free(padded);
    };
    if (!weights || !ring || !ring_rows || !rows || !padded) {
        free_scratch();
        return KV_CV_NO_MEMORY;
    }
    double total = 0;
    for (int k = 0; k < taps; ++k) {
        const double d = static_cast<double>(k - radius);
        weights[k] = std::exp(-(d * d) / (2.0 * sigma * sigma));
        total += weights[k];
    }
    for (int k = 0; k < taps; ++k) weights[k] /= total;
    for (int k = 0; k < slots; ++k) ring_rows[k] = -1;
    const bool avx = __builtin_cpu_supports("avx");

    // Each pixel's horizontal sum adds its taps in kernel order, tap k being the pixel at mirrored
    // index x + k - radius: the padded row holds exactly those pixels, edges included.
    const auto horizontal_row = [&](int y) -> const double* {
        double* out = ring + static_cast<std::ptrdiff_t>(y % slots) * kSide;
        if (ring_rows[y % slots] == y) return out;
        const float* in = input + static_cast<std::ptrdiff_t>(y) * kSide;
        for (int i = 0; i < kSide + 2 * radius; ++i) padded[i] = static_cast<double>(in[mirror_index(i - radius)]);
        row_sums(avx, padded, weights, taps, out);
        ring_rows[y % slots] = y;
        return out;
    };
    // The vertical pass sums each pixel's rows in kernel order, as a per-pixel loop would, two
    // output rows at a time.
    static_assert(kSide % 2 == 0);
    for (int y = 0; y < kSide; y += 2) {
        for (int k = 0; k < slots; ++k) rows[k] = horizontal_row(mirror_index(y + k - radius));
        float* out = output + static_cast<std::ptrdiff_t>(y) * kSide;
        column_pair_sums(avx, rows, weights, taps, out, out + kSide);
    }
    free_scratch();
    return KV_CV_OK;
}

namespace {

// One output row of an enlargement from its two interpolated source rows (count values, a multiple
// of the width): (1 - fy) * top + fy * bottom, 0 below 0 and 1 above 1, rounded to float, `V`
// holding neighbouring values side by side. Each lane takes the scalar steps (a NaN fails both
// comparisons and stays NaN), so the width changes no bit.
template <class V>
[[gnu::always_inline]] inline void blend_rows(const double* __restrict upper, const double* __restrict lower, double fy,
                                              float* __restrict out, int count) {
    constexpr int lanes = sizeof(V) / sizeof(double);
    const double gy = 1.0 - fy;
    const V zero = V{} * 0.0;
    const V one = zero + 1.0;
    for (int x = 0; x < count; x += lanes) {
        V top;
        V bottom;
        __builtin_memcpy(&top, upper + x, sizeof top);
        __builtin_memcpy(&bottom, lower + x, sizeof bottom);
        V v = gy * top + fy * bottom;
        v = v < zero ? zero : v;
        v = v > one ? one : v;
#pragma GCC unroll 4
        for (int i = 0; i < lanes; ++i) out[x + i] = static_cast<float>(v[i]);
    }
}

__attribute__((target("avx"))) void blend_rows_avx(const double* upper, const double* lower, double fy, float* out,
                                                   int count) {
    blend_rows<Double4>(upper, lower, fy, out, count);
}

void blend_rows(bool avx, const double* upper, const double* lower, double fy, float* out, int count) {
    if (avx) blend_rows_avx(upper, lower, fy, out, count);
    else blend_rows<Double2>(upper, lower, fy, out, count);
}

// The vertical step of an enlargement whose source rows are interpolated by `interpolate_row` into
// runs of `RowValues`: an output row takes the rows of the one before where they are the same, so
// each source row is interpolated once, and the blend runs across the whole output row. The blend
// takes whole vectors of the widest lanes, so a row of any other length would run past its end.
template <int RowValues, typename InterpolateRow>
void blend_output_rows(const ResampleTap* taps, double* upper, double* lower, float* output,
                       const InterpolateRow& interpolate_row) {
    static_assert(RowValues % (sizeof(Double4) / sizeof(double)) == 0);
    int upper_row = -1;
    int lower_row = -1;
    const bool avx = __builtin_cpu_supports("avx");
    for (int y = 0; y < kSide; ++y) {
        const ResampleTap& ty = taps[y];
        if (ty.lo != upper_row) {
            if (ty.lo == lower_row) {
                std::swap(upper, lower);
                std::swap(upper_row, lower_row);
            } else {
                interpolate_row(ty.lo, upper);
                upper_row = ty.lo;
            }
        }
        if (ty.hi != lower_row) {
            interpolate_row(ty.hi, lower);
            lower_row = ty.hi;
        }
        blend_rows(avx, upper, lower, ty.frac, output + static_cast<std::ptrdiff_t>(y) * RowValues, RowValues);
    }
}

}  // namespace

std::int32_t enlarge_alpha(const float* alpha, float* output) {
    constexpr int source_side = 512;
    ResampleTap taps[kSide];
    for (int i = 0; i < kSide; ++i) taps[i] = bilinear_tap(i, source_side);
    // The bilinear value of a pixel is (1 - fy) * top + fy * bottom, top and bottom being
    // (1 - fx) * a + fx * b of its two source rows. The horizontal step is taken for a whole source
    // row: an output row reuses the rows of the one before, so each source row is interpolated
    // once, with the same products and sums as the per-pixel form, and the vertical step runs
    // across the row.
    double rows[2][kSide];
    double* upper = rows[0];
    double* lower = rows[1];
    const auto interpolate_row = [&](int r, double* into) {
        const float* src = alpha + static_cast<std::ptrdiff_t>(r) * source_side;
        for (int x = 0; x < kSide; ++x) {
            const ResampleTap& tx = taps[x];
            const double a = src[tx.lo];
            const double b = src[tx.hi];
            into[x] = (1.0 - tx.frac) * a + tx.frac * b;
        }
    };
    blend_output_rows<kSide>(taps, upper, lower, output, interpolate_row);
    return KV_CV_OK;
}

std::int32_t enlarge_probabilities(const float* planes, float* output) {
    constexpr int source_side = 256;
    constexpr int classes = 6;
    constexpr std::size_t plane = static_cast<std::size_t>(source_side) * source_side;
    ResampleTap taps[kSide];
    for (int i = 0; i < kSide; ++i) taps[i] = bilinear_tap(i, source_side);
    // The horizontal step of the bilinear value for a whole source row, all classes, kept in the
    // output's order (pixel by pixel, its classes side by side): an output row reuses the rows of
    // the one before, so each source row is interpolated once, with the same products and sums as
    // the per-pixel form, and the vertical step runs across the whole output row.
    constexpr int row_values = classes * kSide;
    std::vector<double> rows(2 * static_cast<std::size_t>(row_values));
    double* upper = rows.data();
    double* lower = rows.data() + row_values;
    const auto interpolate_row = [&](int r, double* into) {
        for (int c = 0; c < classes; ++c) {
            const float* src = planes + c * plane + static_cast<std::size_t>(r) * source_side;
            for (int x = 0; x < kSide; ++x) {
                const ResampleTap& tx = taps[x];
                const double a = src[tx.lo];
                const double b = src[tx.hi];
                into[x * classes + c] = (1.0 - tx.frac) * a + tx.frac * b;
            }
        }
    };
    blend_output_rows<row_values>(taps, upper, lower, output, interpolate_row);
    return KV_CV_OK;
}

void shrink_rgb(const std::uint8_t* frame, std::uint8_t* output) {
    constexpr int out_side = 256;
    // Output pixel o covers source [2.5 o, 2.5 o + 2.5): three source pixels, weights (1, 1, 0.5)
    // from an even o and (0.5, 1, 1) from an odd one. Kept as twice the weight, every product and
    // sum is an exact integer (four times the weighted sum), the same value the real-valued sum
    // has exactly, so the rounding below gives the same bytes.
    struct Footprint {
        int first = 0;
        int w2[3] = {0, 0, 0};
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
            f.w2[j] = b > a ? static_cast<int>(2.0 * (b - a)) : 0;
        }
    }
    // The sum over the footprint's rows and columns is of integers, so it may be taken a row of
    // column sums first: each source byte of the three rows weighted once, across the whole row.
    std::int32_t columns[kSide * 3];
    for (int oy = 0; oy < out_side; ++oy) {
        const Footprint& fy = prints[oy];
        const std::uint8_t* rows[3];
        for (int j = 0; j < 3; ++j) rows[j] = frame + static_cast<std::ptrdiff_t>(fy.first + j) * kSide * 3;
        const std::int32_t w0 = fy.w2[0];
        const std::int32_t w1 = fy.w2[1];
        const std::int32_t w2 = fy.w2[2];
        for (int x = 0; x < kSide * 3; ++x) columns[x] = w0 * rows[0][x] + w1 * rows[1][x] + w2 * rows[2][x];
        for (int ox = 0; ox < out_side; ++ox) {
            const Footprint& fx = prints[ox];
            const int x0 = fx.first * 3;
            for (int c = 0; c < 3; ++c) {
                const std::int32_t* column = columns + x0 + c;
                const int sum4 = fx.w2[0] * column[0] + fx.w2[1] * column[3] + fx.w2[2] * column[6];
                // floor(sum / 6.25 + 0.5) with sum = sum4 / 4: no exact half occurs (sum4 is an
                // integer and 25 odd), so the integer quotient rounds the same way.
                int v = (2 * sum4 + 25) / 50;
                if (v > 255) v = 255;
                output[(oy * out_side + ox) * 3 + c] = static_cast<std::uint8_t>(v);
            }
        }
    }
}

}  // namespace corv::cv_provider
