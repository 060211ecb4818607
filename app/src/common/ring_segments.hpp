#pragma once
// The edges of a ring that the boundary indexes file, each with its unit normal turned to the filled
// side: the one rule both the segment index and the filled region's boundary follow.

#include <cstddef>
#include <type_traits>

#include "common/geometry_indexes.hpp"
#include "common/safe_hypot.hpp"

namespace corv {

// f(a, b, normal) for each edge a -> b of the ring, the closing edge last, whose length keep(len)
// accepts; normal is the edge's unit normal on its left, in the ring's own point type. The edges the
// boundary indexes file and the outline's rescue passes walk both come from here.
template <class Ring, class Keep, class F>
void each_edge_with_left_normal(const Ring& ring, Keep&& keep, F&& f) {
    using Point = std::remove_cvref_t<decltype(ring[0])>;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = ring[i];
        const Point b = ring[(i + 1) % n];
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double len = safe_hypot(dx, dy);
        if (!keep(len)) continue;
        f(a, b, Point{-dy / len, dx / len});
    }
}

// f(a, b, normal) for each edge a -> b of the ring, the closing edge last, leaving out the edges
// shorter than 1e-8 (a NaN length is kept, with a NaN normal); normal is the unit normal on the
// edge's left times sign (+1 or -1).
template <class F>
void each_boundary_edge(const PlaneRing& ring, double sign, F&& f) {
    each_edge_with_left_normal(
        ring, [](double len) { return !(len < 1e-8); },
        [&](const PlanePoint& a, const PlanePoint& b, PlanePoint left) {
            f(a, b, PlanePoint{left.x * sign, left.y * sign});
        });
}

}  // namespace corv
