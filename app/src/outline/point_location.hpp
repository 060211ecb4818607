#pragma once
// Point location in an outline shape: whether a point lies inside the outer ring and whether it lies
// inside some hole (a point is in the region when the first holds and the second does not). The row
// buckets, the segment tree and the plain scan give the same answer; the plain scan serves regions
// or queries with a non-finite coordinate.

#include <cstdint>
#include <span>

#include "outline/ring.hpp"
#include "outline/shape_index.hpp"

namespace corv {

struct PointLocation {
    bool inside_outer = false;
    bool inside_hole = false;  // inside at least one hole of 3 points or more
    bool in_region() const { return inside_outer && !inside_hole; }
    friend bool operator==(const PointLocation&, const PointLocation&) = default;
};

PointLocation point_in_shape(const OutlineShape& shape, double x, double y);

// The plain scan: the even-odd test over the outer ring, then the holes in order (holes of fewer
// than 3 points skipped) until one contains the point.
PointLocation point_in_rings(RingView outer, RingsView holes, double x, double y);

// Flips parity[ring] for every counting edge below `node` of the region's own segment tree.
void ring_parity_in_tree(const OutlineShape& shape, std::uint64_t node, double x, double y,
                         std::span<std::uint8_t> parity);

// True at the first point (in order) that lies in the box, bounds included, and is inside the ring
// (3 points or more) or within max_distance of it.
bool any_point_in_ring(const RingBox& box, RingView ring, double max_distance, std::span<const OutlinePoint> points);

// Half the shoelace sum; positive for counter-clockwise rings with y up. Rings of 3 points or more.
double polygon_signed_area(RingView ring);

}  // namespace corv
