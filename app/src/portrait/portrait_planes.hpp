#pragma once
// The portrait engine's fixed 640 x 640 planes (row-major, index y * 640 + x) and the small
// operations its steps share on them: zeroed planes, disc coverage of a mask, gathers and
// conversions, 8-connected components and the three-pass box blur.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "portrait/plane_storage.hpp"

namespace corv {

inline constexpr int kPortraitSide = 640;
inline constexpr std::size_t kPortraitPlaneSize = 409600;
// The last row or column.
inline constexpr int kPortraitLast = kPortraitSide - 1;

// The index of pixel (x, y); both lie within the frame.
inline constexpr std::size_t pixel_index(int x, int y) {
    return static_cast<std::size_t>(y) * kPortraitSide + static_cast<std::size_t>(x);
}

inline constexpr bool is_full_plane(std::size_t size) { return size == kPortraitPlaneSize; }
// Whether every one of `planes` holds a whole plane.
template <class... Planes>
constexpr bool are_full_planes(const Planes&... planes) {
    return (is_full_plane(planes.size()) && ...);
}

// Planes draw their blocks through the plane storage, so that a generation reuses them.
using FloatPlane = std::vector<float, PlaneAllocator<float>>;
using BytePlane = std::vector<std::uint8_t, PlaneAllocator<std::uint8_t>>;
// Pixel indices of a region, y * 640 + x.
using PixelIndices = std::vector<std::uint32_t>;

// A region of the frame as its list of pixel indices.
struct PixelRegion {
    PixelIndices indices;
};

// 409,600 floats, all 0.
FloatPlane zeroed_float_plane();
// 409,600 bytes, all 0, set as one block (assigning zeros to a plane sets them one by one).
BytePlane zeroed_byte_plane();

// A byte plane holding a copy of the bytes, copied as one block (a copy through the plane's
// allocator would construct the bytes one by one).
BytePlane copy_byte_plane(std::span<const std::uint8_t> bytes);

// The share of pixels inside the disc of radius r around (cx, cy), all scaled by s into pixels,
// whose mask byte is non-zero; pixels are integer positions, not centres. 0 when no pixel is inside.
// The mask is a full plane; pixels beyond its end count as unset.
double disc_mask_coverage(double s, double r, double cx, double cy, std::span<const std::uint8_t> mask);

// Each row's first and last set column of a mask of 640-pixel rows (first > last for a row
// without a set pixel); rows beyond the mask's end count as clear.
struct MaskRowExtent {
    std::int16_t first = kPortraitSide;
    std::int16_t last = -1;
};
std::array<MaskRowExtent, kPortraitSide> mask_row_extents(std::span<const std::uint8_t> mask);

// disc_mask_coverage for many discs on one mask, which is mostly clear: each row's first and last
// set columns let a disc that meets no set pixel pass without visiting its pixels. Holds a view
// of the mask, which must outlive it.
class MaskRowSpans {
public:
    explicit MaskRowSpans(std::span<const std::uint8_t> mask);
    // disc_mask_coverage(s, r, cx, cy, mask), the same value.
    double disc_coverage(double s, double r, double cx, double cy) const;

private:
    std::span<const std::uint8_t> mask_;
    std::array<MaskRowExtent, kPortraitSide> rows_;
};

// The plane's values where the mask is non-zero, in index order, up to the shorter of the two.
std::vector<float> gather_masked_values(std::span<const float> plane, std::span<const std::uint8_t> mask);

// plane[index] for each index, in list order; the indices lie within the plane.
std::vector<float> gather_values(std::span<const float> plane, std::span<const std::uint32_t> indices);
std::vector<float> gather_region_values(std::span<const float> plane, const PixelRegion& region);

// Each byte's value as a float.
std::vector<float> bytes_to_floats(std::span<const std::uint8_t> bytes);

// 1 where the value is at least 0.5, else 0 (NaN gives 0).
std::vector<std::uint8_t> threshold_half(std::span<const float> values);

// The 8-connected components of the set pixels, in the order of their first pixel in index order;
// each component's pixels in the order of a depth-first growth whose neighbours are pushed
// upper-left, up, upper-right, left, right, lower-left, down, lower-right. Bytes beyond the first
// 409,600 are not read.
std::vector<PixelIndices> mask_components640(std::span<const std::uint8_t> mask);

// Three rounds of a horizontal then a vertical running mean of 2r + 1 values (end values repeated
// beyond the ends), in single precision: close to a Gaussian blur at a cost independent of r. A
// plane of another size, or r outside 0 ... 639, comes back unchanged.
FloatPlane box_blur3_640(std::span<const float> plane, int r);
// The same blur where only rows 0 ... last are wanted: those rows hold exactly the values of
// box_blur3_640, the rows below are 0. The work follows the rows wanted and skips leading rows of
// +0.
FloatPlane box_blur3_640_rows(std::span<const float> plane, int r, int last);

}  // namespace corv
