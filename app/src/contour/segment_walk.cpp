#include "contour/segment_walk.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <gmpxx.h>

#include "contour/disc_tests.hpp"

namespace corv {
namespace {

bool less_than(const CrossingParameter& a, const CrossingParameter& b) { return a.num * b.den < b.num * a.den; }
bool same_value(const CrossingParameter& a, const CrossingParameter& b) { return a.num * b.den == b.num * a.den; }

mpz_class to_mpz(i128 v) {
    const bool negative = v < 0;
    const u128 magnitude = negative ? -static_cast<u128>(v) : static_cast<u128>(v);
    mpz_class result = static_cast<unsigned long>(magnitude >> 64);
    result <<= 64;
    result += static_cast<unsigned long>(magnitude & ~std::uint64_t{0});
    return negative ? mpz_class(-result) : result;
}

// Quotient (floor) of a / b for b > 0, and whether the division is exact, as a pixel index: values
// far outside the raster are pinned just outside it.
struct PixelCoordinate {
    i128 index = 0;
    bool exact = false;
};

PixelCoordinate pixel_coordinate(i128 a, i128 b, i128) {
    const i128 q = floor_div(a, b);
    return {q, a - q * b == 0};
}

PixelCoordinate pixel_coordinate(const mpz_class& a, const mpz_class& b, i128 bound) {
    mpz_class q, r;
    mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    i128 index = 0;
    if (q < -1) {
        index = -2;
    } else if (q > mpz_class(static_cast<long>(std::min<i128>(bound, INT64_MAX - 1)))) {
        index = bound + 1;
    } else {
        index = q.get_si();
    }
    return {index, r == 0};
}

bool any_foreground(const CrossingWalkContext& c, PixelCoordinate column, PixelCoordinate row) {
    for (i128 r = row.index - (row.exact ? 1 : 0); r <= row.index; ++r) {
        if (r < 0 || r >= c.rows) continue;
        for (i128 col = column.index - (column.exact ? 1 : 0); col <= column.index; ++col) {
            if (col < 0 || col >= c.columns) continue;
            if (c.mask[static_cast<std::size_t>(r * c.columns + col)] != 0) return true;
        }
    }
    return false;
}

// The walk over sorted parameters, with midpoints computed in N (128-bit integers, or GMP integers
// where the products could exceed 128 bits).
template <class N, class To>
bool walk_sorted(const CrossingWalkContext& c, std::span<const CrossingParameter> p, To to) {
    const N wx1 = to(c.wx1), wdx = to(c.wdx), hy1 = to(c.hy1), hdy = to(c.hdy);
    const N fw = to(c.frame_w), fh = to(c.frame_h);
    std::size_t prev = 0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        const CrossingParameter& a = p[prev];
        const CrossingParameter& b = p[i];
        if (same_value(a, b)) continue;
        const N D = N(2) * to(a.den) * to(b.den);
        const N K = to(a.num) * to(b.den) + to(b.num) * to(a.den);
        const PixelCoordinate column = pixel_coordinate(N(wx1 * D + wdx * K), N(fw * D), c.columns);
        const PixelCoordinate row = pixel_coordinate(N(hy1 * D + hdy * K), N(fh * D), c.rows);
        if (!any_foreground(c, column, row)) return false;
        prev = i;
    }
    return true;
}

long double magnitude(i128 v) { return static_cast<long double>(v < 0 ? -v : v); }

bool inside_closed_frame(std::int64_t frame_w, std::int64_t frame_h, std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x <= frame_w && y <= frame_h;
}

bool pixel_under_point(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                       std::int64_t frame_h, std::int64_t x, std::int64_t y) {
    return mask[pixel_index_at_point(x, y, w, h, frame_w, frame_h)] != 0;
}

// Crossings of the boundaries k*size strictly between the scaled ends a and b.
template <class Push>
void boundary_crossings(i128 a, i128 b, i128 size, Push push) {
    if (a == b) return;
    const i128 lo = std::min(a, b), hi = std::max(a, b);
    i128 den = b - a;
    const bool flip = den < 0;
    if (flip) den = -den;
    for (i128 k = floor_div(lo, size) + 1; k <= floor_div(hi - 1, size); ++k) {
        const i128 num = k * size - a;
        push(CrossingParameter{flip ? -num : num, den});
    }
}

// Whether every pixel whose closed square lies within a small margin of the segment is inside the
// raster and foreground. The walk only ever looks at pixels whose closed square holds a point of the
// segment (the midpoint of a stretch between crossings), so when this holds the walk answers true;
// when it does not, nothing is decided. The margin, 1/1024 pixel, is far above the rounding of the
// pixel-scaled coordinates in doubles, which stay below 2^30.
bool strip_all_foreground(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                          std::int64_t frame_h, std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
    constexpr double kMargin = 1.0 / 1024.0;
    constexpr double kReach = 0x1p30;
    if (frame_w <= 0 || frame_h <= 0 || w == 0 || h == 0 || w > (std::uint64_t{1} << 30) ||
        h > (std::uint64_t{1} << 30))
        return false;
    const double sx = static_cast<double>(w) / static_cast<double>(frame_w);
    const double sy = static_cast<double>(h) / static_cast<double>(frame_h);
    const double ax = static_cast<double>(x1) * sx, ay = static_cast<double>(y1) * sy;
    const double bx = static_cast<double>(x2) * sx, by = static_cast<double>(y2) * sy;
    if (!(std::fabs(ax) < kReach && std::fabs(ay) < kReach && std::fabs(bx) < kReach && std::fabs(by) < kReach))
        return false;
    const double wide = static_cast<double>(w), high = static_cast<double>(h);
    const double x_lo = std::min(ax, bx) - kMargin, x_hi = std::max(ax, bx) + kMargin;
    const double y_lo = std::min(ay, by) - kMargin, y_hi = std::max(ay, by) + kMargin;
    if (!(x_lo >= 0 && y_lo >= 0 && x_hi < wide && y_hi < high)) return false;
    const auto r_lo = static_cast<std::uint64_t>(y_lo), r_hi = static_cast<std::uint64_t>(y_hi);
    const double dx = bx - ax, dy = by - ay;
    for (std::uint64_t r = r_lo; r <= r_hi; ++r) {
        // The stretch of the segment whose ordinate lies within the margin of this row.
        double left = x_lo, right = x_hi;
        if (std::fabs(dy) > 1e-9) {
            const double ta = (static_cast<double>(r) - kMargin - ay) / dy;
            const double tb = (static_cast<double>(r) + 1.0 + kMargin - ay) / dy;
            const double t0 = std::max(0.0, std::min(ta, tb)), t1 = std::min(1.0, std::max(ta, tb));
            if (t0 <= t1) {
                const double pa = ax + t0 * dx, pb = ax + t1 * dx;
                left = std::max(x_lo, std::min(pa, pb) - kMargin);
                right = std::min(x_hi, std::max(pa, pb) + kMargin);
            }
        }
        const std::uint8_t* pixels = mask.data() + r * w;
        for (auto c = static_cast<std::uint64_t>(left); c <= static_cast<std::uint64_t>(right); ++c)
            if (pixels[c] == 0) return false;
    }
    return true;
}

}  // namespace

