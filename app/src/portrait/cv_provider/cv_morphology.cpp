// The provider's mask kernels: exact Euclidean distances, disc dilation and path rasterisation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "portrait/cv_provider/cv_provider_kernels.hpp"
#include "portrait/cv_provider/kv_cv_provider_abi.h"

namespace corv::cv_provider {
namespace {

// Written where a mask has no unset pixel: finite, and beyond every in-frame distance (at most
// 639 * sqrt(2)).
constexpr float kNoUnsetDistance = 1000.0f;

// Squared distance from (px, py) to the segment a-b.
double segment_distance2(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double len2 = dx * dx + dy * dy;
    double t = 0;
    if (len2 > 0) {
        t = ((px - ax) * dx + (py - ay) * dy) / len2;
        if (t < 0) t = 0;
        if (t > 1) t = 1;
    }
    const double ex = ax + t * dx - px;
    const double ey = ay + t * dy - py;
    return ex * ex + ey * ey;
}

// Pixel range [lo, hi] of the frame within `reach` of [a, b]; empty when lo > hi.
void frame_range(double a, double b, double reach, int& lo, int& hi) {
    const double mn = (a < b ? a : b) - reach;
    const double mx = (a < b ? b : a) + reach;
    lo = mn <= 0 ? 0 : (mn >= kSide ? kSide : static_cast<int>(std::ceil(mn)));
    hi = mx < 0 ? -1 : (mx >= kSide - 1 ? kSide - 1 : static_cast<int>(std::floor(mx)));
}

// Sets every pixel within `half_width` of the segment a-b.
void mark_segment(double ax, double ay, double bx, double by, double half_width, std::uint8_t* output) {
    int x0, x1, y0, y1;
    frame_range(ax, bx, half_width, x0, x1);
    frame_range(ay, by, half_width, y0, y1);
    const double limit = half_width * half_width;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            if (segment_distance2(x, y, ax, ay, bx, by) <= limit) output[y * kSide + x] = 1;
        }
    }
}

bool row_has_set_pixel(const std::uint8_t* row) {
    std::uint64_t any = 0;
    for (int x = 0; x < kSide; x += 8) {
        std::uint64_t w;
        std::memcpy(&w, row + x, 8);
        any |= w;
    }
    return any != 0;
}

}  // namespace

std::int32_t distance_to_unset(const std::uint8_t* mask, float* output) {
    // Meijster's two-phase exact transform: per column the distance to the nearest unset pixel, then
    // per row the lower envelope of the parabolas (x - i)^2 + g(i)^2, all in integers. Column
    // distances stay below 2 * kSide + kSide and squared distances below 2^31, so both are held in
    // 32 bits and multiplied in 64.
    constexpr std::int32_t none = 2 * kSide;  // a column without an unset pixel
    std::int32_t* g = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * kPixels));
    std::int64_t* s = static_cast<std::int64_t*>(std::malloc(sizeof(std::int64_t) * kSide));
    std::int64_t* t = static_cast<std::int64_t*>(std::malloc(sizeof(std::int64_t) * kSide));
    std::int32_t* squared = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * kSide));
    const auto free_scratch = [&] {
        std::free(g);
        std::free(s);
        std::free(t);
        std::free(squared);
    };
    if (!g || !s || !t || !squared) {
        free_scratch();
        return KV_CV_NO_MEMORY;
    }
    bool any_unset = false;
    // Each column's scan down and back up, all columns advanced together a row at a time so that
    // memory is walked in rows; every column's values are those of its own scan.
    for (int x = 0; x < kSide; ++x) g[x] = mask[x] == 0 ? 0 : none;
    for (int y = 1; y < kSide; ++y) {
        const std::uint8_t* m = mask + static_cast<std::ptrdiff_t>(y) * kSide;
        const std::int32_t* above = g + static_cast<std::ptrdiff_t>(y - 1) * kSide;
        std::int32_t* row = g + static_cast<std::ptrdiff_t>(y) * kSide;
        for (int x = 0; x < kSide; ++x) row[x] = m[x] == 0 ? 0 : above[x] + 1;
    }
    for (int y = kSide - 2; y >= 0; --y) {
        const std::int32_t* below = g + static_cast<std::ptrdiff_t>(y + 1) * kSide;
        std::int32_t* row = g + static_cast<std::ptrdiff_t>(y) * kSide;
        for (int x = 0; x < kSide; ++x) row[x] = below[x] < row[x] ? below[x] + 1 : row[x];
    }
    for (int i = 0; i < kPixels && !any_unset; ++i) any_unset = mask[i] == 0;
    if (!any_unset) {
        for (int i = 0; i < kPixels; ++i) output[i] = kNoUnsetDistance;
        free_scratch();
        return KV_CV_OK;
    }
    for (int y = 0; y < kSide; ++y) {
        float* out = output + static_cast<std::ptrdiff_t>(y) * kSide;
        // A row without a set pixel is all unset: every distance there is 0.
        if (!row_has_set_pixel(mask + static_cast<std::ptrdiff_t>(y) * kSide)) {
            std::fill(out, out + kSide, 0.0f);
            continue;
        }
        const std::int32_t* row = g + static_cast<std::ptrdiff_t>(y) * kSide;
        auto h2 = [&](std::int64_t i) { return static_cast<std::int64_t>(row[i]) * row[i]; };
        auto f = [&](std::int64_t x, std::int64_t i) { return (x - i) * (x - i) + h2(i); };
        auto sep = [&](std::int64_t i, std::int64_t u) { return (u * u - i * i + h2(u) - h2(i)) / (2 * (u - i)); };
        int q = 0;
        s[0] = 0;
        t[0] = 0;
        for (std::int64_t u = 1; u < kSide; ++u) {
            while (q >= 0 && f(t[q], s[q]) > f(t[q], u)) --q;
            if (q < 0) {
                q = 0;
                s[0] = u;
            } else {
                const std::int64_t w = 1 + sep(s[q], u);
                if (w < kSide) {
                    ++q;
                    s[q] = u;
                    t[q] = w;
                }
            }
        }
        // Parabola q is the lowest from t[q] (t rises with q, t[0] = 0) to the start of the next.
        for (std::int64_t x = kSide - 1; q >= 0; --q) {
            const std::int64_t i = s[q];
            const std::int64_t lift = h2(i);
            for (; x >= t[q]; --x) squared[x] = static_cast<std::int32_t>((x - i) * (x - i) + lift);
        }
        // The square roots of the row together (correctly rounded either way).
        int x = 0;
#if defined(__SSE2__)
        for (; x + 4 <= kSide; x += 4) {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(squared + x));
            const __m128 lo = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtepi32_pd(d)));
            const __m128 hi = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(d, d))));
            _mm_storeu_ps(out + x, _mm_movelh_ps(lo, hi));
        }
