#pragma once
// The edges of a ring with their unit normals, as the rescue passes walk them to offer candidates
// just inside the ring.

#include <cstddef>

#include "common/ring_segments.hpp"
#include "outline/ring.hpp"

namespace corv {

// f(a, b, normal) for each edge a -> b of the ring, the closing edge last, that is longer than
// min_length (a NaN length is not); normal is the edge's unit normal on its left when `left`, else
// on its right: for a ring turning counter-clockwise, the left is inside.
template <class F>
void each_ring_edge_normal(RingView ring, bool left, double min_length, F&& f) {
    each_edge_with_left_normal(
        ring, [min_length](double len) { return len > min_length; },
        [&](OutlinePoint a, OutlinePoint b, OutlinePoint normal) {
            // The right normal is the left one negated, to the bit.
            f(a, b, left ? normal : OutlinePoint{-normal.x, -normal.y});
        });
}

}  // namespace corv
