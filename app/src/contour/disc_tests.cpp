#include "contour/disc_tests.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "common/exact_rounding.hpp"

namespace corv {
namespace {

bool inside_frame(std::int64_t frame_w, std::int64_t frame_h, std::int64_t x, std::int64_t y, std::int64_t r) {
    const i128 X = x, Y = y, R = r;
    return !(Y + R > frame_h || X + R > frame_w || X - R < 0 || Y - R < 0);
}

// Distance from c to the closed span [lo, hi] (0 inside it), in the width of c (64 or 128 bits).
template <class Int>
Int span_distance(Int c, std::type_identity_t<Int> lo, std::type_identity_t<Int> hi) {
    if (c < lo) return lo - c;
    if (c > hi) return c - hi;
    return 0;
}

bool fits_62(i128 v) { return v > -(i128(1) << 62) && v < (i128(1) << 62); }

// A disc in the common integer units of disc_fits_in_mask: centre, radius and the pixel sizes.
struct Disc64 {
    std::int64_t cx, cy, radius, column_size, row_size;
};

// One bit 0x80 in every byte of v that is zero, and no other bit (exact for every byte, unlike the
// borrowing test).
std::uint64_t zero_bytes(std::uint64_t v) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((v & kLow7) + kLow7) | v | kLow7);
}

bool disc_fits_in_mask_64(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, const Disc64& d,
                          std::int64_t c_lo, std::int64_t c_hi, std::int64_t r_lo, std::int64_t r_hi) {
    (void)h;
    const std::int64_t radius_sq = d.radius * d.radius;
    // Only background pixels can refuse the disc, and most rows of a disc near an edge hold none: a
    // row is read eight pixels at a time and only its zero pixels get the distance test.
    auto hits = [&](std::int64_t col, std::int64_t dy_sq) {
        const std::int64_t dx = span_distance(d.cx, d.column_size * col, d.column_size * (col + 1));
        return dx < d.radius && dx * dx + dy_sq < radius_sq;
    };
    for (std::int64_t row = r_lo; row <= r_hi; ++row) {
        const std::int64_t dy = span_distance(d.cy, d.row_size * row, d.row_size * (row + 1));
        if (dy >= d.radius) continue;  // dy * dy >= radius_sq, without a product that could pass 63 bits
        const std::int64_t dy_sq = dy * dy;
        const std::uint8_t* pixels = mask.data() + static_cast<std::uint64_t>(row) * w;
        std::int64_t col = c_lo;
        for (; col + 8 <= c_hi + 1; col += 8) {
            std::uint64_t v = 0;
            std::memcpy(&v, pixels + col, sizeof v);
            for (std::uint64_t zeros = zero_bytes(v); zeros != 0; zeros &= zeros - 1) {
                // Byte k of the word is pixel col + k on a little-endian machine, and so in memory order.
                const int byte = std::countr_zero(zeros) / 8;
                const int k = std::endian::native == std::endian::little ? byte : 7 - byte;
                if (hits(col + k, dy_sq)) return false;
            }
        }
        for (; col <= c_hi; ++col) {
            if (pixels[static_cast<std::uint64_t>(col)] == 0 && hits(col, dy_sq)) return false;
        }
    }
    return true;
}

