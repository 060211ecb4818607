#pragma once
// The label plane of a region's mask: its 8-connected foreground components numbered in raster order
// from 1, the 4-connected background regions enclosed by them (counters), and per component whether
// it reaches the outside.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contour/edt.hpp"

namespace corv {

// Per-pixel planes run to megabytes. The component labels cover most of a design and are written
// once, every pixel, into a block kept for the next plane of their size: a design generated again
// finds the pages mapped, where fresh ones cost the labelling worker about a page fault for every
// 4 KiB. The counter planes, mostly zero, read as zero without being written, so that only their
// counters' pixels are ever written (and, when the plane ends, cleared again for the next plane of
// its size).
using PixelLabels = std::vector<std::uint32_t, KeptFieldAllocator<std::uint32_t>>;
using PixelBytes = std::vector<std::uint8_t, ZeroedAllocator<std::uint8_t>>;
using CounterLabels = std::vector<std::uint32_t, RunClearedAllocator<std::uint32_t>>;
using CounterBytes = std::vector<std::uint8_t, RunClearedAllocator<std::uint8_t>>;

struct LabelPlane {
    PixelLabels labels;                         // per pixel, 0 on background
    std::vector<std::uint64_t> label_pixels;    // per label, entry 0 is 0
    CounterBytes counter_mask;                  // per pixel, 1 on counter pixels
    CounterLabels counter_labels;               // per pixel, 0 outside counters
    std::vector<std::uint64_t> counter_pixels;  // per counter, entry 0 is 0
    std::vector<std::uint8_t> label_kind;       // per label: 0 reaches the outside, 2 enclosed
    friend bool operator==(const LabelPlane&, const LabelPlane&) = default;
};

inline constexpr std::uint8_t kComponentExposed = 0;
inline constexpr std::uint8_t kComponentEnclosed = 2;

// The smallest box holding every nonzero byte of the w x h mask; none without foreground.
std::optional<PixelBox> foreground_box(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h);
// The same box, the rows cut into blocks that a round of the caller's kept team scans (at most
// min(workers, 8) members), joined in row order; a round that fails is scanned here instead.
std::optional<PixelBox> foreground_box(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                                       const TeamRound& team, unsigned workers);

// Works inside the foreground's box (grown by one pixel for the background floods).
LabelPlane label_components(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h);
// The same, for a caller that has found the mask's foreground box already (`box` is foreground_box's
// answer for this mask).
LabelPlane label_components(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                            const std::optional<PixelBox>& box);
// The same plane, the rows scanned for runs and the labels written in blocks of rows by rounds of the
// caller's kept team (at most min(workers, 8) members); a round that fails is done here instead.
LabelPlane label_components(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                            const std::optional<PixelBox>& box, const TeamRound& team, unsigned workers);
// The same plane, every step carried out over the whole raster.
LabelPlane label_components_whole_raster(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h);

}  // namespace corv
