#pragma once
// The v2.5 closed-loop route: one closed file of stones along one ring, decided corners first.
// Stones are pinned on the sharp convex corners and the arcs between pins filled; without a
// pinnable convex corner an evenly spaced ring is tried at four phases and falling stone counts;
// when that fails too, the sharp concave corners (or the ring's start) take the pins. Every stone
// goes through the exact stone grid against the stones already placed and the route's own.

#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outline/ring.hpp"
#include "outline/ring_helpers.hpp"
#include "outline/run_context.hpp"
#include "outline/tip_pin.hpp"

namespace corv {

// Every sample (about one per 0.45 mm, at least 24 and one per vertex) turning by more than
// `threshold_deg` between the chords to the ring points `window` before and after it, the sharpest
// of every cluster kept (2.0 mm of arc and 1.8 mm straight apart), in arc order.
std::vector<RingCorner> detect_ring_corners_v25(RingView ring, std::span<const double> cumulative, double L,
                                                double window, double threshold_deg);

// The route result of the closed loop along `ring` (source "p2_b_corner_dp" or "p2_b_smooth"), or
// null when none fits. The frame is W x H, `hole_diameter` the disc kept inside it, `pitch` the
// minimum centre distance, `existing` the stones placed so far. With `use_shared` the grids stand on
// the run's shared prefix cache and the trials roll back; without, each is built by inserts. With
// `tip_depth`, a convex corner of the ring shallower than its depth is pinned deeper along its
// bisector (tip_pin_centre, less than a pitch in).
nlohmann::json solve_closed_loop_v25(OutlineRunContext& ctx, RingView ring, double W, double H, double hole_diameter,
                                     double pitch, std::span<const OutlinePoint> existing, bool use_shared,
                                     const std::optional<TipDepth>& tip_depth = std::nullopt);

}  // namespace corv
