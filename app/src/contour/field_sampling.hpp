#pragma once
// Readings of a region's lattice distance field at physical points (the unit gradient at the nearest
// node, the bilinearly interpolated distance) and the spacing score of a closed chain of stones.
// Frames are Fw x Fh units over w x h pixels; the lattice step is Fw/(2w) units.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "common/int128.hpp"
#include "contour/contour_units.hpp"

namespace corv {

struct FieldGradient {
    double gx = 0;
    double gy = 0;
    friend bool operator==(const FieldGradient&, const FieldGradient&) = default;
};

struct BandChainScore {
    i128 max_gap_sq = 0;
    std::uint64_t long_gaps = 0;
    std::uint64_t breaks = 0;        // links leaving the mask, long or not
    std::uint64_t short_breaks = 0;  // leaving links of at most 1.5 pitch
    double spread = 0;               // sum of (d/pitch - 1)^2
};

// Unit gradient of the square root of the field at the node nearest to (x, y) (kept one node inside
// the lattice border), pointing into the shape; (0, 0) where the field is flat.
FieldGradient distance_gradient_at(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                                   std::int64_t frame_w, std::int64_t frame_h, double x, double y);

// Bilinear interpolation of the raw squared node values around (x, y), clamped to the lattice, in
// squared half-pixel steps.
double sample_distance_bilinear(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                                std::int64_t frame_w, std::int64_t frame_h, double x, double y);
// The smallest raw value of the four nodes of the lattice cell holding (x, y) (clamped as above).
std::uint32_t field_cell_min(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                             std::int64_t frame_w, std::int64_t frame_h, double x, double y);
// Bilinear interpolation of the square root of the field around (x, y), clamped to the lattice, times
// the lattice step: the distance to the nearest background in 0.0001 mm.
double sample_distance_units(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                             std::int64_t frame_w, std::int64_t frame_h, double x, double y);

namespace field_reading {

// The lattice cell holding a point and the point's place in it, for lattice steps sx and sy.
struct FieldCell {
    std::uint64_t a = 0;  // top-left node
    std::uint64_t stride = 0;
    double fx = 0;
    double fy = 0;
    double sx = 0;
};

inline double lattice_step_of(std::int64_t frame, std::uint64_t pixels) {
    return static_cast<double>(frame) / (2.0 * static_cast<double>(pixels));
}

inline FieldCell cell_at(std::uint64_t w, std::uint64_t h, double sx, double sy, double x, double y) {
    const double u = std::min(std::max(0.0, x / sx), static_cast<double>(2 * w));
    const double v = std::min(std::max(0.0, y / sy), static_cast<double>(2 * h));
    // u and v lie in [0, 2w] and [0, 2h] (a NaN quotient gives 0), so dropping the fraction is their
    // floor: no call to the library's floor in the probes' and the settling's innermost step.
    const std::uint64_t i = std::min(static_cast<std::uint64_t>(u), 2 * w - 1);
    const std::uint64_t j = std::min(static_cast<std::uint64_t>(v), 2 * h - 1);
    const std::uint64_t stride = 2 * w + 1;
    return {j * stride + i, stride, u - static_cast<double>(i), v - static_cast<double>(j), sx};
}

inline double bilinear(double A, double B, double C, double D, double fx, double fy) {
    const double top = A + (B - A) * fx;
    const double bottom = C + (D - C) * fx;
    return top + (bottom - top) * fy;
}

}  // namespace field_reading

// The same readings of one field at many points: the lattice steps are worked out once, and the
// square roots of the last cell read are kept, since the points of a march along a normal fall two or
// three to a cell. Every reading equals the free function's.
class FieldReader {
public:
    FieldReader(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                std::int64_t frame_h)
        : field_(field), w_(w), h_(h), sx_(field_reading::lattice_step_of(frame_w, w)),
          sy_(field_reading::lattice_step_of(frame_h, h)) {}

    double bilinear_raw(double x, double y) const {
        const field_reading::FieldCell c = field_reading::cell_at(w_, h_, sx_, sy_, x, y);
        return field_reading::bilinear(static_cast<double>(field_[c.a]), static_cast<double>(field_[c.a + 1]),
                                       static_cast<double>(field_[c.a + c.stride]),
                                       static_cast<double>(field_[c.a + c.stride + 1]), c.fx, c.fy);
    }
    std::uint32_t cell_min(double x, double y) const {
        const field_reading::FieldCell c = field_reading::cell_at(w_, h_, sx_, sy_, x, y);
        return std::min({field_[c.a], field_[c.a + 1], field_[c.a + c.stride], field_[c.a + c.stride + 1]});
    }
    double units(double x, double y) {
        const field_reading::FieldCell c = field_reading::cell_at(w_, h_, sx_, sy_, x, y);
        if (c.a != rooted_) {
            rooted_ = c.a;
            roots_[0] = std::sqrt(static_cast<double>(field_[c.a]));
            roots_[1] = std::sqrt(static_cast<double>(field_[c.a + 1]));
            roots_[2] = std::sqrt(static_cast<double>(field_[c.a + c.stride]));
            roots_[3] = std::sqrt(static_cast<double>(field_[c.a + c.stride + 1]));
        }
        return field_reading::bilinear(roots_[0], roots_[1], roots_[2], roots_[3], c.fx, c.fy) * c.sx;
    }

private:
    std::span<const std::uint32_t> field_;
    std::uint64_t w_ = 0, h_ = 0;
    double sx_ = 0, sy_ = 0;
    std::uint64_t rooted_ = ~std::uint64_t{0};  // top-left node of the cell whose roots are kept
    double roots_[4] = {};
};

// Over the consecutive pairs of a closed chain (last to first included): the largest squared gap,
// gaps longer than 1.5 pitch, links leaving the mask (and those of them that are not long), and the
// sum of (d/pitch - 1)^2. Fewer than three points score as the worst chain.
BandChainScore score_band_chain(std::span<const UnitPoint> points, std::span<const std::uint8_t> mask,
                                std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h,
                                std::int64_t frame_w, std::int64_t frame_h, std::int64_t pitch);

}  // namespace corv