bool walk_segment_crossings(const CrossingWalkContext& context, std::span<CrossingParameter> parameters) {
    if (parameters.size() <= 20) {
        for (std::size_t i = 1; i < parameters.size(); ++i) {
            const CrossingParameter item = parameters[i];
            std::size_t j = i;
            for (; j > 0 && less_than(item, parameters[j - 1]); --j) parameters[j] = parameters[j - 1];
            parameters[j] = item;
        }
    } else {
        std::sort(parameters.begin(), parameters.end(), less_than);
    }
    // Midpoint numerators reach 2 m^2 times the scaled coordinates (m: the largest parameter term).
    long double m = 1;
    for (const auto& p : parameters) m = std::max({m, magnitude(p.num), magnitude(p.den)});
    const long double reach = magnitude(context.wx1) + magnitude(context.wdx) + magnitude(context.hy1) +
                              magnitude(context.hdy) + magnitude(context.frame_w) + magnitude(context.frame_h);
    if (2.0L * m * m * reach < 0x1p124L) {
        return walk_sorted<i128>(context, parameters, [](i128 v) { return v; });
    }
    return walk_sorted<mpz_class>(context, parameters, to_mpz);
}

bool segment_in_mask(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                     std::int64_t frame_h, std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
    if (x1 == x2 && y1 == y2) return pixel_under_point(mask, w, h, frame_w, frame_h, x1, y1);
    // A segment with an end strictly outside the frame has a stretch of positive length outside the
    // raster, whose midpoint pixels all lie outside: the walk would refuse it. Deciding here keeps the
    // crossing list within the raster's own boundaries.
    if (!inside_closed_frame(frame_w, frame_h, x1, y1) || !inside_closed_frame(frame_w, frame_h, x2, y2)) return false;
    const i128 W = static_cast<i128>(w), H = static_cast<i128>(h);
    const i128 X1 = W * x1, X2 = W * x2, Y1 = H * y1, Y2 = H * y2;

    constexpr std::size_t kFixed = 64;
    std::array<CrossingParameter, kFixed> fixed;
    std::vector<CrossingParameter> grown;
    std::size_t count = 2;
    fixed[0] = {0, 1};
    fixed[1] = {1, 1};
    auto push = [&](const CrossingParameter& p) {
        if (count < kFixed) {
            fixed[count++] = p;
            return;
        }
        if (grown.empty()) grown.assign(fixed.begin(), fixed.end());
        grown.push_back(p);
        ++count;
    };
    boundary_crossings(X1, X2, frame_w, push);
    boundary_crossings(Y1, Y2, frame_h, push);

    const CrossingWalkContext context{X1, X2 - X1, Y1, Y2 - Y1, frame_w, frame_h, H, W, mask};
    if (grown.empty()) return walk_segment_crossings(context, std::span(fixed.data(), count));
    return walk_segment_crossings(context, grown);
}

