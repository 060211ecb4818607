#pragma once
// The score of one candidate route of a contour (lower is better) and the measurements the route
// selection judges candidates by: boundary coverage, uneven and jumping link lengths, long spanning
// tree links, corners left far from any stone, links that leave the shape and a graph in pieces.
// A bound lets the scorer give up after the cheap coverage term, or after the link terms, once the
// candidate can no longer meet the rule the bound stands for.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "outline/ring.hpp"
#include "outline/ring_helpers.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"

namespace corv {

struct RouteScore {
    double score = 0;
    double rawCovPct = 0;     // boundary samples within 0.78 pitch of a stone, percent
    double mstRatio = 0;      // longest minimum-spanning-tree link over the pitch
    double edgeCv = 0;        // coefficient of variation of the link lengths
    double maxStepJump = 0;   // largest relative difference of the two links at a two-link stone
    double cornerGap = 0;     // median distance from a corner to its nearest stone
    std::uint64_t outsideLinks = 0;
    friend bool operator==(const RouteScore&, const RouteScore&) = default;
};

struct NoBound {};
// The candidate must score at most `limit`.
struct Ceiling {
    double limit = 0;
};
// The candidate must score below `best - margin`.
struct Undercut {
    double best = 0;
    double margin = 0;
};
using ScoreBound = std::variant<NoBound, Ceiling, Undercut>;

// The candidate's score, or nothing when the bound pruned it (never with NoBound). `boundary` with
// `holes` is the contour's shape, `cumulative` and `LB` the boundary's arc lengths, `corners` the
// contour's kept corners.
std::optional<RouteScore> score_route_candidate(OutlineRunContext& ctx, const RouteRecord& candidate, RingView boundary,
                                                RingsView holes, std::span<const double> cumulative, double LB,
                                                std::span<const RingCorner> corners, double pitch,
                                                const ScoreBound& bound);

}  // namespace corv