#endif
        for (; x < kSide; ++x) out[x] = static_cast<float>(std::sqrt(static_cast<double>(squared[x])));
    }
    free_scratch();
    return KV_CV_OK;
}

std::int32_t dilate_disc(const std::uint8_t* input, int size, std::uint8_t* output) {
    // reach[y * kSide + x]: horizontal distance to the nearest set pixel of row y (kSide when none);
    // a pixel is set when some row dy away holds a set pixel within the disc's half-width there.
    // Distances fit in 16 bits, so a row's comparisons run eight or sixteen to a register.
    // Masks are mostly a small shape on an empty frame: a row without a set pixel covers nothing,
    // so its reaches are never computed nor read, and an output row no set row reaches is cleared.
    std::int16_t* reach = static_cast<std::int16_t*>(std::malloc(sizeof(std::int16_t) * kPixels));
    if (!reach) return KV_CV_NO_MEMORY;
    bool row_set[kSide];
    for (int y = 0; y < kSide; ++y) {
        std::int16_t* r = reach + static_cast<std::ptrdiff_t>(y) * kSide;
        const std::uint8_t* in = input + static_cast<std::ptrdiff_t>(y) * kSide;
        row_set[y] = row_has_set_pixel(in);
        if (!row_set[y]) continue;
        // The nearest set pixel to the left, then the nearer of it and the one to the right, by
        // selections rather than branches (mask edges fall anywhere in a row). A side without a set
        // pixel counts as kSide away, as far as the frame's width.
        int last = -kSide;
        for (int x = 0; x < kSide; ++x) {
            last = in[x] != 0 ? x : last;
            r[x] = static_cast<std::int16_t>(std::min(x - last, kSide));
        }
        last = 2 * kSide;
        for (int x = kSide - 1; x >= 0; --x) {
            last = in[x] != 0 ? x : last;
            r[x] = static_cast<std::int16_t>(std::min<int>(r[x], last - x));
        }
    }
    std::int16_t half[2 * 64 + 1];
    for (int dy = -size; dy <= size; ++dy) {
        const int room = size * size - dy * dy;
        int h = 0;
        while ((h + 1) * (h + 1) <= room) ++h;
        half[dy + size] = static_cast<std::int16_t>(h);
    }
    // Row by row: each row the disc reaches marks, across the whole output row at once, the pixels
    // it covers; a pixel is set as soon as one row covers it, whatever the order of the rows.
    std::int16_t covered[kSide];
    for (int y = 0; y < kSide; ++y) {
        std::uint8_t* out = output + static_cast<std::ptrdiff_t>(y) * kSide;
        bool reached = false;
        for (int yy = std::max(y - size, 0); yy <= std::min(y + size, kSide - 1) && !reached; ++yy) reached = row_set[yy];
        if (!reached) {
            std::memset(out, 0, kSide);
            continue;
        }
        for (int x = 0; x < kSide; ++x) covered[x] = 0;
        for (int dy = -size; dy <= size; ++dy) {
            const int yy = y + dy;
            if (yy < 0 || yy >= kSide || !row_set[yy]) continue;
            const std::int16_t h = half[dy + size];
            const std::int16_t* r = reach + static_cast<std::ptrdiff_t>(yy) * kSide;
            for (int x = 0; x < kSide; ++x) covered[x] = static_cast<std::int16_t>(covered[x] | (r[x] <= h));
        }
        for (int x = 0; x < kSide; ++x) out[x] = static_cast<std::uint8_t>(covered[x]);
    }
    std::free(reach);
    return KV_CV_OK;
}

