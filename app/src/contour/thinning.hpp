#pragma once
// Thinning of a binary mask to lines one pixel wide: the two-sub-iteration parallel thinning of Zhang
// and Suen run to convergence, with its delete decisions in tables and only the pixels whose
// neighbourhood changed re-examined. Two forms with the same result: one confined to the foreground's
// box, one over the whole raster.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contour/edt.hpp"

namespace corv {

// Indexed by the neighbour code (bit 0 north, then clockwise to bit 7 north-west): entries 0..255
// decide the first sub-iteration, 256..511 the second; 1 = delete.
using ThinningTables = std::array<std::uint8_t, 512>;
ThinningTables build_thinning_tables();

// Mask bytes are 0 or 1 (w*h of them); the result holds 0 and 1. None when the cancel flag is found
// set; it is read before every eighth pass.
std::optional<std::vector<std::uint8_t>> thin_mask(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                   std::uint64_t h, CancelSignal cancel);
std::optional<std::vector<std::uint8_t>> thin_mask_whole_raster(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                std::uint64_t h, CancelSignal cancel);
inline std::optional<std::vector<std::uint8_t>> thin_mask_in_place(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t w, std::uint64_t h,
                                                                   CancelSignal cancel) {
    return thin_mask_whole_raster(mask, w, h, cancel);
}

}  // namespace corv
