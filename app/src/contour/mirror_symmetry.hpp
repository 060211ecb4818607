#pragma once
// Left-right mirror symmetry of a contour layout: finding the vertical axis of a symmetric design,
// the test for a path that straddles it, a closed ring laid on such a path with mirror-image halves,
// the pairing of paths that are mirror images of each other, and the mirror image of a placed ring
// for its twin path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"
#include "contour/solver_records.hpp"

namespace corv {

// The axis of a design whose label plane (w x h bytes, 0 = background) mirrors onto itself label for
// label in at least 91 % of at least 101 samples; the axis is the centre of the foreground's box,
// scaled to the frame width in units.
SymmetryAxis detect_mirror_axis(std::span<const std::uint8_t> labels, std::uint64_t w, std::uint64_t h,
                                std::int64_t frame_w);

// True when the path's x-range (closing point left out) holds the axis, its mean x lies within
// 0.55 pitch of it and its extents on the two sides differ by at most 0.825 pitch.
bool path_straddles_axis(const ContourPath& path, std::int64_t axis, std::int64_t pitch);

// A closed ring on a path that straddles the axis, its halves exact mirror images and its axis stones
// on the axis where their disc fits there, anchored at the path's uppermost crossing of the axis.
// None when no count from floor(P / pitch) down to 85 % of it (at least `min_count`) gives a ring
// clear of `placed`, fitting, and without a link over 1.5 pitch or leaving the mask. The pitch is
// `placed`'s cell; `placed` is only read.
std::optional<std::vector<UnitPoint>> place_symmetric_ring(const ContourPath& path, std::int64_t axis,
                                                           const RegionRaster& raster, std::int64_t hole_radius,
                                                           const StoneGrid& placed, std::uint64_t min_count);

// Pairs (i, j), i < j, of paths whose centroids mirror each other across the axis within 0.85 pitch
// and whose perimeters agree; a path within 0.6 pitch of the axis pairs with nothing.
std::vector<std::pair<std::size_t, std::size_t>> measure_path_extents(std::span<const ContourPath> paths,
                                                                      std::int64_t axis, std::int64_t pitch);

// The mirror images of the centres, last first, when every one is clear of `placed` and of the
// others and its disc fits; none otherwise or for fewer than 3 centres. `placed` is only read.
std::optional<std::vector<UnitPoint>> mirror_points_across_axis(std::span<const UnitPoint> centres, std::int64_t axis,
                                                                const RegionRaster& raster, std::int64_t hole_radius,
                                                                const StoneGrid& placed);

}  // namespace corv