std::int32_t fill_polygon(const double* points, std::uint64_t count, std::uint8_t* output) {
    // Non-zero winding at each pixel's integer position, row by row: the crossings of the closed
    // outline with the row (half-open in y), summed over those right of the pixel.
    struct Crossing {
        double x;
        int dir;
    };
    Crossing* crossings = static_cast<Crossing*>(std::malloc(sizeof(Crossing) * count));
    if (!crossings) return KV_CV_NO_MEMORY;
    // An edge crosses row py only when py lies in [min(ay, by), max(ay, by)): rows outside the
    // outline's extent meet none and stay as they are.
    double top = points[1];
    double bottom = points[1];
    for (std::uint64_t i = 1; i < count; ++i) {
        top = std::min(top, points[2 * i + 1]);
        bottom = std::max(bottom, points[2 * i + 1]);
    }
    const int first_row = top <= 0 ? 0 : (top >= kSide ? kSide : static_cast<int>(std::ceil(top)));
    for (int y = first_row; y < kSide && y < bottom; ++y) {
        const double py = y;
        std::uint64_t n = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t j = i + 1 == count ? 0 : i + 1;
            const double ax = points[2 * i], ay = points[2 * i + 1];
            const double bx = points[2 * j], by = points[2 * j + 1];
            int dir = 0;
            if (ay <= py && by > py) dir = 1;
            else if (by <= py && ay > py) dir = -1;
            if (dir == 0) continue;
            crossings[n++] = Crossing{ax + (py - ay) * (bx - ax) / (by - ay), dir};
        }
        // Insertion sort: a row meets few edges of the outlines the engine draws.
        for (std::uint64_t i = 1; i < n; ++i) {
            const Crossing c = crossings[i];
            std::uint64_t k = i;
            while (k > 0 && crossings[k - 1].x > c.x) {
                crossings[k] = crossings[k - 1];
                --k;
            }
            crossings[k] = c;
        }
        int winding = 0;
        for (std::uint64_t i = 0; i < n; ++i) winding += crossings[i].dir;
        // Pixel x counts the crossings at x or left of it as passed. Between two crossings the
        // winding holds, so the pixels before the next crossing (those below it: x < c exactly
        // when x < ceil(c)) are set as one span.
        std::uint8_t* row = output + static_cast<std::ptrdiff_t>(y) * kSide;
        int x = 0;
        for (std::uint64_t i = 0; i <= n && x < kSide; ++i) {
            // A crossing that is not a number (from coordinates near the largest doubles) is never
            // passed, and nor is any after it.
            const bool passed = i < n && !std::isnan(crossings[i].x);
            int end = kSide;
            if (passed) {
                const double c = crossings[i].x;
                end = c <= 0 ? 0 : (c >= kSide ? kSide : static_cast<int>(std::ceil(c)));
            }
            if (end > x) {
                if (winding != 0) std::memset(row + x, 1, static_cast<std::size_t>(end - x));
                x = end;
            }
            if (passed) winding -= crossings[i].dir;
        }
    }
    std::free(crossings);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t j = i + 1 == count ? 0 : i + 1;
        mark_segment(points[2 * i], points[2 * i + 1], points[2 * j], points[2 * j + 1], 0.5, output);
    }
    return KV_CV_OK;
}

std::int32_t stroke_polyline(const double* points, std::uint64_t count, double half_width, std::uint8_t* output) {
    if (count == 1) {
        mark_segment(points[0], points[1], points[0], points[1], half_width, output);
        return KV_CV_OK;
    }
    for (std::uint64_t i = 0; i + 1 < count; ++i) {
        mark_segment(points[2 * i], points[2 * i + 1], points[2 * i + 2], points[2 * i + 3], half_width, output);
    }
    return KV_CV_OK;
}

}  // namespace corv::cv_provider
