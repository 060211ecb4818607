#pragma once
// The heavy steps of the gradient repair pass on one leaving link k of a chain of 6 or more stones:
// relaxing a window of up to eight stones around the link after kicking its two stones sideways, and
// inserting a bridge stone into the gap with a sliding relaxation of the window around it. Also the
// window itself (shared with the along-paths pass) and the validation of relaxed windows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contour/repair_frame.hpp"

namespace corv {

// Stones order[k - w .. k + 1 + w] (cyclic) around link k, w = min(3, (n - 2) div 2); A sits at
// position w, B at w + 1. `before` and `after` are the stones just outside; the base spacing is that
// of the run before, window, after at the positions when the window was built.
struct LinkWindow {
    std::size_t w = 0;
    std::vector<std::size_t> stones;
    UnitPoint before;
    UnitPoint after;
    ChainSpacing base;
};
LinkWindow build_link_window(const RepairSession& s, const RepairChain& chain, std::size_t k);

// The relaxed points rounded, when each fits, every two are at least a pitch apart and none has a
// stone outside the window closer than a pitch; none otherwise.
std::optional<std::vector<UnitPoint>> check_window_points(const RepairSession& s, const RepairChain& chain,
                                                          std::span<const PathPoint> points,
                                                          std::span<const std::size_t> window);
// Spacing of the run before, points, after.
ChainSpacing window_run_spacing(const RepairSession& s, const RepairChain& chain, UnitPoint before,
                                std::span<const UnitPoint> points, UnitPoint after);

enum class WindowRelax : std::uint8_t { plain, sliding, along };

// Pushes points closer than 1.008 pitch apart and away from the obstacles, never beyond 0.48 pitch
// from their starts and only to places where the disc fits; the sliding variant lets a point that
// may not move straight slide along the contour. At most 28 (plain) or 36 (sliding) sweeps, until
// no overlap exceeds 0.0005 pitch. The along-paths variant slides too, keeps within 0.44 pitch,
// settles at 0.0004 pitch, lets each point first step toward the middle of its neighbours (`left`
// and `right` stand beyond the ends) and moves a free point of a pair the whole way when it can.
void relax_window_points(const RepairSession& s, const RepairChain& chain, std::vector<PathPoint>& points,
                         std::span<const PathPoint> starts, std::span<const PathPoint> obstacles, WindowRelax variant,
                         PathPoint left = {}, PathPoint right = {});

// Kicks A and B along the field's gradient, then +normal, then -normal, relaxes and keeps the first
// window that lowers the leaving count without adding long links. True when the stones were moved.
bool relax_link_window(RepairSession& s, RepairChain& chain, std::size_t k, PathPoint normal,
                       const LinkWindow& window);
// A bridge stone halfway along the path between A and B (else at the chord midpoint), relaxed with
// the window; true when it was added directly after A in the chain order.
bool insert_bridge_stone(RepairSession& s, RepairChain& chain, std::size_t k, const LinkWindow& window);

// The path point halfway along the arc from A to B when the chain has a path, the arc is between
// min_arc and 3.5 pitches and the disc fits there; none otherwise.
std::optional<UnitPoint> path_bridge_point(const RepairSession& s, const RepairChain& chain, UnitPoint a, UnitPoint b,
                                           double min_arc);
// The window's stones as path points with `bridge` inserted directly after A (at position w + 1):
// the points a bridged window relaxes and commit_bridged_window reads back.
std::vector<PathPoint> bridged_window_points(const RepairSession& s, const LinkWindow& window, UnitPoint bridge);
// Moves the window's stones to the checked points and adds the bridge (the point after A) to the
// chain directly after A.
void commit_bridged_window(RepairSession& s, RepairChain& chain, std::size_t k, const LinkWindow& window,
                           std::span<const UnitPoint> checked);

}  // namespace corv
