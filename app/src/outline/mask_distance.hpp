#pragma once
// The exact Euclidean distance field of a binary mask: for every foreground pixel the distance in
// pixels from its centre to the centre of the nearest background pixel, the pixels just outside the
// image counting as background. Separable lower-envelope transform, squared distances exact.

#include <cstdint>
#include <span>
#include <vector>

namespace corv {

// d[q] = min over p of (q - p)^2 + f[p]; an empty list gives an empty list.
std::vector<double> distance_transform_1d(std::span<const double> f);

// w * h distances, row-major; 0 on background (mask byte 0); empty when w * h = 0. The mask holds at
// least w * h bytes.
std::vector<double> distance_transform_mask(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h);

}  // namespace corv
