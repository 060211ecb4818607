#pragma once
// Even spacing of a traced ring (one point every 0.75 mm, corners kept sharp, the rest lightly
// smoothed) and the distance from a point to a closed ring.

#include "outline/ring.hpp"

namespace corv {

// N = max(12, round(L / 0.75)) points for a ring of perimeter L; a ring of fewer than 4 points or
// shorter than 2 mm comes back unchanged.
Ring resample_ring_uniform(RingView ring);

// Distance from (x, y) to the closed ring; +inf for an empty ring, the distance to the point for a
// one-point ring. Segments with a NaN distance are ignored.
double distance_to_ring(double x, double y, RingView ring);

}  // namespace corv
