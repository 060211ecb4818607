/*
 * Runs the later stages that change a finished layout: the repair passes in their order, the
 * filling of free places along the outlines, and the recovery along each region's skeleton. All
 * three work on one stone list together with the driver's grids, one for the whole layout and one
 * for each region, and the later placements are only right while grids and list agree. Region
 * grids share their index with the regions list, so excluded regions are skipped but keep their
 * slot.
 */
#include <cmath>
#include <cstdlib>

#include "contour/disc_tests.hpp"
#include "contour/link_corridor.hpp"
#include "contour/repair_passes.hpp"
#include "contour/ring_measures.hpp"
#include "contour/skeleton_graph.hpp"
#include "contour/solver_driver.hpp"
#include "contour/thinning.hpp"
#include "contour/uncovered_recovery.hpp"

namespace corv {

// Returns the sum of repairs over the passes. The passes get the stones but not the driver's
// grids, so any repair leaves those grids out of date, and they are rebuilt here before returning.
std::uint64_t run_repair_sequence(const std::vector<ContourAnalysis>& regions, const ContourFrame& frame,
                                  const SolverProfile& profile, CancelSignal cancel, DriverGrids& grids,
                                  std::vector<ResearchStone>& stones) {
    std::vector<RegionView> views;
    for (const ContourAnalysis& a : regions) {
        if (!a.excluded) views.push_back(RegionView{a.mask, a.distance.values, a.rows, a.region});
    }
    const RepairInputs in{frame, views, cancel};
    std::uint64_t changes = 0;
    if (profile.ring_search_repair) changes += repair_by_ring_search(stones, in);
    if (profile.along_paths_repair) {
        changes += repair_along_paths(stones, in);
        // Gradient repair depends on the along-paths switch as well as its own. The ring search
        // then runs a second time, on chains that the two passes before it may have changed.
        if (profile.gradient_repair) changes += repair_by_gradient_moves(stones, in);
        if (profile.ring_search_repair) changes += repair_by_ring_search(stones, in);
    }
    // Without a repair the grids still match the stones and are kept.
    if (changes == 0) return 0;
    stone_grid_clear(grids.layout);
    for (StoneGrid& g : grids.regions) stone_grid_clear(g);
    for (const ResearchStone& s : stones) {
        stone_grid_insert(grids.layout, s.x, s.y);
        // The index is searched over all regions, excluded ones too, because it also picks the
        // grid. A stone whose region is not in the list goes into the layout grid alone.
        for (std::size_t i = 0; i < regions.size(); ++i) {
            if (regions[i].region == s.region) {
                stone_grid_insert(grids.regions[i], s.x, s.y);
                break;
            }
        }
    }
    return changes;
}

// Walks the paths of each region's first row in small steps and puts a stone wherever one fits.
// Stones placed earlier in the walk are in the grids and block their surroundings, so the starting
// point and the order of paths affect the result.
void fill_perimeter_gaps(const std::vector<ContourAnalysis>& regions, const ContourFrame& frame,
                         const SymmetryAxis& axis, DriverGrids& grids, std::vector<ResearchStone>& stones) {
    const double pitch = static_cast<double>(frame.pitch);
    for (std::size_t index = 0; index < regions.size(); ++index) {
        const ContourAnalysis& region = regions[index];
        if (region.excluded || region.rows.empty()) continue;
        StoneGrid& own = grids.regions[index];
        auto fits = [&](std::int64_t x, std::int64_t y) {
            return disc_fits_distance_field(region.mask, region.distance.values, frame.w, frame.h, frame.frame_w,
                                            frame.frame_h, x, y, frame.hole_radius);
        };
        // Adds `stone` at (x, y) when that place is free in both grids and inside the region.
        auto place = [&](ResearchStone& stone, std::int64_t x, std::int64_t y) {
            if (stone_grid_any_crowding(own, x, y)) return false;
            if (!stone_grid_is_clear(grids.layout, x, y, std::nullopt, std::nullopt)) return false;
            if (!fits(x, y)) return false;
            // Both grids and the list are updated together and only after all three tests, so a
            // refused place leaves no trace.
            stone_grid_insert(grids.layout, x, y);
            stone_grid_insert(own, x, y);
            stone.x = x;
            stone.y = y;
            stones.push_back(stone);
            return true;
        };
        const std::vector<ContourPath>& paths = region.rows[0];
        for (std::size_t j = 0; j < paths.size(); ++j) {
            const ContourPath& path = paths[j];
            // Twelve samples per pitch: a perimeter of 1000 at pitch 100 gives 120 samples about
            // 8.3 units apart. A perimeter of zero or a NaN fails the test below and still gets
            // one sample.
            const double n_real = std::ceil(path.perimeter / pitch * 12);
            const std::uint64_t n = n_real >= 1 ? static_cast<std::uint64_t>(n_real) : 1;
            ResearchStone stone;
            stone.ring = j;
            // The repair passes do not move stones of negative row, so a later repair would leave
            // these in place.
            stone.row = -2;
            stone.label = path.label;
            stone.region = region.region;
            stone.region_kind = path.region_kind;
            stone.chain_kind = ChainKind::repair;
            for (std::uint64_t t = 0; t < n; ++t) {
                const double s = reduce_arc(static_cast<double>(t) * path.perimeter / static_cast<double>(n),
                                            path.perimeter);
                const PathPoint q = path_point_bisect(path, s);
                const std::int64_t x = round_to_units(q.x), y = round_to_units(q.y);
                // The mirror place is tried only after the stone itself was set. Its own result is
                // ignored, so one side may gain a stone without its twin.
                if (!place(stone, x, y) || !axis.symmetric) continue;
                const i128 off = static_cast<i128>(axis.axis_x) - x;
                // Closer to the axis than half a pitch, the stone and its twin would crowd each
                // other. With the axis at 500 and pitch 100, x = 460 has its mirror at 540, only
                // 80 away, and is left single; x = 430 gets a twin at 570.
                if ((off < 0 ? -off : off) < frame.pitch / 2) continue;
                // Doubling the axis in 128 bits avoids overflow before the difference is taken.
                place(stone, static_cast<std::int64_t>(2 * static_cast<i128>(axis.axis_x) - x), y);
            }
        }
    }
}

// Returns false as soon as thinning gives no result or a recovery does not complete. Stones added
// for earlier regions are not taken back, so the list may be partly extended then.
bool run_skeleton_recovery(const std::vector<ContourAnalysis>& regions, const ContourFrame& frame,
                           const SolverProfile& profile, const SymmetryAxis& axis, DriverGrids& grids,
                           std::vector<ResearchStone>& stones, CancelSignal cancel) {
    const PlacedGroups no_groups;
    for (std::size_t index = 0; index < regions.size(); ++index) {
        const ContourAnalysis& region = regions[index];
        if (region.excluded) continue;
        // Declared outside the branch because skeleton may point to it until the end of this
        // round.
        std::vector<SkeletonBranch> traced;
        const std::vector<SkeletonBranch>* skeleton = nullptr;
        if (region.skeleton) {
            skeleton = &*region.skeleton;
        } else {
            auto thinned = profile.table_thinning ? thin_mask(region.mask, frame.w, frame.h, cancel)
                                                  : thin_mask_in_place(region.mask, frame.w, frame.h, cancel);
            if (!thinned) return false;
            traced = trace_skeleton_graph(*thinned, frame.w, frame.h);
            skeleton = &traced;
        }
        if (skeleton->empty()) continue;
        // The corridors are the components the analysis numbered in the record's labels, which the
        // recovery reads as its chains' labels too: the same 8-connected parts of the same mask, where
        // labelling the whole raster again for each region cost more than the rest of the recovery.
        const CorridorMap corridor =
            corridor_map(region.mask, region.labels, frame.w, frame.h, frame.frame_w, frame.frame_h);
        // The inputs hold the addresses of corridor and perhaps no_groups, so both must live until
        // the recovery call has returned.
        RecoveryInputs in;
        in.branches = *skeleton;
        in.mask = region.mask;
        in.distance = region.distance.values;
        in.labels = region.labels;
        in.label_pixels = region.label_pixels;
        in.label_kind = region.label_kind;
        in.groups = region.counter_anchors ? &*region.counter_anchors : &no_groups;
        in.corridor = &corridor;
        in.raster_w = frame.w;
        in.raster_h = frame.h;
        in.frame_w = frame.frame_w;
        in.frame_h = frame.frame_h;
        in.r = frame.hole_radius;
        in.cell = frame.pitch;
        in.region = region.region;
        in.symmetric = axis.symmetric;
        in.axis_x = axis.axis_x;
        in.params = recovery_second_pass_params(frame.hole_radius);
        in.cancel = cancel;
        const RecoveryOutcome outcome =
            run_recovery_c1c2(in, grids.layout, grids.regions[index], grids.placed[index], stones);
        if (!outcome.completed) return false;
    }
    return true;
}

}  // namespace corv
