#pragma once
// The outline path stages of source preparation: the iso-line of a distance field at a level a
// little inside the artwork's edge, traced with marching squares into closed polygons in
// millimetres, and those polygons kept inside the design frame, resampled at a quarter of the stone
// pitch, smoothed and ordered longest first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "artwork/level_crossings.hpp"
#include "artwork/preparation_budget.hpp"
#include "common/physical_settings.hpp"
#include "common/plane_point.hpp"

namespace corv {

// Millimetres; x to the right, y downwards with the pixel rows.
using SourcePoint = PlanePoint;
// A closed polygon of at least three points; the closing edge is implied (the first point is not
// repeated at the end).
using SourcePath = std::vector<SourcePoint>;

inline constexpr std::size_t kMaxContourSegments = 2'000'000;
inline constexpr std::size_t kMaxTracedPoints = 200'000;
inline constexpr std::size_t kMaxTracedPaths = 4'096;
inline constexpr std::size_t kMaxSmoothedPoints = 200'000;

// `distance` is width x height values in pixels (outside the image counts as 0), `level` in pixels
// and positive, the frame in millimetres. Pixel centres sit at half-pixel positions. Paths come in
// order of discovery; pieces that do not close are dropped.
std::expected<std::vector<SourcePath>, std::string> trace_level_paths(std::span<const float> distance,
                                                                      std::size_t width, std::size_t height,
                                                                      double level, double frame_width,
                                                                      double frame_height, PreparationBudget& budget);
// The same, taking the crossed cells from `crossings` when they are complete and of this level and
// raster (see mask_chamfer_distance), and finding them in the field otherwise.
std::expected<std::vector<SourcePath>, std::string> trace_level_paths(std::span<const float> distance,
                                                                      const LevelCrossings& crossings,
                                                                      std::size_t width, std::size_t height,
                                                                      double level, double frame_width,
                                                                      double frame_height, PreparationBudget& budget);

// Reads the frame size, the diameter and the hole allowance of `physical`; `pitch` in millimetres.
std::expected<std::vector<SourcePath>, std::string> smooth_source_paths(const std::vector<SourcePath>& paths,
                                                                        const PhysicalSettings& physical, double pitch,
                                                                        PreparationBudget& budget);

// n + 1 running lengths of a closed polygon of n points: 0, then each edge in turn, the last value
// being the perimeter (the closing edge included). Its own namespace: the outline engine measures its
// rings with a function of the same name over the same points, whose norm answers a coordinate that
// is not a number otherwise.
namespace source {
std::vector<double> cumulative_ring_lengths(std::span<const SourcePoint> points);
}  // namespace source

// round(mm x 10^7), half away from zero, formed exactly from the binary value (saturating): the
// key under which traced points that coincide share one vertex.
std::int64_t traced_vertex_key(double mm) noexcept;

}  // namespace corv
