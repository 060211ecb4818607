#pragma once
// The P5 pass: a ring of stones for a compound nested contour (a contour with holes inside another
// contour) that the first pass left without stones. After the eligibility and already-present tests
// it tries, in order, the closed medial ring, the v2.6 route selection, a local guide line drawn
// through the contour's material, and a closed loop of the design's pixel skeleton, and keeps the
// first candidate the acceptance test takes. Its decisions are written as KV_ lines.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outline/design_mask.hpp"
#include "outline/ring.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"

namespace corv {

// The share of ceil(L / (0.25 pitch)) samples (32 .. 1024) at the middles of equal arcs of the ring
// that lie within 0.78 pitch of a stone; 0 for a ring of length 0 or less.
double ring_coverage_share(RingView ring, std::span<const OutlinePoint> stones, double pitch);

using P5Frame = OutlineRunFrame;

// What every acceptance test of one pass reads.
struct P5Context {
    P5Frame frame;
    std::span<const OutlinePoint> placed;
    const OutlineShape& shape;  // outer ring with holes
    RingView outer;
    RingsView holes;
};

// The candidate when it has 3 points or more, its graph is valid for its topology, its rounded points
// lie in the contour and fit one by one on a grid of the placed stones, its links are at most
// 1.85 pitch and inside the shape, it covers the outer ring at 0.75 and every hole of area 4 pitch²
// or more at 0.65; nothing otherwise.
std::optional<RouteRecord> accept_p5_candidate(OutlineRunContext& ctx, std::optional<RouteRecord> candidate,
                                               const P5Context& x);

// For i in [start, end), the distance from point i to point (i + 1) mod n.
std::vector<double> ring_link_lengths(std::span<const OutlinePoint> points, std::size_t start, std::size_t end);

// The record a try proposes for a closed ring through `points` in order: links i -> i + 1 and the
// last back to the first, topology "closed_medial_ring", `source` as its source and selected route,
// every point on the perimeter.
RouteRecord closed_ring_candidate(std::vector<OutlinePoint> points, std::string_view source);

// The local guide try: an evenly spaced closed ring along a guide line through the material.
std::optional<RouteRecord> try_local_guide(OutlineRunContext& ctx, RingView outer, RingsView holes, const P5Frame& frame,
                                           std::span<const OutlinePoint> placed);

// At most six closed loops of a thinned raster (cell indices in loop order), longest first.
std::vector<std::vector<std::size_t>> find_skeleton_cycles(std::span<const std::uint8_t> cells, std::uint64_t width,
                                                           std::uint64_t height);

std::vector<std::size_t> collect_cycle_lengths(std::span<const std::vector<std::size_t>> cycles);

// The pixel cycle try: a closed ring of pixel centres along a loop of the design's skeleton. Writes
// the "KV_P5_PIXEL_CYCLES [...]" line once the loops are known.
std::optional<RouteRecord> try_pixel_cycle(OutlineRunContext& ctx, RingView outer, RingsView holes, const P5Frame& frame,
                                           std::span<const OutlinePoint> placed, const DesignMask& mask);

// The pass: the accepted candidate's route result written with the outer ring's length, or JSON null.
// Without a mask the pixel cycle try is not run.
nlohmann::json run_p5_passes(OutlineRunContext& ctx, RingView outer, RingsView holes, RingView enclosing,
                             const P5Frame& frame, std::span<const OutlinePoint> placed,
                             std::optional<DesignMask> mask);

}  // namespace corv
