/*
 * Turns physical points into places on a row-major field of (2w + 1) x (2h + 1) squared distances
 * and reads it there. The gradient rounds a point to one node and differences its neighbours,
 * while the other three point readings share one lookup of the enclosing cell and differ in how
 * they combine its four nodes. The chain score reads no node itself and lends the field to the
 * segment test. Nothing is kept between calls, and no index is checked against the span's size.
 */
#include "contour/field_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "contour/segment_walk.hpp"

namespace corv {
namespace {

// Both indices must be non-negative, since they are cast to unsigned; the gradient's clamps see to
// that.
double root_at(std::span<const std::uint32_t> field, std::uint64_t stride, std::int64_t column, std::int64_t row) {
    return std::sqrt(static_cast<double>(field[static_cast<std::uint64_t>(row) * stride + static_cast<std::uint64_t>(column)]));
}

}  // namespace

FieldGradient distance_gradient_at(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                                   std::int64_t frame_w, std::int64_t frame_h, double x, double y) {
    const auto two_w = static_cast<std::int64_t>(2 * w), two_h = static_cast<std::int64_t>(2 * h);
    // Held to 1 .. 2w - 1 so that both neighbours exist. With w = 4 and frame_w = 80000, x = 26000
    // gives 2.6 and node 3, while x = 0 gives 0 and is moved to node 1.
    const std::int64_t ix = std::clamp<std::int64_t>(
        round_to_units(static_cast<double>(two_w) * x / static_cast<double>(frame_w)), 1, two_w - 1);
    const std::int64_t iy = std::clamp<std::int64_t>(
        round_to_units(static_cast<double>(two_h) * y / static_cast<double>(frame_h)), 1, two_h - 1);
    const std::uint64_t stride = 2 * w + 1;
    const double gx = root_at(field, stride, ix + 1, iy) - root_at(field, stride, ix - 1, iy);
    const double gy = root_at(field, stride, ix, iy + 1) - root_at(field, stride, ix, iy - 1);
    const double m = std::hypot(gx, gy);
    // Equal neighbours on both axes, as on a symmetric ridge, give m = 0, which must not become a
    // divisor.
    if (m > 1e-8) return {gx / m, gy / m};
    return {0, 0};
}

namespace {

using field_reading::bilinear;
using field_reading::cell_at;
using field_reading::FieldCell;
using field_reading::lattice_step_of;

FieldCell field_cell(std::uint64_t w, std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h, double x,
                     double y) {
    return cell_at(w, h, lattice_step_of(frame_w, w), lattice_step_of(frame_h, h), x, y);
}

}  // namespace

double sample_distance_bilinear(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                                std::int64_t frame_w, std::int64_t frame_h, double x, double y) {
    const FieldCell c = field_cell(w, h, frame_w, frame_h, x, y);
    // The cell's corner stops one node short of the far borders, so the + 1 and + stride reads
    // stay in the field; a point on such a border has a fraction of 1.
    return bilinear(static_cast<double>(field[c.a]), static_cast<double>(field[c.a + 1]),
                    static_cast<double>(field[c.a + c.stride]), static_cast<double>(field[c.a + c.stride + 1]), c.fx,
                    c.fy);
}

std::uint32_t field_cell_min(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                             std::int64_t frame_w, std::int64_t frame_h, double x, double y) {
    const FieldCell c = field_cell(w, h, frame_w, frame_h, x, y);
    return std::min({field[c.a], field[c.a + 1], field[c.a + c.stride], field[c.a + c.stride + 1]});
}

double sample_distance_units(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                             std::int64_t frame_w, std::int64_t frame_h, double x, double y) {
    const FieldCell c = field_cell(w, h, frame_w, frame_h, x, y);
    // Roots come before the blend: midway between nodes of 0 and 4 this gives 1 step, where the
    // root of the blended squares would be 1.41.
    const double A = std::sqrt(static_cast<double>(field[c.a])), B = std::sqrt(static_cast<double>(field[c.a + 1]));
    const double C = std::sqrt(static_cast<double>(field[c.a + c.stride]));
    const double D = std::sqrt(static_cast<double>(field[c.a + c.stride + 1]));
    return bilinear(A, B, C, D, c.fx, c.fy) * c.sx;
}

BandChainScore score_band_chain(std::span<const UnitPoint> points, std::span<const std::uint8_t> mask,
                                std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                                std::int64_t frame_w, std::int64_t frame_h, std::int64_t pitch) {
    BandChainScore score;
    const std::size_t n = points.size();
    if (n < 3) {
        score.max_gap_sq = static_cast<i128>(~static_cast<u128>(0) >> 1);
        score.long_gaps = 1;
        score.spread = 1e9;
        return score;
    }
    const i128 pitch_sq = static_cast<i128>(pitch) * pitch;
    for (std::size_t i = 0; i < n; ++i) {
        const UnitPoint a = points[i], b = points[(i + 1) % n];
        const i128 d_sq = squared_distance(a, b);
        score.max_gap_sq = std::max(score.max_gap_sq, d_sq);
        const bool inside = segment_in_mask_fast(mask, field, w, h, frame_w, frame_h, a.x, a.y, b.x, b.y);
        // This is d > 1.5 pitch in whole numbers. At pitch 20000 a link of exactly 30000 gives
        // 3.6e9 on both sides and is not long.
        if (4 * d_sq > 9 * pitch_sq) {
            ++score.long_gaps;
            if (!inside) ++score.breaks;
        } else if (!inside) {
            ++score.breaks;
            ++score.short_breaks;
        }
        const double ratio = std::sqrt(static_cast<double>(d_sq)) / static_cast<double>(pitch) - 1.0;
        // A sum, not a mean: links of 0.9 and 1.2 pitch add 0.01 + 0.04.
        score.spread += ratio * ratio;
    }
    return score;
}

}  // namespace corv
