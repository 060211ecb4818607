#pragma once
// Twin bands: a strip of a region bounded on both long sides by two of its outer paths, about two rows
// wide, laid as two interleaved rows of stones (every stone of the second row opposite a gap of the
// first), with the count, start phase and spacing searched for the cleanest pair of rows.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/int128.hpp"
#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

struct TwinBandResult {
    ContourPath line_a;  // the band line of the first path
    ContourPath line_b;  // the band line of the second path
    i128 max_gap_sq = 0;  // the larger of the two rows'
    std::vector<UnitPoint> stones_a;  // in row order
    std::vector<UnitPoint> stones_b;  // in increasing arc position along line_b
    // Sums over both rows of score_band_chain.
    std::uint64_t long_gaps = 0;
    std::uint64_t breaks = 0;
    std::uint64_t short_breaks = 0;
    double spread = 0;
};

// (x, y) rounded when the hole disc fits there, else the first of the points 180, 400 and 720 units
// up the distance gradient whose disc fits; none when the field is flat there or none fits.
std::optional<UnitPoint> settle_band_point(const RegionRaster& raster, std::int64_t hole_radius, double x, double y);

// Two interleaved rows along the band lines of this_path (line_a when given, else its push toward the
// edge) and other_path; none when no attempt completed. `median_half_width` is the strip's measured
// half-width; `placed` (cell = pitch) is only read.
std::optional<TwinBandResult> place_v5_band(const ContourPath& this_path, const ContourPath* line_a,
                                            const ContourPath& other_path, double median_half_width,
                                            const RegionRaster& raster, std::int64_t hole_radius, std::int64_t pitch,
                                            const StoneGrid& placed);
// place_v5_band with `workers` in place of contour_worker_count(): that many threads take the attempts in turn
// (any count gives the same result).
std::optional<TwinBandResult> place_v5_band_using(const ContourPath& this_path, const ContourPath* line_a,
                                                  const ContourPath& other_path, double median_half_width,
                                                  const RegionRaster& raster, std::int64_t hole_radius,
                                                  std::int64_t pitch, const StoneGrid& placed, unsigned workers);

}  // namespace corv
