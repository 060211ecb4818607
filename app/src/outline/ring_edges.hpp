#pragma once
// The edges of a ring with their unit normals, as the rescue passes walk them to offer candidates
// just inside the ring.

#include <cstddef>

#include "outline/ring.hpp"

namespace corv {

// f(a, b, normal) for each edge a -> b of the ring, the closing edge last, that is longer than
// min_length (a NaN length is not); normal is the edge's unit normal on its left when `left`, else
// on its right: for a ring turning counter-clockwise, the left is inside.
template <class F>
void each_ring_edge_normal(RingView ring, bool left, double min_length, F&& f) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const OutlinePoint a = ring[i];
        const OutlinePoint b = ring[(i + 1) % n];
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double len = safe_hypot(dx, dy);
        if (!(len > min_length)) continue;
        f(a, b, left ? OutlinePoint{-dy / len, dx / len} : OutlinePoint{dy / len, -dx / len});
    }
}

}  // namespace corv