bool disc_fits_in_mask(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                       std::int64_t frame_h, std::int64_t x, std::int64_t y, std::int64_t r) {
    const i128 W = static_cast<i128>(w), H = static_cast<i128>(h);
    const i128 Fw = frame_w, Fh = frame_h;
    // Common integer units: square pixels need only the factor w, others w*h.
    const bool square = Fw * H == Fh * W;
    const i128 scale = square ? W : W * H;
    const i128 cx = scale * x, cy = scale * y, radius = scale * r;
    const i128 column_size = square ? Fw : Fw * H;
    const i128 row_size = square ? Fw : Fh * W;
    const i128 radius_sq = radius * radius;

    const i128 left = W * (static_cast<i128>(x) - r), right = W * (static_cast<i128>(x) + r);
    const i128 top = H * (static_cast<i128>(y) - r), bottom = H * (static_cast<i128>(y) + r);
    // Every quantity below stays within 62 bits and every product of two within 63 when these do
    // (the distances measured are below the radius): the same test in 64-bit arithmetic, without the
    // 128-bit divisions.
    if (fits_62(cx) && fits_62(cy) && fits_62(column_size * (W + 1)) && fits_62(row_size * (H + 1)) &&
        radius >= 0 && radius < (i128(1) << 31) && fits_62(left) && fits_62(right) && fits_62(top) &&
        fits_62(bottom) && Fw > 0 && Fh > 0 && fits_62(Fw) && fits_62(Fh)) {
        return disc_fits_in_mask_64(mask, w, h, Disc64{static_cast<std::int64_t>(cx), static_cast<std::int64_t>(cy),
                                                       static_cast<std::int64_t>(radius),
                                                       static_cast<std::int64_t>(column_size),
                                                       static_cast<std::int64_t>(row_size)},
                                    std::max<std::int64_t>(0, floor_divide(static_cast<std::int64_t>(left),
                                                                           static_cast<std::int64_t>(Fw))),
                                    std::min<std::int64_t>(static_cast<std::int64_t>(W) - 1,
                                                           floor_divide(static_cast<std::int64_t>(right),
                                                                        static_cast<std::int64_t>(Fw))),
                                    std::max<std::int64_t>(0, floor_divide(static_cast<std::int64_t>(top),
                                                                           static_cast<std::int64_t>(Fh))),
                                    std::min<std::int64_t>(static_cast<std::int64_t>(H) - 1,
                                                           floor_divide(static_cast<std::int64_t>(bottom),
                                                                        static_cast<std::int64_t>(Fh))));
    }
    const i128 c_lo = std::max<i128>(0, floor_div(left, Fw));
    const i128 c_hi = std::min<i128>(W - 1, floor_div(right, Fw));
    const i128 r_lo = std::max<i128>(0, floor_div(top, Fh));
    const i128 r_hi = std::min<i128>(H - 1, floor_div(bottom, Fh));
    for (i128 row = r_lo; row <= r_hi; ++row) {
        const i128 dy = span_distance(cy, row_size * row, row_size * (row + 1));
        if (dy * dy >= radius_sq) continue;
        const std::uint8_t* pixels = mask.data() + static_cast<std::uint64_t>(row) * w;
        for (i128 col = c_lo; col <= c_hi; ++col) {
            if (pixels[static_cast<std::uint64_t>(col)] != 0) continue;
            const i128 dx = span_distance(cx, column_size * col, column_size * (col + 1));
            if (dx * dx + dy * dy < radius_sq) return false;
        }
    }
    return true;
}

// disc_fits_in_mask for square pixels, a frame below 2^30 units, fewer than 2^20 pixels a side and a
// disc inside the frame, as the field's 64-bit road has checked. There the common units are w times
// the frame's and every bound of the 64-bit scan holds but the radius's (checked here): the same scan
// with the same box, without the 128-bit set-up. The box's sides are not negative, so dividing
// rounds down.
bool disc_fits_in_mask_bounded(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                               std::int64_t frame_w, std::int64_t frame_h, std::int64_t x, std::int64_t y,
                               std::int64_t r) {
    const auto W = static_cast<std::int64_t>(w), H = static_cast<std::int64_t>(h);
    const std::int64_t radius = W * r;
    if (radius >= (std::int64_t{1} << 31)) return disc_fits_in_mask(mask, w, h, frame_w, frame_h, x, y, r);
    return disc_fits_in_mask_64(mask, w, h, Disc64{W * x, W * y, radius, frame_w, frame_w},
                                std::max<std::int64_t>(0, W * (x - r) / frame_w),
                                std::min<std::int64_t>(W - 1, W * (x + r) / frame_w),
                                std::max<std::int64_t>(0, H * (y - r) / frame_h),
                                std::min<std::int64_t>(H - 1, H * (y + r) / frame_h));
}

// Smallest n with n*n >= q (q >= 0).
i128 ceil_sqrt(i128 q) {
    if (q <= 0) return 0;
    auto n = static_cast<i128>(std::sqrt(static_cast<double>(q)));
    while (n > 0 && n * n > q) --n;
    while (n * n < q) ++n;
    return n;
}

