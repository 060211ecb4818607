#pragma once
// How every filled v5 stone gets its colour: each design pixel is labelled with its nearest stage
// colour, small pieces of one colour that stand out clearly from their surroundings become detail
// regions, and each stone lets the pixels under it vote, weighted by closeness to its centre, by
// similarity to a representative colour near the centre and by how flat the image is there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "filled/field_fill_color_base.hpp"
#include "filled/field_fill_palette.hpp"

namespace corv {

struct StencilEntry {
    std::int64_t dx = 0;
    std::int64_t dy = 0;
    double weight = 0;
    bool inner = false;
};

// The pixels a stone of radius r (pixels) covers, in raster order of (dy, dx). A radius that is not
// a finite number counts as 0.
std::vector<StencilEntry> build_stone_stencil(double r);

using ColorLabelPlane = PlaneValues<std::int8_t>;
using DetailRegionPlane = std::vector<std::int32_t, ZeroedAllocator<std::int32_t>>;

// Per pixel: the index of the nearest stage colour for a mask pixel, -1 elsewhere.
std::expected<ColorLabelPlane, std::string> label_pixels_by_color(const PixelPlanes& planes,
                                                                           std::span<const std::uint8_t> mask,
                                                                           std::span<const StageColor> colors,
                                                                           const CancelFlag& cancel);

// The smallest and largest pixel count of a detail region in a design of M mask pixels.
struct RegionSizeBounds {
    double smallest = 12;
    double largest = 0;
};
RegionSizeBounds detail_region_bounds(std::uint64_t mask_pixels);

// Per pixel: 0, or the id (1, 2, ... in order of discovery) of its detail region.
std::expected<DetailRegionPlane, std::string> find_detail_regions(std::span<const std::int8_t> labels,
                                                                          const PixelPlanes& planes,
                                                                          std::uint64_t mask_pixels,
                                                                          const CancelFlag& cancel);

struct StoneColorEvidence {
    std::size_t px = 0;  // centre pixel
    std::size_t py = 0;
    bool flat = false;
    std::array<double, kMaxStageColors> probabilities{};
    std::uint32_t color = 0;
    double confidence = 0;
    bool region_stone = false;
};

struct StoneVotes {
    std::vector<StoneColorEvidence> evidence;  // one per centre, in centre order
    std::size_t non_flat = 0;
};

struct VoteInputs {
    std::span<const std::int8_t> labels;
    std::span<const std::int32_t> regions;
    std::span<const StageColor> colors;  // 2 to 8
    double flat_fraction = 0;
    bool global_flat = false;
    double r = 0;   // stone radius, pixels
    double ux = 0;  // pixels per mm
    double uy = 0;
};

// The centre pixel of a stone: clamp(round(x * ux - 0.5), 0, W - 1), likewise for y.
std::size_t centre_pixel(double mm, double pixels_per_mm, std::size_t size);

StoneVotes vote_stone_colors(std::span<const SeedPoint> centres, const PixelPlanes& planes, const VoteInputs& in);

}  // namespace corv
