#pragma once
// Grids over lists of accepted stones, cheap to get again and again: `shared_prefix_grid` stands a
// new grid on a cached base that holds the list (inserting only what the list gained since the last
// call with the same frame and pitch; grids holding an older state of a base keep it, copy on
// write), and a `TrialGrid` gives back the grid of its prefix after each trial by removing the
// trial's stones. Proof scopes let a pass skip the prefix comparison for a list already matched.

#include <optional>
#include <span>

#include "outline/exact_grid.hpp"
#include "outline/grid_cache.hpp"
#include "outline/run_context.hpp"

namespace corv {

// A new grid holding `centres` (rounded) at indices 0 .. n-1 and no own stones: on the run's cached
// base when the cache is on, as own stones otherwise (and outside a layout run).
ExactStoneGrid shared_prefix_grid(OutlineRunContext& ctx, double width, double height, double hole_diameter,
                                  double pitch, std::span<const OutlinePoint> centres);

// One run of trials over an accepted prefix. The prefix list stays unchanged while the trial lives.
struct TrialGrid {
    std::optional<ExactStoneGrid> grid;  // absent until the first reset_trial_grid
    std::span<const OutlinePoint> prefix;
    double width = 0;
    double height = 0;
    double diameter = 0;  // hole diameter
    double pitch = 0;
    bool use_shared = false;  // roll back and share; rebuild from the prefix when false
};

// Trials over `prefix` that roll back to the run's shared grid after each one.
inline TrialGrid shared_trial_grid(std::span<const OutlinePoint> prefix, double width, double height,
                                   double hole_diameter, double pitch) {
    return TrialGrid{std::nullopt, prefix, width, height, hole_diameter, pitch, true};
}

// The trial's grid holding exactly the prefix, provided the previous trial only appended stones.
ExactStoneGrid& reset_trial_grid(OutlineRunContext& ctx, TrialGrid& trial);

// Closes a proof scope: with a cache, the set-aside proof set comes back emptied (or none when there
// was none) with its points, and the scope's set is released. Without a cache nothing happens.
void reset_outline_caches(OutlineRunContext& ctx, ProofState saved);

// A pass scope's proof set over `stones` (the caller's own list, unchanged while the scope lives):
// installed when the cache is on and allows proofs, closed by reset_outline_caches on every exit.
class ProofScope {
public:
    ProofScope(OutlineRunContext& ctx, std::span<const OutlinePoint> stones);
    ~ProofScope();
    ProofScope(const ProofScope&) = delete;
    ProofScope& operator=(const ProofScope&) = delete;
    bool installed() const { return installed_; }

private:
    OutlineRunContext& ctx_;
    ProofState saved_;
    bool installed_ = false;
};

}  // namespace corv
