#pragma once
// The squared distance from a point to a segment, the one rule the outline distance index and the
// repair's source boundary measure by: the point's projection onto the segment's line, clamped to
// the segment's ends; a segment of no length measures to its first end.

#include <algorithm>

namespace corv {

inline double squared_distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    double t = 0;
    if (length2 > 0) t = std::clamp(((px - ax) * dx + (py - ay) * dy) / length2, 0.0, 1.0);
    const double ex = ax + t * dx - px;
    const double ey = ay + t * dy - py;
    return ex * ex + ey * ey;
}

}  // namespace corv
