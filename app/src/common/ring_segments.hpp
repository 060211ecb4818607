#pragma once
// The edges of a ring that the boundary indexes file, each with its unit normal turned to the filled
// side: the one rule both the segment index and the filled region's boundary follow.

#include <cstddef>

#include "common/geometry_indexes.hpp"
#include "common/safe_hypot.hpp"

namespace corv {

// f(a, b, normal) for each edge a -> b of the ring, the closing edge last, leaving out the edges
// shorter than 1e-8 (a NaN length is kept, with a NaN normal); normal is the unit normal on the
// edge's left times sign (+1 or -1).
template <class F>
void each_boundary_edge(const PlaneRing& ring, double sign, F&& f) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const PlanePoint& a = ring[i];
        const PlanePoint& b = ring[(i + 1) % n];
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double len = safe_hypot(dx, dy);
        if (len < 1e-8) continue;
        f(a, b, PlanePoint{-dy / len * sign, dx / len * sign});
    }
}

}  // namespace corv
