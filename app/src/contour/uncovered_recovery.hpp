#pragma once
// Recovery stones in the stretches of a region's skeleton that every other pass left empty: the
// branches are cut into uncovered chains by clearance and by the stones already placed, the chains
// worth a stone are kept and ordered, and single stones (or mirrored pairs) are laid along them.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "contour/counter_anchors.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/link_corridor.hpp"
#include "contour/orderings.hpp"
#include "contour/solver_records.hpp"

namespace corv {

struct RecoveryParams {
    double min_clearance = 0;
    double max_clearance = 0;
    double min_purity = 0;
    double attached_min_length = 0;  // in cells
    double isolated_min_length = 0;  // in cells
    double fit_slack_pixels = 0;
    std::int32_t row = 0;
    ChainKind chain_kind = ChainKind::open_arc;
    bool trim_ends = false;
};

// The pass the contour driver runs for every region; the optional first pass before it.
RecoveryParams recovery_second_pass_params(std::int64_t fit_radius);
RecoveryParams recovery_first_pass_params(std::int64_t fit_radius);

struct RecoveryChain {
    std::vector<UnitPoint> points;
    std::vector<double> cumulative;
    double length = 0;
    double mean_clearance = 0;
    double mean_x = 0;
    std::uint64_t start_pixel = 0;
    std::uint32_t label = 0;
    bool closed_loop = false;
    bool attached = false;
    bool label_empty = false;
};

struct RecoveryInputs {
    std::span<const SkeletonBranch> branches;
    std::span<const std::uint8_t> mask;
    std::span<const std::uint32_t> distance;
    std::span<const std::uint32_t> labels;
    std::span<const std::uint64_t> label_pixels;
    std::span<const std::uint8_t> label_kind;
    const PlacedGroups* groups = nullptr;
    const CorridorMap* corridor = nullptr;
    std::uint64_t raster_w = 0;
    std::uint64_t raster_h = 0;
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
    std::int64_t r = 0;
    std::int64_t cell = 0;
    std::uint8_t region = 0;
    bool symmetric = false;
    std::int64_t axis_x = 0;
    RecoveryParams params;
    CancelSignal cancel = nullptr;
};

struct RecoveryOutcome {
    bool completed = false;
    std::uint64_t added = 0;
    friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};

RecoveryOutcome run_recovery_c1c2(const RecoveryInputs& inputs, StoneGrid& placement_grid, StoneGrid& region_grid,
                                  std::span<std::uint64_t> counters, std::vector<ResearchStone>& stones);

// The kept chains of a pass in serving order (exposed for tests); none when cancelled.
std::optional<std::vector<RecoveryChain>> collect_recovery_chains(const RecoveryInputs& inputs, const StoneGrid& region_grid,
                                                   std::span<const std::uint64_t> counters);
// Arc positions of a chain's candidate stones.
std::vector<double> recovery_chain_samples(const RecoveryChain& chain, const RecoveryParams& params, std::int64_t r,
                                           std::int64_t cell);

}  // namespace corv
