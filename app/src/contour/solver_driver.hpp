#pragma once
// The contour solver driver: every region of the label plane analysed (on scoped threads where that
// pays), the design's mirror axis, each region's outer row, bands and medial strokes, the inner rows,
// the repair passes with the perimeter gap fill, and the recovery stones along uncovered skeleton
// stretches, all sharing one stone list and one set of stone grids.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contour/grid.hpp"
#include "contour/parallel_rings.hpp"
#include "contour/solver_records.hpp"
#include "contour/source_analysis.hpp"

namespace corv {

// Wall-clock milliseconds of the driver's stages (benchmarks read them; not part of any result).
struct ContourStageTimes {
    double analysis_ms = 0;
    double symmetry_ms = 0;
    double outer_ms = 0;
    double inner_rings_ms = 0;
    double repairs_ms = 0;
    double gap_fill_ms = 0;
    double recovery_ms = 0;
};

struct ContourSolveOutput {
    std::vector<ResearchStone> stones;  // in the order the stages appended them
    std::uint64_t skipped = 0;          // regions too thin for any contained cutting hole
    ContourStageTimes times;
};

// The stone grids every stage shares: all stones, and per region (in region order) its own stones,
// its placed count and full flag per component.
struct DriverGrids {
    StoneGrid layout;
    std::vector<StoneGrid> regions;
    std::vector<std::vector<std::uint64_t>> placed;
    std::vector<std::vector<std::uint8_t>> full;
};

// How the region analyses are spread: `threads` regions at a time (1 = one after another), each
// analysis with `inner` workers of its own.
struct RegionBatchPlan {
    std::size_t threads = 1;
    unsigned inner = 1;
    friend bool operator==(const RegionBatchPlan&, const RegionBatchPlan&) = default;
};
RegionBatchPlan plan_region_batches(std::size_t regions, unsigned budget, bool parallel_regions);

// Regions in ascending pixel count, then label, each analysed with three rows; batches of
// min(regions, budget) scoped threads with max(1, budget / T) inner workers each, or one after
// another. None when cancelled; a failed worker thread fails with its sentence.
std::expected<std::optional<std::vector<ContourAnalysis>>, std::string> analyse_regions(
    std::span<const std::uint8_t> labels, const ContourFrame& frame, const SolverProfile& profile, unsigned budget,
    CancelSignal cancel);

// Rows 1 and 2 of every region, each component's proposals accepted or refused as a group. Fails only
// with the ring solver's thread sentences.
std::expected<void, std::string> run_ring_passes(std::vector<ContourAnalysis>& regions, const ContourFrame& frame, const SymmetryAxis& axis,
                     DriverGrids& grids, RingWorkspace* workspace, std::vector<ResearchStone>& stones);

// The enabled repair passes; the grids are rebuilt from the list when any of them changed something.
// Returns the summed repairs.
std::uint64_t run_repair_sequence(const std::vector<ContourAnalysis>& regions, const ContourFrame& frame,
                                  const SolverProfile& profile, CancelSignal cancel, DriverGrids& grids,
                                  std::vector<ResearchStone>& stones);

// A repair stone (row -2) wherever a whole hole fits on a row-0 path and no stone is near, mirrored
// across the axis of a symmetric design.
void fill_perimeter_gaps(const std::vector<ContourAnalysis>& regions, const ContourFrame& frame,
                         const SymmetryAxis& axis, DriverGrids& grids, std::vector<ResearchStone>& stones);

// The recovery pass per region along its skeleton; false when cancelled.
bool run_skeleton_recovery(const std::vector<ContourAnalysis>& regions, const ContourFrame& frame,
                           const SolverProfile& profile, const SymmetryAxis& axis, DriverGrids& grids,
                           std::vector<ResearchStone>& stones, CancelSignal cancel);

// The driver with an explicit worker budget (tests compare budgets; every budget gives the same
// stones). None when cancelled during the run; a failed worker thread fails with its sentence.
std::expected<std::optional<ContourSolveOutput>, std::string> solve_contour_nextgen(
    std::span<const std::uint8_t> labels, const ContourFrame& frame, const SolverProfile& profile,
    CancelSignal cancel, unsigned budget);

// The one way in: the built-in profile, the process's worker budget, cancellation as sentences
// ("NextGen research adapter: cancelled before generation" / "... during generation").
std::expected<ContourSolveOutput, std::string> solve_gm06_er02_c2(std::span<const std::uint8_t> labels,
                                                                  const ContourFrame& frame, CancelSignal cancel);
std::expected<ContourSolveOutput, std::string> solve_gm06_er02_c2_using(std::span<const std::uint8_t> labels,
                                                                        const ContourFrame& frame,
                                                                        CancelSignal cancel, unsigned budget);

}  // namespace corv
