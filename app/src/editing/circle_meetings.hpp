#pragma once
// Where two circles of one radius meet: the drop searches place a stone at that radius from two
// stones (or obstacles) at once, on either side of the line between them.

#include <array>
#include <cmath>

#include "common/plane_point.hpp"

namespace corv {

// The two points at `radius` from both (ax, ay) and (bx, by), whose distance `d` (> 0) the caller
// has measured: the one left of the way from a to b first. Circles that do not meet give the
// midpoint twice.
inline std::array<PlanePoint, 2> circle_meetings(double ax, double ay, double bx, double by, double d,
                                                 double radius) {
    const double mx = (ax + bx) * 0.5;
    const double my = (ay + by) * 0.5;
    const double h = std::sqrt(std::fmax(d * d * (-0.25) + radius * radius, 0.0));
    const double ux = (bx - ax) * h / d;
    const double uy = (by - ay) * h / d;
    return {PlanePoint{mx - uy, my + ux}, PlanePoint{mx + uy, my - ux}};
}

}  // namespace corv
