#pragma once
// The per-region medial stage of the contour solver: stones along the region's skeleton branches
// (by the medial placement, or pixel by pixel where the profile asks for it), then stones in the
// uncovered stretches of the thin outer paths that the band stage left without a ring.

#include <cstdint>
#include <span>
#include <vector>

#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/solver_records.hpp"
#include "contour/source_analysis.hpp"

namespace corv {

struct MedialStageSettings : SolveFrameSettings {
    SolverProfile profile;
};

// Chain ids of the outer-path gap fill start here in every call.
inline constexpr std::uint64_t kMedialGapFillFirstId = 100000;

// False only when the stage had to thin the mask and the thinning was cancelled; then nothing was
// placed and no statistic changed. `unplaced_paths` index the analysis's row 0.
bool solve_medial_chains(const MedialStageSettings& settings, const ContourAnalysis& analysis,
                         StoneGrid& placement_grid, StoneGrid& region_grid, std::span<std::uint64_t> label_counts,
                         std::vector<ResearchStone>& stones, std::span<const std::size_t> unplaced_paths,
                         ContourSolveStats& stats);

// The gap fill of the listed outer paths alone.
void fill_unplaced_outer_paths(const MedialStageSettings& settings, const ContourAnalysis& analysis,
                               StoneGrid& placement_grid, StoneGrid& region_grid,
                               std::span<std::uint64_t> label_counts, std::vector<ResearchStone>& stones,
                               std::span<const std::size_t> unplaced_paths);

// One stone near each thin skeleton pixel, for profiles without graph placement.
void place_skeleton_pixel_stones(const MedialStageSettings& settings, const ContourAnalysis& analysis,
                                 std::span<const SkeletonBranch> branches, StoneGrid& placement_grid,
                                 StoneGrid& region_grid, std::span<std::uint64_t> label_counts,
                                 std::vector<ResearchStone>& stones, ContourSolveStats& stats);

}  // namespace corv
