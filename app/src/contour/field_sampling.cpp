#include "contour/field_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "contour/segment_walk.hpp"

namespace corv {
namespace {

double root_at(std::span<const std::uint32_t> field, std::uint64_t stride, std::int64_t column, std::int64_t row) {
    return std::sqrt(static_cast<double>(field[static_cast<std::uint64_t>(row) * stride + static_cast<std::uint64_t>(column)]));
}

}  // namespace

FieldGradient distance_gradient_at(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                                   std::int64_t frame_w, std::int64_t frame_h, double x, double y) {
    const auto two_w = static_cast<std::int64_t>(2 * w), two_h = static_cast<std::int64_t>(2 * h);
    const std::int64_t ix = std::clamp<std::int64_t>(
        round_to_units(static_cast<double>(two_w) * x / static_cast<double>(frame_w)), 1, two_w - 1);
    const std::int64_t iy = std::clamp<std::int64_t>(
        round_to_units(static_cast<double>(two_h) * y / static_cast<double>(frame_h)), 1, two_h - 1);
    const std::uint64_t stride = 2 * w + 1;
    const double gx = root_at(field, stride, ix + 1, iy) - root_at(field, stride, ix - 1, iy);
    const double gy = root_at(field, stride, ix, iy + 1) - root_at(field, stride, ix, iy - 1);
    const double m = std::hypot(gx, gy);
    if (m > 1e-8) return {gx / m, gy / m};
    return {0, 0};
}

namespace {

struct FieldCell {
    std::uint64_t a = 0;  // top-left node
    std::uint64_t stride = 0;
    double fx = 0;
    double fy = 0;
    double sx = 0;
};

double lattice_step_of(std::int64_t frame, std::uint64_t pixels) {
    return static_cast<double>(frame) / (2.0 * static_cast<double>(pixels));
}

FieldCell cell_at(std::uint64_t w, std::uint64_t h, double sx, double sy, double x, double y) {
    const double u = std::min(std::max(0.0, x / sx), static_cast<double>(2 * w));
    const double v = std::min(std::max(0.0, y / sy), static_cast<double>(2 * h));
    // u and v lie in [0, 2w] and [0, 2h] (a NaN quotient gives 0), so dropping the fraction is their
    // floor: no call to the library's floor in the probes' and the settling's innermost step.
    const std::uint64_t i = std::min(static_cast<std::uint64_t>(u), 2 * w - 1);
    const std::uint64_t j = std::min(static_cast<std::uint64_t>(v), 2 * h - 1);
    const std::uint64_t stride = 2 * w + 1;
    return {j * stride + i, stride, u - static_cast<double>(i), v - static_cast<double>(j), sx};
}

FieldCell field_cell(std::uint64_t w, std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h, double x,
                     double y) {
    return cell_at(w, h, lattice_step_of(frame_w, w), lattice_step_of(frame_h, h), x, y);
}

double bilinear(double A, double B, double C, double D, double fx, double fy) {
    const double top = A + (B - A) * fx;
    const double bottom = C + (D - C) * fx;
    return top + (bottom - top) * fy;
}

}  // namespace

double sample_distance_bilinear(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                                std::int64_t frame_w, std::int64_t frame_h, double x, double y) {
    const FieldCell c = field_cell(w, h, frame_w, frame_h, x, y);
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
    const double A = std::sqrt(static_cast<double>(field[c.a])), B = std::sqrt(static_cast<double>(field[c.a + 1]));
    const double C = std::sqrt(static_cast<double>(field[c.a + c.stride]));
    const double D = std::sqrt(static_cast<double>(field[c.a + c.stride + 1]));
    return bilinear(A, B, C, D, c.fx, c.fy) * c.sx;
}

FieldReader::FieldReader(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                         std::int64_t frame_w, std::int64_t frame_h)
    : field_(field), w_(w), h_(h), sx_(lattice_step_of(frame_w, w)), sy_(lattice_step_of(frame_h, h)) {}

double FieldReader::bilinear_raw(double x, double y) const {
    const FieldCell c = cell_at(w_, h_, sx_, sy_, x, y);
    return bilinear(static_cast<double>(field_[c.a]), static_cast<double>(field_[c.a + 1]),
                    static_cast<double>(field_[c.a + c.stride]), static_cast<double>(field_[c.a + c.stride + 1]),
                    c.fx, c.fy);
}

std::uint32_t FieldReader::cell_min(double x, double y) const {
    const FieldCell c = cell_at(w_, h_, sx_, sy_, x, y);
    return std::min({field_[c.a], field_[c.a + 1], field_[c.a + c.stride], field_[c.a + c.stride + 1]});
}

double FieldReader::units(double x, double y) {
    const FieldCell c = cell_at(w_, h_, sx_, sy_, x, y);
    if (c.a != rooted_) {
        rooted_ = c.a;
        roots_[0] = std::sqrt(static_cast<double>(field_[c.a]));
        roots_[1] = std::sqrt(static_cast<double>(field_[c.a + 1]));
        roots_[2] = std::sqrt(static_cast<double>(field_[c.a + c.stride]));
        roots_[3] = std::sqrt(static_cast<double>(field_[c.a + c.stride + 1]));
    }
    return bilinear(roots_[0], roots_[1], roots_[2], roots_[3], c.fx, c.fy) * c.sx;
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
        if (4 * d_sq > 9 * pitch_sq) {
            ++score.long_gaps;
            if (!inside) ++score.breaks;
        } else if (!inside) {
            ++score.breaks;
            ++score.short_breaks;
        }
        const double ratio = std::sqrt(static_cast<double>(d_sq)) / static_cast<double>(pitch) - 1.0;
        score.spread += ratio * ratio;
    }
    return score;
}

}  // namespace corv
