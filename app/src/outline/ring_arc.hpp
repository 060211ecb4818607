#pragma once
// Arc lengths on rings: the cumulative lengths of a ring, the point at an arc length going round the
// ring (wrapping), the point at an arc length on a polyline (clamping), arc positions wrapped round a
// ring and the gap between two of them, and the degree conversions of corner angles. The one way the
// outline engine measures rings and finds points on them.

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "outline/ring.hpp"

namespace corv {

// Corner angles along a ring are measured in degrees; the conversions both ways.
inline constexpr double kDegreesPerRadian = 57.29577951308232;
inline constexpr double kRadiansPerDegree = 0.017453292519943295;

// The arc position s wrapped into [0, L) by fmod (backwards for negative s); NaN for a zero L.
inline double wrap_arc(double s, double L) {
    const double r = std::fmod(s, L);
    return r < 0 ? r + L : r;
}

// The shorter way round a ring of perimeter L between the arc positions a and b.
inline double circular_gap(double a, double b, double L) {
    const double d = std::fabs(a - b);
    return std::min(d, L - d);
}

// n + 1 values: 0, then the running sum of the segment lengths, the closing segment last (the last
// value is the perimeter). An empty ring gives the single 0.
std::vector<double> cumulative_ring_lengths(RingView ring);

// The point at arc length s (any value), wrapped into the ring, backwards for negative s. A ring of
// zero perimeter gives its first point; an empty ring gives NaN coordinates.
OutlinePoint point_at_ring_length(RingView ring, std::span<const double> cumulative, double s);

// The point at arc length s on a polyline whose point i sits at cumulative[i]; s is clamped to
// [0, total] and the fraction within the segment to [0, 1]. A negative or NaN total is a broken
// invariant of the run: throws OutlineEngineStop "min > max, or either was NaN".
OutlinePoint locate_arc_length(double total, std::span<const double> cumulative, std::span<const OutlinePoint> points,
                               double s);

}  // namespace corv
