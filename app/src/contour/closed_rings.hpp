#pragma once
// The sequential closed-ring placer: one closed row of stones along one traced contour, as many as
// fit and as evenly spread as the search finds, every stone clear of the stones already placed, on
// foreground with room for its disc and inside the frame. It returns the centres; recording them is
// the caller's.

#include <cstdint>
#include <vector>

#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

// Centres in ring order along the path; empty when no row keeps `min_count` stones. `grid` (cell =
// the minimum centre distance) is only read.
std::vector<UnitPoint> place_closed_rings(const ContourPath& path, const RegionRaster& raster,
                                          std::int64_t fit_radius, const StoneGrid& grid, std::uint64_t min_count);

}  // namespace corv
