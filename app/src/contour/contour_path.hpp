#pragma once
// ContourPath: a traced closed polyline in 0.0001 mm with its cumulative arc lengths, and the point at
// an arc position (taken modulo the perimeter), by a forward-moving cursor or by binary search.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corv {

struct PathPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const PathPoint&, const PathPoint&) = default;
};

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
PathPoint path_point_at_arc(const ContourPath& path, double s);

}  // namespace corv
