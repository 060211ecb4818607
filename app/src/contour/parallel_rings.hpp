#pragma once
// The ring placer used when the solve has a reusable ring workspace: the search of the sequential
// placer (uniform rows, the fullest partial row, greedy walks from eight starts) with containment
// judged through the fast segment test, rings ranked by their point score, the eight greedy walks run
// as separate jobs (on eight scoped threads for long rings) and merged in a fixed order, and, with
// `polish`, extra evening of small rings, one stone more where it helps and the ring gap repair.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

struct RingSample {
    std::int64_t x = 0;
    std::int64_t y = 0;
    double position = 0;
    bool usable = false;
};

// Scratch reused by every ring of one solve; its content on entry is ignored.
struct RingWorkspace {
    StoneGrid grid_a;  // the candidate row being filtered; the sequential jobs' own grid
    StoneGrid grid_b;  // scoring scratch
    StoneGrid grid_c;  // relaxation and repair scratch
    std::vector<double> ring_positions;
    std::vector<UnitPoint> ring_points;
    std::vector<UnitPoint> path_samples;
    std::vector<RingSample> candidates;
};

// Grids with cell = pitch over the frame, lists with their usual capacities.
RingWorkspace new_ring_workspace(std::int64_t pitch, std::int64_t frame_w, std::int64_t frame_h);

// Centres in order along the path; empty when no row keeps `min_count` stones. `grid` is only read.
// Fails with "failed to spawn thread" or "a scoped thread panicked" when the phase jobs' threads do.
std::expected<std::vector<UnitPoint>, std::string> solve_rings_parallel(const ContourPath& path,
                                                                        const RegionRaster& raster,
                                                                        std::int64_t fit_radius,
                                                                        const StoneGrid& grid,
                                                                        std::uint64_t min_count, bool polish,
                                                                        RingWorkspace& workspace);

// The same with `workers` in place of contour_worker_count() (tests and benchmarks compare counts;
// every count gives the same ring).
std::expected<std::vector<UnitPoint>, std::string> solve_rings_parallel_using(
    const ContourPath& path, const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& grid,
    std::uint64_t min_count, bool polish, RingWorkspace& workspace, unsigned workers);

}  // namespace corv
