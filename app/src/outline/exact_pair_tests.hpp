#pragma once
// Exact spacing of two centres not yet in a grid, and the candidate filters of the small-feature
// solvers and the raw exact rescue: every candidate is rounded to 0.0001 mm, tested once per search
// and decided by the exact grid.

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/int128.hpp"
#include "outline/exact_grid.hpp"
#include "outline/fixed4.hpp"
#include "outline/ring.hpp"
#include "outline/ring_helpers.hpp"

namespace corv {

struct SmallFeatureCandidate {
    double x = 0;
    double y = 0;
    double clearance = 0;  // distance to the nearest edge of the rings that bound the centre
    friend bool operator==(const SmallFeatureCandidate&, const SmallFeatureCandidate&) = default;
};

struct Fixed4PointHash {
    std::size_t operator()(const Fixed4Point& p) const noexcept { return Fixed4CellKeyHash{}(Fixed4CellKey{p.x, p.y}); }
};

// Rounded centres already offered in one search.
using CandidateSeenSet = std::unordered_set<Fixed4Point, Fixed4PointHash>;

struct RescueBest {
    double x = 0;
    double y = 0;
    double distance = 0;
};

// Both coordinates (of a pair or of a point) through round_to_4_decimals.
OutlinePoint round_pair_fixed4(double x, double y);
inline OutlinePoint round_point_fixed4(OutlinePoint p) { return round_pair_fixed4(p.x, p.y); }

// True when the fixed-4 centres lie at least sqrt(min_sq) apart (equal passes); a NaN coordinate
// counts as 0.
bool pair_clear_fixed4(double x1, double y1, double x2, double y2, i128 min_sq);

struct SmallFeatureContext {
    RingView outer;
    std::span<const BoundedRing> holes;
    RingView clearance_main;
    std::span<const BoundedRing> clearance_rings;  // a ring's box, when given, lets it be skipped
    const ExactStoneGrid& grid;
};

// Records the rounded centre once per search: in `interior` when it lies in the feature (inside the
// outer ring, in no hole and not within 1e-8 of one), and also in `placeable` when the grid takes it.
void small_feature_candidate_ok(const SmallFeatureContext& ctx, double x, double y, CandidateSeenSet& seen,
                                std::vector<SmallFeatureCandidate>& interior,
                                std::vector<SmallFeatureCandidate>& placeable);

struct RescueContext {
    CandidateSeenSet& seen;
    const ExactStoneGrid& grid;
    RingView ring;
    std::optional<RescueBest>& best;
};

// Keeps the rounded centre as the best when the grid takes it, it lies strictly inside the ring
// (more than 1e-8 from it) and deeper than the best so far (the earlier one wins a tie).
void rescue_candidate_ok(RescueContext& ctx, double x, double y);

// From position `cursor` on, the next candidate whose rounded centre the grid takes (no stone
// ignored), returned unrounded; nothing once the list is exhausted. `cursor` moves past it.
std::optional<SmallFeatureCandidate> filter_frame_fit(std::span<const SmallFeatureCandidate> candidates,
                                                      std::size_t& cursor, const ExactStoneGrid& grid);

}  // namespace corv
