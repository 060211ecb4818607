#pragma once
// Readings of a region's lattice distance field at physical points (the unit gradient at the nearest
// node, the bilinearly interpolated distance) and the spacing score of a closed chain of stones.
// Frames are Fw x Fh units over w x h pixels; the lattice step is Fw/(2w) units.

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

// The same readings of one field at many points: the lattice steps are worked out once, and the
// square roots of the last cell read are kept, since the points of a march along a normal fall two or
// three to a cell. Every reading equals the free function's.
class FieldReader {
public:
    FieldReader(std::span<const std::uint32_t> field, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                std::int64_t frame_h);
    double bilinear_raw(double x, double y) const;
    std::uint32_t cell_min(double x, double y) const;
    double units(double x, double y);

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
