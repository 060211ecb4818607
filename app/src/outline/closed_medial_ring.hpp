#pragma once
// The closed medial ring route of a ring-shaped stroke (a letter O, a frame, a band): the stones run
// on one closed loop halfway between the outer edge and the hole edge. The loop is built from the
// contour's samples paired with the nearest hole edge, smoothed, handed to the route layout, and the
// route's links are then settled: the closing loop when it stays inside, else the layout's own
// links, else freshly built links, else the closing loop regardless.

#include <optional>
#include <span>
#include <vector>

#include "outline/ring.hpp"
#include "outline/route_graph.hpp"
#include "outline/route_layout_stages.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"

namespace corv {

std::optional<RouteRecord> solve_closed_medial_ring(OutlineRunContext& ctx, RingView ring, RingsView holes,
                                                    const RouteLayoutFrame& frame, std::span<const OutlinePoint> placed);

// The links (i, (i + 1) mod n) for i = start .. end - 1.
std::vector<RouteLink> ring_edge_pairs(std::size_t start, std::size_t end, std::size_t n);

// True when every link passes the tolerant segment test at tolerance p (stops at the first failure).
bool check_medial_link_inside(std::span<const RouteLink> links, std::span<const OutlinePoint> points,
                              const OutlineShape& shape, double p);

// The same, and a link naming an index of n or more fails without being tested.
bool check_medial_chord_inside(std::span<const RouteLink> links, std::size_t n, std::span<const OutlinePoint> points,
                               const OutlineShape& shape, double p);

}  // namespace corv
