#pragma once
// Small operations the ring solvers share: the test that tells a closed contour too narrow to carry a
// ring of stones, the gap filler that inserts missing stones into a placed ring, and gathering list
// entries by index.

#include <cstdint>
#include <span>
#include <vector>

#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

// True when the path is too thin for a ring: its mean width (2 * area / perimeter) is under 0.88
// pitch and none of 48 probes inside it reaches a field value with room for half a pitch plus the
// hole. A path that encloses background is never thin. `field` is the lattice distance field of a
// raster_w x raster_h raster over a frame frame_w units wide.
bool is_thin_path(const ContourPath& path, std::span<const std::uint32_t> field, std::uint64_t raster_w,
                  std::uint64_t raster_h, std::int64_t frame_w, std::int64_t hole_radius, std::int64_t pitch);

// Inserts up to four stones into the widest gaps of a ring (plain at the gap's arc midpoint, or by
// spreading its two neighbours), keeping an insertion only when the ring's spacing statistics become
// strictly better. `placed` (cell S) is only read; `ring_grid` is refilled with the ring's stones
// before every insertion; `scratch` is handed to the relaxation.
void improve_ring_path(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                       const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& placed,
                       StoneGrid& ring_grid, StoneGrid& scratch);

// The gap filling both ring placers share. With `scratch` the trial ring is relaxed by
// refine_ring_candidates and measured with score_ring_polyline_labelled; without, by
// relax_ring_on_path and score_ring_polyline. `ring_grid` (cell S) is emptied and refilled with the
// ring's stones before each insertion.
void fill_ring_gaps(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                    const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& placed, StoneGrid& ring_grid,
                    StoneGrid* scratch);

// The entries at the given indices, in index-list order. Every index lies inside `source`.
std::vector<UnitPoint> gather_points_by_index(std::span<const std::size_t> indices, std::span<const UnitPoint> source);
std::vector<std::uint64_t> gather_values_by_index(std::span<const std::size_t> indices,
                                                  std::span<const std::uint64_t> source);

}  // namespace corv
