#pragma once
// The branched medial graph route of thin strokes that fork (stick figures, branching ornaments,
// lattices): a cloud of medial points across the stroke (and between close holes), a base route laid
// with the medial bar pass, its stones pulled onto the medial points, extra stones seeded along arms
// no stone covers, a relaxation along the links, and a link graph that may branch.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "outline/exact_grid.hpp"
#include "outline/ring.hpp"
#include "outline/ring_profile.hpp"
#include "outline/route_layout_stages.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"
#include "outline/stone_kd_tree.hpp"

namespace corv {

std::optional<RouteRecord> solve_branched_medial_graph(OutlineRunContext& ctx, RingView ring,
                                                       std::span<const double> cumulative, double L, RingView boundary,
                                                       RingsView holes, const RouteLayoutFrame& frame,
                                                       std::span<const OutlinePoint> placed,
                                                       const RingWidthProfile& profile);

struct SeedCandidate {
    double x = 0;
    double y = 0;
    double d = 0;  // distance to the nearest stone of the contour
};

// From `cursor` on, the next medial point that, rounded to 0.0001 mm, lies in the contour and that
// the grid takes, with its distance to the nearest stone of `stones` (+inf for an empty tree).
std::optional<SeedCandidate> next_seed_candidate(std::span<const OutlinePoint> medial, std::size_t& cursor,
                                                 const OutlineShape& contour, const ExactStoneGrid& grid,
                                                 const StoneKdTree& stones);

}  // namespace corv