bool segment_in_mask_fast(std::span<const std::uint8_t> mask, std::span<const std::uint32_t> field, std::uint64_t w,
                          std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h, std::int64_t x1,
                          std::int64_t y1, std::int64_t x2, std::int64_t y2) {
    if (x1 == x2 && y1 == y2) return pixel_under_point(mask, w, h, frame_w, frame_h, x1, y1);
    const i128 W = static_cast<i128>(w), H = static_cast<i128>(h);
    // Distance shortcut: a segment whose every point lies nearer to the midpoint's lattice node than
    // the node's distance to the background (with 2.5 half-pixels to spare) stays on foreground.
    if (static_cast<i128>(frame_w) * H == static_cast<i128>(frame_h) * W) {
        const i128 sx = static_cast<i128>(x1) + x2, sy = static_cast<i128>(y1) + y2;
        const i128 mx = sx / 2, my = sy / 2;  // truncated halves
        if (my <= frame_h && mx <= frame_w && sx >= -1 && sy >= -1) {
            const i128 col = std::clamp<i128>(mx * 2 * W / frame_w, 0, 2 * W);
            const i128 row = std::clamp<i128>(my * 2 * H / frame_h, 0, 2 * H);
            const double v = field[static_cast<std::size_t>(row * (2 * W + 1) + col)];
            const double len = std::hypot(static_cast<double>(x2) - static_cast<double>(x1),
                                          static_cast<double>(y2) - static_cast<double>(y1));
            const double step = static_cast<double>(frame_w) / (2.0 * static_cast<double>(w));
            const double need = 0.5 * len / step + 2.5;
            if (v > 4 && v >= need * need) return true;
        }
    }
    // Small-box shortcut: every pixel of the segment's bounding box is foreground.
    auto inside = [&](std::int64_t x, std::int64_t y) { return x >= 0 && x < frame_w && y >= 0 && y < frame_h; };
    if (inside(x1, y1) && inside(x2, y2)) {
        const i128 c0 = floor_div(static_cast<i128>(std::min(x1, x2)) * W, frame_w);
        const i128 c1 = std::min(floor_div(static_cast<i128>(std::max(x1, x2)) * W, frame_w), W - 1);
        const i128 r0 = floor_div(static_cast<i128>(std::min(y1, y2)) * H, frame_h);
        const i128 r1 = std::min(floor_div(static_cast<i128>(std::max(y1, y2)) * H, frame_h), H - 1);
        if ((c1 - c0 + 1) * (r1 - r0 + 1) <= 64) {
            bool all = true;
            for (i128 r = r0; r <= r1 && all; ++r)
                for (i128 c = c0; c <= c1 && all; ++c) all = mask[static_cast<std::size_t>(r * W + c)] != 0;
            if (all) return true;
        }
    }
    if (strip_all_foreground(mask, w, h, frame_w, frame_h, x1, y1, x2, y2)) return true;
    return segment_in_mask(mask, w, h, frame_w, frame_h, x1, y1, x2, y2);
}

ChainSpacing measure_chain_spacing(i128 pitch_sq, const RegionRaster& raster, std::span<const UnitPoint> points) {
    ChainSpacing result;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const UnitPoint a = points[i - 1], b = points[i];
        const i128 d_sq = squared_distance(a, b);
        if (result.largest_sq < d_sq) result.largest_sq = d_sq;
        if (9 * pitch_sq < 4 * d_sq) ++result.long_links;
        if (!segment_in_mask(raster.mask, raster.w, raster.h, raster.frame_w, raster.frame_h, a.x, a.y, b.x, b.y)) {
            ++result.outside_links;
        }
    }
    return result;
}

}  // namespace corv
