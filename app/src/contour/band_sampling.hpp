#pragma once
// Looking at the strip of a shape behind a traced path: the probe across the band along the field's
// normal (half-width, ridge point, partner path across), how much of a path a set of stones covers,
// and the path shaping built on them: cyclic smoothing of per-sample series, a displaced copy of a path
// that keeps every moved sample's hole disc on foreground, the push of a whole path toward the shape's
// edge, and the mirror image of a path across a vertical axis.
//
// Field reads use the lattice distance field of the region's w x h mask over a frame of Fw x Fh units
// (square pixels); lengths are in 0.0001 mm.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

// The result of march_band_normal.
struct BandProbe {
    std::optional<std::uint64_t> partner;  // the path found across the band (absent unless far_tested)
    double value = 0;                      // distance to the background at `point`
    PathPoint point;                       // the ridge point found, or the point reached
    PathPoint normal;                      // unit normal at the start, into the shape; (0, 0) when flat
    double travel = 0;                     // distance from the start to `point` along `normal`
    bool far_tested = false;               // the far point passed both band tests and the grid was asked
};

// Samples of every path of a region's outer row, each tagged with its path index.
struct PathSampleGrid {
    StoneGrid grid;
    std::vector<std::uint64_t> tags;  // one per grid entry
};

// Probes the band behind (x, y) along the field's normal.
BandProbe march_band_normal(const RegionRaster& raster, std::int64_t hole_radius, std::int64_t pitch, double x,
                            double y, const PathSampleGrid& samples);

// Samples of the path (max(ceil(4 P / pitch), 2) of them at equal arc steps) that have a stone within
// three quarters of a pitch; 0 without centres or for a path under 1 unit. `scratch` (cell = pitch) is
// emptied and refilled with the centres.
std::uint64_t score_path_coverage(const ContourPath& path, std::span<const UnitPoint> centres, std::int64_t pitch,
                                  StoneGrid& scratch);

// Triangular cyclic average of two series over 2r + 1 samples (b at least as long as a); a negative
// half-width gives NaN everywhere.
std::pair<std::vector<double>, std::vector<double>> smooth_band_values(std::span<const double> a,
                                                                       std::span<const double> b, std::int64_t r);

// A copy of the path through its n samples of arc step `step`, sample i moved by (dx[i], dy[i]) or by
// the largest of 1/2 .. 1/16 of it at which the hole disc fits (not at all when it never fits, or when
// the move is 30 units or less). None when no sample moved by `min_shift`, or when the copy keeps under
// 4 points or a perimeter under 2.5 pitch. The copy carries the path's three tags.
std::optional<ContourPath> displace_path(const ContourPath& path, double step, std::span<const double> dx,
                                         std::span<const double> dy, double min_shift, const RegionRaster& raster,
                                         std::int64_t hole_radius, std::int64_t pitch);

// The path with every sample pushed 0.072 mm down the distance gradient (smoothed, fitted), or an exact
// copy when no sample can move 80 units.
ContourPath push_path_toward_edge(const ContourPath& path, const RegionRaster& raster, std::int64_t hole_radius,
                                  std::int64_t pitch);

// The path's points mirrored to (2a - x, y) in the same order, its arc lengths unchanged, with the
// given tags.
ContourPath mirror_polyline(const ContourPath& path, std::int64_t axis, std::uint32_t label, bool encloses_background,
                            std::uint8_t region_kind);

}  // namespace corv
