#pragma once
// Exact segment tests against a region's mask: the walk over the pixel-boundary crossings of a
// segment, the segment test built on it (and its faster form with two shortcuts), and the spacing
// measure of an open chain of stone centres. No floating point decides a verdict.

#include <cstdint>
#include <span>

#include "common/int128.hpp"
#include "contour/contour_units.hpp"

namespace corv {

// The raster inputs of one contour region. Pixel column c covers [c*Fw/w, (c+1)*Fw/w) and row r covers
// [r*Fh/h, (r+1)*Fh/h), y downwards; `field` is the lattice distance field of `mask`.
struct RegionRaster {
    std::span<const std::uint8_t> mask;
    std::span<const std::uint32_t> field;
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
};

// Segment parameter t = num/den with den > 0: 0 at the start, 1 at the end.
struct CrossingParameter {
    i128 num = 0;
    i128 den = 1;
};

// Segment from (x1, y1) to (x2, y2) in pixel-scaled integers: w*x1, w*(x2-x1), h*y1, h*(y2-y1).
struct CrossingWalkContext {
    i128 wx1 = 0;
    i128 wdx = 0;
    i128 hy1 = 0;
    i128 hdy = 0;
    i128 frame_w = 1;
    i128 frame_h = 1;
    i128 rows = 0;     // h
    i128 columns = 0;  // w, also the row stride of the mask
    std::span<const std::uint8_t> mask;
};

struct ChainSpacing {
    std::uint64_t outside_links = 0;
    std::uint64_t long_links = 0;
    i128 largest_sq = 0;
    friend bool operator==(const ChainSpacing&, const ChainSpacing&) = default;
};

// True when every sub-interval between consecutive distinct parameters has a foreground pixel at its
// midpoint (two or four candidates when the midpoint lies on pixel boundaries; pixels outside the
// raster are background). The list holds 0/1, 1/1 and every boundary crossing; it is sorted in place.
bool walk_segment_crossings(const CrossingWalkContext& context, std::span<CrossingParameter> parameters);

// True when the straight segment crosses only foreground pixels (running along a pixel edge beside a
// foreground pixel, or through the corner between two diagonal foreground pixels, stays inside). A
// zero-length segment tests the pixel under the point, clamped to the raster.
bool segment_in_mask(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                     std::int64_t frame_h, std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2);
// The verdict of segment_in_mask, reached through the distance field or a small all-foreground box
// first.
bool segment_in_mask_fast(std::span<const std::uint8_t> mask, std::span<const std::uint32_t> field, std::uint64_t w,
                          std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h, std::int64_t x1,
                          std::int64_t y1, std::int64_t x2, std::int64_t y2);
inline bool segment_in_label(std::span<const std::uint8_t> mask, std::span<const std::uint32_t> field, std::uint64_t w,
                             std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h, std::int64_t x1,
                             std::int64_t y1, std::int64_t x2, std::int64_t y2) {
    return segment_in_mask_fast(mask, field, w, h, frame_w, frame_h, x1, y1, x2, y2);
}

// Over the links of an open chain: links leaving the mask, links longer than 1.5 pitch
// (4 d^2 > 9 pitch^2), and the largest squared link length. Fewer than two points give zeros.
ChainSpacing measure_chain_spacing(i128 pitch_sq, const RegionRaster& raster, std::span<const UnitPoint> points);

}  // namespace corv
