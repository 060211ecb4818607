#pragma once
// ContourPath: a traced closed polyline in 0.0001 mm with its cumulative arc lengths, and its arc-length
// queries: the point at an arc position (taken modulo the perimeter) by a forward-moving cursor or by
// binary search, the unit direction there, and the arc position nearest to a point. None allocates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/plane_point.hpp"

namespace corv {

using PathPoint = PlanePoint;

// Segment i joins points[i] and points[i+1]; a closed loop repeats its first point at the end.
struct ContourPath {
    std::vector<PathPoint> points;
    std::vector<double> cumulative;  // one per point, the first 0, non-decreasing
    double perimeter = 0;            // the last cumulative length
    std::uint32_t label = 0;
    bool encloses_background = false;
    std::uint8_t region_kind = 0;
};

// Point at arc position s. `cursor` is the segment used last: callers walking with increasing s keep
// it between calls; it is updated to the segment used. Paths have at least two points.
PathPoint path_point_at(const ContourPath& path, double s, std::size_t& cursor);
// Point at arc position s, its segment found by binary search. Paths have at least two points.
PathPoint path_point_bisect(const ContourPath& path, double s);
inline PathPoint path_point_at_arc(const ContourPath& path, double s) { return path_point_bisect(path, s); }
// Unit direction of the segment holding arc position s; (1, 0) on a segment of length <= 1e-12.
PathPoint path_tangent_at(const ContourPath& path, double s);
// Arc position (in [0, perimeter], not reduced) of the path point nearest to (x, y); the earliest
// segment wins ties. None for fewer than two points or a perimeter <= 0.
std::optional<double> path_nearest_position(const ContourPath& path, std::int64_t x, std::int64_t y);

// Half the sum of x_i y_(i+1) - x_(i+1) y_i over consecutive points (a closed path repeats its first
// point, so no closing term); positive for a loop turning clockwise on screen (y downwards).
double path_signed_area(const ContourPath& path);
// A path through the vertices in order: a vertex within 1e-8 units of the last kept point is dropped,
// cumulative lengths add up in order. Tags start as 0, false, 0.
ContourPath contour_path_from_vertices(std::span<const PathPoint> vertices);

}  // namespace corv
