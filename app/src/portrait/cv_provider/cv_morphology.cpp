// The provider's mask kernels: exact Euclidean distances, disc dilation and path rasterisation.

#include <cmath>
#include <cstdint>
#include <cstdlib>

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

}  // namespace

std::int32_t distance_to_unset(const std::uint8_t* mask, float* output) {
    // Meijster's two-phase exact transform: per column the distance to the nearest unset pixel, then
    // per row the lower envelope of the parabolas (x - i)^2 + g(i)^2, all in integers.
    constexpr std::int64_t none = 2 * kSide;  // a column without an unset pixel
    std::int64_t* g = static_cast<std::int64_t*>(std::malloc(sizeof(std::int64_t) * kPixels));
    std::int64_t* s = static_cast<std::int64_t*>(std::malloc(sizeof(std::int64_t) * kSide));
    std::int64_t* t = static_cast<std::int64_t*>(std::malloc(sizeof(std::int64_t) * kSide));
    if (!g || !s || !t) {
        std::free(g);
        std::free(s);
        std::free(t);
        return KV_CV_NO_MEMORY;
    }
    bool any_unset = false;
    for (int x = 0; x < kSide; ++x) {
        g[x] = mask[x] == 0 ? 0 : none;
        for (int y = 1; y < kSide; ++y) {
            g[y * kSide + x] = mask[y * kSide + x] == 0 ? 0 : g[(y - 1) * kSide + x] + 1;
        }
        for (int y = kSide - 2; y >= 0; --y) {
            if (g[(y + 1) * kSide + x] < g[y * kSide + x]) g[y * kSide + x] = g[(y + 1) * kSide + x] + 1;
        }
    }
    for (int i = 0; i < kPixels && !any_unset; ++i) any_unset = mask[i] == 0;
    if (!any_unset) {
        for (int i = 0; i < kPixels; ++i) output[i] = kNoUnsetDistance;
        std::free(g);
        std::free(s);
        std::free(t);
        return KV_CV_OK;
    }
    for (int y = 0; y < kSide; ++y) {
        const std::int64_t* row = g + static_cast<std::ptrdiff_t>(y) * kSide;
        auto f = [&](std::int64_t x, std::int64_t i) { return (x - i) * (x - i) + row[i] * row[i]; };
        auto sep = [&](std::int64_t i, std::int64_t u) {
            return (u * u - i * i + row[u] * row[u] - row[i] * row[i]) / (2 * (u - i));
        };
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
        for (std::int64_t x = kSide - 1; x >= 0; --x) {
            output[y * kSide + x] = static_cast<float>(std::sqrt(static_cast<double>(f(x, s[q]))));
            if (x == t[q]) --q;
        }
    }
    std::free(g);
    std::free(s);
    std::free(t);
    return KV_CV_OK;
}

std::int32_t dilate_disc(const std::uint8_t* input, int size, std::uint8_t* output) {
    // reach[y * kSide + x]: horizontal distance to the nearest set pixel of row y (kSide when none);
    // a pixel is set when some row dy away holds a set pixel within the disc's half-width there.
    std::int32_t* reach = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * kPixels));
    if (!reach) return KV_CV_NO_MEMORY;
    for (int y = 0; y < kSide; ++y) {
        std::int32_t* r = reach + static_cast<std::ptrdiff_t>(y) * kSide;
        const std::uint8_t* in = input + static_cast<std::ptrdiff_t>(y) * kSide;
        std::int32_t last = -1;
        for (int x = 0; x < kSide; ++x) {
            if (in[x] != 0) last = x;
            r[x] = last < 0 ? kSide : x - last;
        }
        last = -1;
        for (int x = kSide - 1; x >= 0; --x) {
            if (in[x] != 0) last = x;
            if (last >= 0 && last - x < r[x]) r[x] = last - x;
        }
    }
    std::int32_t half[2 * 64 + 1];
    for (int dy = -size; dy <= size; ++dy) {
        const int room = size * size - dy * dy;
        int h = 0;
        while ((h + 1) * (h + 1) <= room) ++h;
        half[dy + size] = h;
    }
    // Row by row: each row the disc reaches sets, across the whole output row at once, the pixels
    // it covers; a pixel is set as soon as one row covers it, whatever the order of the rows.
    for (int y = 0; y < kSide; ++y) {
        std::uint8_t* out = output + static_cast<std::ptrdiff_t>(y) * kSide;
        for (int x = 0; x < kSide; ++x) out[x] = 0;
        for (int dy = -size; dy <= size; ++dy) {
            const int yy = y + dy;
            if (yy < 0 || yy >= kSide) continue;
            const std::int32_t h = half[dy + size];
            const std::int32_t* r = reach + static_cast<std::ptrdiff_t>(yy) * kSide;
            for (int x = 0; x < kSide; ++x) out[x] |= static_cast<std::uint8_t>(r[x] <= h);
        }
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
    for (int y = 0; y < kSide; ++y) {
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
        std::uint64_t next = 0;
        for (int x = 0; x < kSide; ++x) {
            while (next < n && crossings[next].x <= x) winding -= crossings[next++].dir;
            if (winding != 0) output[y * kSide + x] = 1;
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