// Smallest n with n*n >= q (0 <= q < 2^62).
std::int64_t ceil_sqrt_64(std::int64_t q) {
    if (q <= 0) return 0;
    auto n = static_cast<std::int64_t>(std::sqrt(static_cast<double>(q)));
    while (n > 0 && n * n > q) --n;
    while (n * n < q) ++n;
    return n;
}

// The lattice node nearest to (x, y), with square pixels (2w / frame_w the scale of both axes), and n,
// the least whole number not below the centre's offset from it in units of frame_w / (2w). In 64 bits:
// with a frame below 2^30 units, fewer than 2^20 pixels a side and the centre inside the frame every
// product fits 62 bits.
struct LatticeNode {
    std::int64_t i, j, n;
};

[[gnu::always_inline]] inline LatticeNode nearest_node_64(std::int64_t frame_w, std::int64_t w, std::int64_t h,
                                                          std::int64_t x, std::int64_t y) {
    const std::int64_t tw = 2 * w;
    const std::int64_t j = std::clamp<std::int64_t>(floor_divide(tw * x + frame_w / 2, frame_w), 0, tw);
    const std::int64_t i = std::clamp<std::int64_t>(floor_divide(tw * y + frame_w / 2, frame_w), 0, 2 * h);
    const std::int64_t dx = tw * x - frame_w * j, dy = tw * y - frame_w * i;
    return {i, j, ceil_sqrt_64(dx * dx + dy * dy)};
}

// The verdict from node (i, j) of the field, n as nearest_node_64 gives it: the disc fits when the
// node's reach covers the offset and the radius, fails when the radius passes the offset by more than
// the reach, and is left to the mask otherwise. `Int` holds the node, the offset and the radius in
// those units (2w * r); 64 bits do for the road that checked its bounds, the squares are taken in 128.
template <class Int>
bool disc_fits_at_node(std::span<const std::uint8_t> mask, std::span<const std::uint32_t> field, std::uint64_t w,
                       std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h, std::int64_t x, std::int64_t y,
                       std::int64_t r, Int i, Int j, Int n) {
    const Int two_w = 2 * static_cast<Int>(w);
    // The squared distance from the node to the nearest background.
    const i128 reach_sq = static_cast<i128>(static_cast<Int>(frame_w) * frame_w) *
                          field[static_cast<std::uint64_t>(i * (two_w + 1) + j)];
    const Int S = two_w * r;
    if (reach_sq >= static_cast<i128>(n + S) * (n + S)) return true;
    if (n < S && reach_sq < static_cast<i128>(S - n) * (S - n)) return false;
    if constexpr (std::is_same_v<Int, std::int64_t>)
        return disc_fits_in_mask_bounded(mask, w, h, frame_w, frame_h, x, y, r);
    return disc_fits_in_mask(mask, w, h, frame_w, frame_h, x, y, r);
}

}  // namespace

bool disc_fits_exact(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                     std::int64_t frame_h, std::int64_t x, std::int64_t y, std::int64_t r) {
    if (!inside_frame(frame_w, frame_h, x, y, r)) return false;
    return disc_fits_in_mask(mask, w, h, frame_w, frame_h, x, y, r);
}

