#pragma once
// The outermost row of one region: a closed ring of stones along every path of the region's row 0,
// chosen between the path as traced and its band variants (ridge, edge), twin bands laid for pairs of
// paths facing each other across a band two rows wide, a push inward where other regions' stones
// crowd the path, mirror-image stones for a path's mirror partner, and the reshaped paths written back
// into row 0. Thin paths whose ring fails are handed on to the medial stage.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/parallel_rings.hpp"
#include "contour/segment_walk.hpp"
#include "contour/solver_records.hpp"
#include "contour/source_analysis.hpp"

namespace corv {

// Settings shared by every region of one solve.
struct RegionSolverContext : SolveFrameSettings {
    bool thin_ring_check = false;
    bool band_ridge_pairs = false;
    bool band_edge_pairs = false;
    bool ring_clearance_nudge = false;
    bool ring_polish = false;
};

// What one call did beyond its stones (benchmarks and tests read it).
struct RegionSolverTally {
    std::uint64_t probes = 0;       // band probes made
    std::uint64_t twin_bands = 0;   // twin bands laid
    std::uint64_t ring_calls = 0;   // ring placements run
    double band_ms = 0;             // in the band stage's probes and variants
    double twin_ms = 0;             // in twin band placement, laid or not
};

// Lays the region's outer row. False when the cancel flag was found set before a path (stones
// committed before stay; no path of row 0 is replaced and no time is added). Fails with the ring
// solver's thread sentence when its phase threads do. `label_counts` has one counter per component
// label; `unplaced_paths` receives indices into row 0.
std::expected<bool, std::string> solve_region_v5(const RegionSolverContext& context, std::uint64_t region_index,
                                                 ContourAnalysis& region, StoneGrid& placement_grid,
                                                 StoneGrid& region_grid, std::span<std::uint64_t> label_counts,
                                                 std::vector<ResearchStone>& stones, RingWorkspace* workspace,
                                                 std::vector<std::size_t>& unplaced_paths, ContourSolveStats& stats,
                                                 RegionSolverTally* tally = nullptr);

// What place_ring_with_symmetry reads.
struct OuterRingView {
    SymmetryAxis symmetry_axis;
    std::int64_t pitch = 0;
    RegionRaster raster;
    std::int64_t hole_radius = 0;
    const StoneGrid* placed = nullptr;
};

// The symmetric ring when the design has an axis the path straddles and one fits, else the parallel
// ring solver's ring (with a workspace) or the sequential placer's; at least 3 stones or none.
std::expected<std::vector<UnitPoint>, std::string> place_ring_with_symmetry(const OuterRingView& view,
                                                                            const ContourPath& path,
                                                                            RingWorkspace* workspace, bool polish);

}  // namespace corv
