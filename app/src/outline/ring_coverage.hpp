#pragma once
// Two measures of the thin-stroke stage: the share of a ring that lies within a distance of placed
// stones, and the 8-connected component labels of the run's binary mask with the pixel size in mm.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "outline/ring.hpp"

namespace corv {

// The share (0 .. 1) of ceil(L / (0.25 radius)) samples (at least 32, at most 1024), taken at the
// middles of equal arcs round the closed ring, that lie within `radius` of some stone. 0 for fewer
// than 2 ring points, no stones, a radius of 0 or less, or a ring length of at most 1e-6.
double ring_coverage_share_within(RingView ring, std::span<const OutlinePoint> stones, double radius);

// The share (0 .. 1) of n samples, taken at the middles of n equal arcs round the closed ring of
// `length` (`cumulative` its running lengths), that lie within `reach` of some stone.
double sampled_ring_coverage(RingView ring, std::span<const double> cumulative, double length, std::size_t n,
                             std::span<const OutlinePoint> stones, double reach);

struct MaskComponentLabels {
    std::vector<std::uint32_t> labels;  // width * height, row-major; 0 background, 1, 2, ... components
    std::span<const std::uint8_t> mask;  // the labelled mask (the caller's, not copied)
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double pixelWidthMm = 0;
    double pixelHeightMm = 0;
};

// Components numbered in the row-major order of their first pixel; pixels touching by side or
// corner share a number. The mask holds at least width * height bytes, non-zero is foreground.
MaskComponentLabels label_mask_components(std::span<const std::uint8_t> mask, std::uint64_t width,
                                          std::uint64_t height, double frame_width_mm, double frame_height_mm);

}  // namespace corv
