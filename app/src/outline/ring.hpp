#pragma once
// Rings of the outline engine and the few primitives every ring question is built from: the even-odd
// crossing rule, the distance between two points (the shared overflow-safe length) and from a point to
// one edge, the midpoint, and the total-order key of a coordinate. Every point test and every distance of
// the outline area goes through these, so the plain, tree and bucket paths give the same bits.

#include "common/plane_point.hpp"
#include "common/safe_hypot.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace corv {

// A point in the caller's length unit (mm in the engine), origin top-left, y downwards.
using OutlinePoint = PlanePoint;

// A closed ring: the last point links back to the first, which is not repeated.
using Ring = std::vector<OutlinePoint>;
using RingView = std::span<const OutlinePoint>;
using RingsView = std::span<const Ring>;

// Bounding box of a ring or a node. An empty one is (+inf, +inf, -inf, -inf); NaN never enters.
struct RingBox {
    double min_x = INFINITY;
    double min_y = INFINITY;
    double max_x = -INFINITY;
    double max_y = -INFINITY;
    friend bool operator==(const RingBox&, const RingBox&) = default;

    // A NaN coordinate never replaces a bound (the comparison is false).
    void add(double x, double y) {
        if (x < min_x) min_x = x;
        if (x > max_x) max_x = x;
        if (y < min_y) min_y = y;
        if (y > max_y) max_y = y;
    }
    void add(const RingBox& b) {
        if (b.min_x < min_x) min_x = b.min_x;
        if (b.max_x > max_x) max_x = b.max_x;
        if (b.min_y < min_y) min_y = b.min_y;
        if (b.max_y > max_y) max_y = b.max_y;
    }
    // Bounds included.
    bool overlaps(const RingBox& b) const {
        return min_x <= b.max_x && b.min_x <= max_x && min_y <= b.max_y && b.min_y <= max_y;
    }
};

RingBox ring_box(RingView ring);

// The crossing rule for the edge from s to e: it counts when exactly one end lies strictly above y
// and the crossing of the horizontal line through the point lies strictly to its right.
inline bool edge_crosses_right(double x, double y, OutlinePoint s, OutlinePoint e) {
    return ((y < e.y) != (y < s.y)) && x < (y - e.y) * (s.x - e.x) / (s.y - e.y) + e.x;
}

// Even-odd test over a whole ring (edge i runs from point i-1, wrapping, to point i). Rings of fewer
// than 3 points contain nothing.
inline bool ring_contains(RingView ring, double x, double y) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    bool inside = false;
    OutlinePoint s = ring[n - 1];
    for (std::size_t i = 0; i < n; ++i) {
        const OutlinePoint e = ring[i];
        if (edge_crosses_right(x, y, s, e)) inside = !inside;
        s = e;
    }
    return inside;
}

// Distance between two points through safe_hypot (the same bits in either order).
inline double point_distance(OutlinePoint a, OutlinePoint b) { return safe_hypot(a.x - b.x, a.y - b.y); }

// The point halfway between a and b.
inline OutlinePoint midpoint(OutlinePoint a, OutlinePoint b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// IEEE 754 total order as a signed integer: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN (the
// bits, every bit but the sign flipped for negative values). Sorting by it never meets NaN's
// unordered comparisons.
inline std::int64_t signed_order_key(double v) {
    const std::int64_t b = std::bit_cast<std::int64_t>(v);
    return b < 0 ? b ^ std::numeric_limits<std::int64_t>::max() : b;
}

// Nearest point of the edge a -> b to q: the projection parameter clamped to [0, 1]; an edge whose
// squared length is at most 1e-12 is its start point.
inline OutlinePoint nearest_on_edge(OutlinePoint q, OutlinePoint a, OutlinePoint b) {
    const double vx = b.x - a.x;
    const double vy = b.y - a.y;
    const double l2 = vy * vy + vx * vx;
    if (l2 <= 1e-12) return a;
    double p = ((q.x - a.x) * vx + (q.y - a.y) * vy) / l2;
    if (p < 0) p = 0;
    if (p > 1) p = 1;
    return {a.x + p * vx, a.y + p * vy};
}

// Distance from q to the edge a -> b; NaN for NaN input, which every minimum ignores.
inline double edge_distance(OutlinePoint q, OutlinePoint a, OutlinePoint b) {
    const OutlinePoint n = nearest_on_edge(q, a, b);
    return safe_hypot(q.x - n.x, q.y - n.y);
}

// Shortest distance from (x, y) to the closed ring's edges; +inf for fewer than 2 points.
double distance_to_polyline(double x, double y, RingView ring);

// The shoelace sum over consecutive points, closing term last; half of it is the signed area.
double shoelace_sum(RingView ring);

}  // namespace corv