bool disc_fits_distance_field(std::span<const std::uint8_t> mask, std::span<const std::uint32_t> field,
                              std::uint64_t w, std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h,
                              std::int64_t x, std::int64_t y, std::int64_t r) {
    // The ring and band solvers ask this for every candidate centre. Square pixels, a frame below
    // 2^30 units, fewer than 2^20 pixels a side and a disc inside the frame: the node search and the
    // two bounds below in 64 bits (their squares in 128), the same numbers as the general road.
    constexpr std::int64_t kFrameBound = std::int64_t{1} << 30;
    constexpr std::uint64_t kSideBound = std::uint64_t{1} << 20;
    if (frame_w > 0 && frame_w < kFrameBound && frame_h > 0 && frame_h < kFrameBound && w < kSideBound &&
        h < kSideBound && r >= 0 && r < kFrameBound && x >= r && y >= r && x <= frame_w - r && y <= frame_h - r) {
        const auto sw = static_cast<std::int64_t>(w), sh = static_cast<std::int64_t>(h);
        if (frame_w * sh == frame_h * sw) {
            const LatticeNode node = nearest_node_64(frame_w, sw, sh, x, y);
            return disc_fits_at_node<std::int64_t>(mask, field, w, h, frame_w, frame_h, x, y, r, node.i, node.j,
                                                   node.n);
        }
    }
    if (!inside_frame(frame_w, frame_h, x, y, r)) return false;
    const i128 W = static_cast<i128>(w), H = static_cast<i128>(h), Fw = frame_w, Fh = frame_h;
    if (Fw * H != Fh * W) return disc_fits_in_mask(mask, w, h, frame_w, frame_h, x, y, r);
    // The centre lies inside the frame here, so with a frame below 2^30 units and fewer than 2^20
    // pixels a row the node search of the road above holds (a radius it turned away, negative or past
    // the frame, is only taken in 128 bits).
    if (Fw > 0 && Fw < (i128(1) << 30) && W < (i128(1) << 20) && H < (i128(1) << 20) && x >= 0 && y >= 0 &&
        x <= Fw && y <= frame_h && frame_h < (std::int64_t{1} << 30)) {
        const LatticeNode node =
            nearest_node_64(frame_w, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h), x, y);
        return disc_fits_at_node<i128>(mask, field, w, h, frame_w, frame_h, x, y, r, node.i, node.j, node.n);
    }
    // Nearest lattice node; with square pixels 2w/Fw is the scale of both axes.
    const i128 two_w = 2 * W;
    const i128 j = std::clamp<i128>(floor_div(two_w * x + Fw / 2, Fw), 0, 2 * W);
    const i128 i = std::clamp<i128>(floor_div(two_w * y + Fw / 2, Fw), 0, 2 * H);
    const i128 dx = two_w * x - Fw * j, dy = two_w * y - Fw * i;
    return disc_fits_at_node<i128>(mask, field, w, h, frame_w, frame_h, x, y, r, i, j,
                                   ceil_sqrt(dx * dx + dy * dy));  // never below the true offset
}

std::uint64_t pixel_index_at_point(std::int64_t x, std::int64_t y, std::uint64_t w, std::uint64_t h,
                                   std::int64_t frame_w, std::int64_t frame_h) {
    const i128 column = std::clamp<i128>(floor_div(static_cast<i128>(x) * static_cast<i128>(w), frame_w), 0,
                                         static_cast<i128>(w) - 1);
    const i128 row = std::clamp<i128>(floor_div(static_cast<i128>(y) * static_cast<i128>(h), frame_h), 0,
                                      static_cast<i128>(h) - 1);
    return static_cast<std::uint64_t>(row) * w + static_cast<std::uint64_t>(column);
}

std::uint32_t label_at_point(std::int64_t x, std::int64_t y, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                             std::int64_t frame_h, std::span<const std::uint32_t> labels) {
    return labels[pixel_index_at_point(x, y, w, h, frame_w, frame_h)];
}

UnitPoint point_at_length(std::span<const UnitPoint> points, std::span<const double> cumulative, double s) {
    const std::size_t n = points.size();
    if (n == 1 || s <= 0) return points.front();
    const double total = cumulative.empty() ? 0.0 : cumulative[n - 1];
    if (s >= total) return points[n - 1];
    const auto after = std::upper_bound(cumulative.begin(), cumulative.begin() + static_cast<std::ptrdiff_t>(n), s);
    std::size_t k = after == cumulative.begin() ? 0 : static_cast<std::size_t>(after - cumulative.begin()) - 1;
    k = std::min(k, n - 2);
    const double seg = cumulative[k + 1] - cumulative[k];
    const double t = seg > 1e-9 ? (s - cumulative[k]) / seg : 0.0;
    const auto along = [t](std::int64_t a, std::int64_t b) {
        const double from = static_cast<double>(a);
        return round_to_units((static_cast<double>(b) - from) * t + from);
    };
    return {along(points[k].x, points[k + 1].x), along(points[k].y, points[k + 1].y)};
}

}  // namespace corv
