#pragma once
// The field a Scatter layer works over when it surrounds lettering: the lettering's raster resampled
// into the whole design area, with the letters' outlines moved to where the lettering stands.

#include <expected>
#include <string>
#include <string_view>

#include "lettering/lettering_placement.hpp"
#include "scatter/scatter_field.hpp"

namespace corv {

inline constexpr std::string_view kInvalidLetteringRasterSize = "Invalid lettering raster size.";
// The largest field grid side, and the largest lettering raster side the placement engine makes.
inline constexpr std::uint64_t kLetteringFieldMaxCells = 2048;

// `lettering` is the lettering layer stage's result (consumed); (x, y) the lettering frame's offset in
// the design and (w, h) its size; (width, height) the design area, all in mm. The grid is never
// smaller than the raster and at most 2048 cells a side. A raster above 2048 cells a side, or whose
// bytes do not match its size, is refused with kInvalidLetteringRasterSize.
std::expected<ScatterField, std::string> build_lettering_field(LetteringResult lettering, double x, double y, double w,
                                                               double h, double width, double height);

}  // namespace corv
