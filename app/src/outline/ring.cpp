/*
 * Applies the box, edge distance and shoelace primitives to whole rings.
 */
#include "outline/ring.hpp"

#include "common/geometry_indexes.hpp"

namespace corv {

RingBox ring_box(RingView ring) {
    RingBox box;
    for (const OutlinePoint& p : ring) box.add(p.x, p.y);
    return box;
}

double distance_to_polyline(double x, double y, RingView ring) {
    const std::size_t n = ring.size();
    // Stays infinite if every edge distance is NaN, since the comparison then fails.
    double best = INFINITY;
    if (n < 2) return best;
    const OutlinePoint q{x, y};
    for (std::size_t i = 1; i < n; ++i) {
        const double d = edge_distance(q, ring[i - 1], ring[i]);
        if (d < best) best = d;
    }
    // The closing edge needs its own step because the first point is not repeated.
    const double d = edge_distance(q, ring[n - 1], ring[0]);
    if (d < best) best = d;
    return best;
}

double shoelace_sum(RingView ring) { return ring_shoelace(ring); }

}  // namespace corv
