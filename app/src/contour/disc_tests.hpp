#pragma once
// Whether a stone's cutting disc lies inside the frame and on foreground, decided exactly on the
// 0.0001 mm grid (through the lattice distance field where one value settles it), and two small
// lattice queries: the pixel (and label) under a point and the point at an arc length of an integer
// polyline.
//
// Frame: Fw x Fh units over a w x h raster; pixel column j spans [Fw*j/w, Fw*(j+1)/w], row i spans
// [Fh*i/h, Fh*(i+1)/h], y downwards. A pixel is a closed square.

#include <cstdint>
#include <span>

#include "contour/contour_units.hpp"

namespace corv {

// True when the disc lies inside the frame (touching its edge is inside) and no point of a background
// pixel lies strictly closer than r to (x, y). `field` is the lattice distance field of `mask`.
bool disc_fits_distance_field(std::span<const std::uint8_t> mask, std::span<const std::uint32_t> field,
                              std::uint64_t w, std::uint64_t h, std::int64_t frame_w, std::int64_t frame_h,
                              std::int64_t x, std::int64_t y, std::int64_t r);
// The same verdict from the mask alone.
bool disc_fits_exact(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                     std::int64_t frame_h, std::int64_t x, std::int64_t y, std::int64_t r);

// The place (row * w + column) of the pixel under (x, y) in a w x h raster; a point outside the frame
// takes the nearest edge pixel.
std::uint64_t pixel_index_at_point(std::int64_t x, std::int64_t y, std::uint64_t w, std::uint64_t h,
                                   std::int64_t frame_w, std::int64_t frame_h);

// Label of the pixel under (x, y); points outside the frame take the nearest edge pixel's label.
std::uint32_t label_at_point(std::int64_t x, std::int64_t y, std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                             std::int64_t frame_h, std::span<const std::uint32_t> labels);

// The point at arc length s of a polyline with one non-decreasing cumulative length per point.
UnitPoint point_at_length(std::span<const UnitPoint> points, std::span<const double> cumulative, double s);

}  // namespace corv
