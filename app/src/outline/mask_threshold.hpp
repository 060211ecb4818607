#pragma once
// The binary design mask of an RGBA image: ink is 1, paper and transparent pixels are 0. An image
// with a transparent background keeps every visible pixel as ink, white included.

#include <cstdint>
#include <span>
#include <vector>

namespace corv {

// w * h bytes, 1 = foreground. rgba holds at least 4 * w * h bytes (R, G, B, A, rows top to bottom).
// threshold is a luminance 0 .. 255; colour_aware makes every saturated colour ink and lifts the
// luminance limit by 35.
std::vector<std::uint8_t> binarize_outline_mask(std::span<const std::uint8_t> rgba, std::uint64_t w, std::uint64_t h,
                                                double threshold, bool colour_aware);

}  // namespace corv
