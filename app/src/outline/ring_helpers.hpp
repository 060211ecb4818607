#pragma once
// Small ring operations shared by the route solvers and rescue passes: per-ring boxes and areas, the
// choice of hole rings inside an outer ring, the spaced strongest and the concave sharp corners of a
// corner list, the stone points of a route result, and the point tests over lists of rings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outline/ring.hpp"

namespace corv {

struct RingArea {
    std::uint64_t ring = 0;
    double area = 0;  // absolute
    friend bool operator==(const RingArea&, const RingArea&) = default;
};

// One corner of a ring: its arc position, its point, its turning angle in degrees (0 for a straight
// continuation) and whether it turns the same way as the ring.
struct RingCorner {
    double arc = 0;
    double x = 0;
    double y = 0;
    double turn_deg = 0;
    bool convex = false;
    friend bool operator==(const RingCorner&, const RingCorner&) = default;
};

// A ring with an optional box; a ring with a box is only examined near it.
struct BoundedRing {
    RingView ring;
    std::optional<RingBox> box;
};

std::vector<RingBox> ring_bounding_boxes(RingsView rings);

// Absolute areas (0 below 3 points), entry k numbered first + k.
std::vector<RingArea> ring_areas(RingsView rings, std::uint64_t first);

// Copies of the candidate rings (numbers into `rings`) of 3 points or more whose first point lies
// inside `outer`, in candidate order; nothing when `outer` has fewer than 3 points.
std::vector<Ring> collect_hole_rings(std::span<const RingArea> candidates, RingsView rings, RingView outer);

// The corners kept of the candidates found on a ring of perimeter L: strongest turn first (the
// earlier candidate of equal turns first), each kept when it lies at least 2 of arc and 1.8 straight
// from every corner kept before it; returned in arc order (equal arcs in the order kept).
std::vector<RingCorner> spaced_strongest_corners(std::vector<RingCorner> candidates, double L);

// The concave corners turning by 50 degrees or more, in order.
std::vector<RingCorner> collect_concave_corners(std::span<const RingCorner> corners);

// Reads the "points" array of a route result lazily: each call returns the next element that is an
// object with numeric "x" and "y", skipping others; nothing at the end (or when `points` is not an
// array). `cursor` is the position to resume from.
std::optional<OutlinePoint> read_route_points(const nlohmann::json& points, std::size_t& cursor);

// True when the point is inside (even-odd) some path of 3 points or more.
bool point_in_any_path(RingsView paths, double x, double y);

// True when, for some ring whose box (if any) widened by 1.01e-8 holds the point, the point is inside
// the ring (3 points or more) or within 1e-8 of its edges.
bool point_in_any_ring_or_edge(std::span<const BoundedRing> rings, double x, double y);

}  // namespace corv
