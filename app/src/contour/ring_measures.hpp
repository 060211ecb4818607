#pragma once
// The measures and the relaxation that every closed-ring solver shares: gap and containment
// statistics of a closed chain of stones, the scores by which candidate rings compete, and the
// relaxation that evens out a ring's gaps by sliding its stones along their path.
//
// A ring is two parallel lists in ring order: arc positions on the path (in [0, perimeter)) and
// integer centres in 0.0001 mm. `cell` is the minimum centre distance (the grid's cell size).

#include <cstdint>
#include <span>
#include <vector>

#include "common/int128.hpp"
#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

struct RingPolylineStats {
    std::uint64_t long_gaps = 0;      // segments longer than 1.5 cells
    std::uint64_t leaving = 0;        // segments that leave the mask
    std::uint64_t short_leaving = 0;  // leaving segments of at most 1.5 cells
    i128 max_gap_sq = 0;
    friend bool operator==(const RingPolylineStats&, const RingPolylineStats&) = default;
};

// Strictly better spacing: (short_leaving, leaving, long_gaps, max_gap_sq) lexicographically smaller.
bool polyline_stats_less(const RingPolylineStats& a, const RingPolylineStats& b);

// The sequential placer's ranking; smaller is better, field by field.
struct RingScore {
    std::uint8_t rejected = 0;
    std::uint64_t short_leaving = 0;
    std::uint64_t leaving = 0;
    std::uint64_t long_gaps = 0;
    std::uint64_t gap_twentieths = 0;
    std::uint64_t covered_complement = 0;
    std::uint64_t count_complement = 0;
    friend auto operator<=>(const RingScore&, const RingScore&) = default;
};
RingScore rejected_ring_score();

// The parallel solver's ranking: RingScore plus the spread of the short gaps.
struct RingPointScore : RingScore {
    std::uint64_t spacing_variance = 0;
    friend auto operator<=>(const RingPointScore&, const RingPointScore&) = default;
};
RingPointScore rejected_ring_point_score();
// True when a is strictly better than b.
bool cmp_ring_candidates(const RingPointScore& a, const RingPointScore& b);

// Reduction of an arc value modulo the perimeter into [0, |perimeter|).
double reduce_arc(double value, double perimeter);
// The path point at arc position s (reduced first), rounded half away from zero to units.
UnitPoint ring_point_at(const ContourPath& path, double s);
// The same point, found from the segment of the previous call (`cursor`, 0 at first): for positions
// taken in increasing order, which then walk the path once instead of searching it each time.
UnitPoint ring_point_at(const ContourPath& path, double s, std::size_t& cursor);

// Closed chain statistics; fewer than 3 points give every count 2^62 - 1 and max_gap_sq 2^127 - 1.
// A segment leaves when segment_in_mask answers false.
RingPolylineStats score_ring_polyline(std::span<const UnitPoint> points, const RegionRaster& raster, std::int64_t cell);
// The same through segment_in_mask_fast (the raster's field must be set).
RingPolylineStats score_ring_polyline_labelled(std::span<const UnitPoint> points, const RegionRaster& raster,
                                               std::int64_t cell);

RingScore score_ring_on_path(const ContourPath& path, std::span<const UnitPoint> points, std::uint64_t min_count,
                             const RegionRaster& raster, std::int64_t cell);

// Slides stones along the path to even out neighbouring chords while keeping them clear of `grid`,
// of each other and with their disc on foreground. Rings of fewer than 3 stones are left alone.
void relax_ring_on_path(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                        const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& grid,
                        std::uint32_t max_passes);

// relax_ring_on_path with segment_in_mask_fast, segment verdicts cached for the call, and the
// caller's scratch grid (same cell and frame as `grid`) holding stone i at index i on return. With
// fewer than 3 stones nothing is touched, scratch included.
void refine_ring_candidates(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                            const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& grid,
                            std::uint32_t max_passes, StoneGrid& scratch);

struct RingScoreContext {
    std::uint64_t min_count = 0;
    RegionRaster raster;
    std::int64_t cell = 1;
    bool polish = false;
};
// `scratch` (cell = context.cell) is emptied and holds the points afterwards; `samples` are path
// points computed once per solve.
RingPointScore score_ring_points(const RingScoreContext& context, std::span<const UnitPoint> points,
                                 StoneGrid& scratch, std::span<const UnitPoint> samples);

// floor(sqrt(d_sq) / cell * 20) with saturation to the u64 range.
std::uint64_t gap_twentieths_of(i128 max_gap_sq, std::int64_t cell);

// Whether a stone of radius `fit_radius` centred at `p` lies inside the raster's region.
bool raster_fits_disc(const RegionRaster& r, UnitPoint p, std::int64_t fit_radius);

}  // namespace corv
