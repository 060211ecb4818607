#pragma once
// Repair of long gaps in a finished closed ring: a window of four or six stones around a gap longer
// than 1.5 pitch is re-laid by a layered shortest-path search over candidate positions along the path,
// and kept only when the new stretch is better by fixed rules. At most two repairs per call.

#include <cstdint>
#include <vector>

#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

// Number of repairs made (0, 1 or 2); a non-zero count means `positions` and `points` were replaced
// (still parallel, sorted by arc position). `placed` (cell = pitch) is only read; `ring_grid` is
// working storage whose content on return is unspecified. Rings of fewer than 6 stones, paths shorter
// than 4 pitches and lists of different lengths are left alone.
std::uint64_t place_v5_band_ring(const ContourPath& path, std::vector<double>& positions,
                                 std::vector<UnitPoint>& points, const RegionRaster& raster,
                                 std::int64_t hole_radius, const StoneGrid& placed, StoneGrid& ring_grid);

}  // namespace corv
