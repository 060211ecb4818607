/*
 * Places closed rings of stones on rows 1 and 2 of the regions and commits them to the shared
 * grids. A pass first proposes rings against a private copy of the layout grid, so later paths
 * avoid earlier proposals while the shared layout stays untouched. The proposed stones are
 * collected by the label under their centre, and each label's group is then accepted or refused as
 * a whole. Accepted groups enter the layout, the region's grid, the counters and the output list,
 * which later passes build on.
 */
#include <cmath>
#include <map>
#include <numbers>

#include "contour/closed_rings.hpp"
#include "contour/disc_tests.hpp"
#include "contour/mirror_symmetry.hpp"
#include "contour/solver_driver.hpp"

namespace corv {
namespace {

constexpr std::uint64_t kMinRingStones = 8;

RegionRaster raster_of(const ContourAnalysis& a, const ContourFrame& f) {
    return RegionRaster{a.mask, a.distance.values, f.w, f.h, f.frame_w, f.frame_h};
}

// `working` is held by value and starts as a copy of the shared layout, so proposals that are
// refused later leave no trace there. `groups` is an ordered map, which makes the commit order
// ascending by label and independent of the order of proposal.
struct PassState {
    const ContourAnalysis& region;
    const ContourFrame& frame;
    StoneGrid working;
    std::map<std::uint32_t, std::vector<ResearchStone>> groups;
    std::int32_t row;

    void propose(std::span<const UnitPoint> points, std::size_t path_index) {
        const ContourPath& path = region.rows[static_cast<std::size_t>(row)][path_index];
        for (const UnitPoint p : points) {
            stone_grid_insert(working, p.x, p.y);
            // The group key is the label found under the stone, which can differ from `path.label`
            // stored in the stone; one ring may therefore be split over several groups.
            const std::uint32_t c =
                label_at_point(p.x, p.y, frame.w, frame.h, frame.frame_w, frame.frame_h, region.labels);
            ResearchStone s;
            s.x = p.x;
            s.y = p.y;
            s.ring = path_index;
            s.row = row;
            s.label = path.label;
            s.region = region.region;
            s.region_kind = path.region_kind;
            s.chain_kind = ChainKind::closed_ring;
            groups[c].push_back(s);
        }
    }
};

std::expected<void, std::string> ring_pass(std::size_t index, ContourAnalysis& region, std::int32_t row,
                                           const ContourFrame& frame, const SymmetryAxis& axis, DriverGrids& grids,
                                           RingWorkspace* workspace, std::vector<ResearchStone>& stones) {
    PassState pass{region, frame, grids.layout, {}, row};
    const std::vector<ContourPath>& paths = region.rows[static_cast<std::size_t>(row)];
    const RegionRaster raster = raster_of(region, frame);
    std::vector<std::uint8_t> done(paths.size(), 0);
    std::vector<std::optional<std::size_t>> partner(paths.size());
    if (axis.symmetric) {
        // Partners are recorded in both directions, so whichever path of a pair is solved first
        // can supply the other.
        for (const auto& [i, j] : measure_path_extents(paths, axis.axis_x, frame.pitch)) {
            partner[i] = j;
            partner[j] = i;
        }
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (done[i] != 0) continue;
        std::optional<std::vector<UnitPoint>> proposal;
        if (axis.symmetric && path_straddles_axis(paths[i], axis.axis_x, frame.pitch)) {
            proposal = place_symmetric_ring(paths[i], axis.axis_x, raster, frame.hole_radius, pass.working,
                                            kMinRingStones);
        }
        if (!proposal) {
            if (workspace != nullptr) {
                auto ring = solve_rings_parallel(paths[i], raster, frame.hole_radius, pass.working, kMinRingStones,
                                                 false, *workspace);
                // Proposals have reached only `pass` by now, so an error here leaves the shared
                // grids and `stones` as this pass found them.
                if (!ring) return std::unexpected(ring.error());
                proposal = std::move(*ring);
            } else {
                proposal = place_closed_rings(paths[i], raster, frame.hole_radius, pass.working, kMinRingStones);
            }
        }
        if (proposal->size() < kMinRingStones) continue;
        done[i] = 1;
        pass.propose(*proposal, i);
        // A partner that already has a ring is left alone. If mirroring fails, a partner with a
        // higher index still gets its own solve when the loop reaches it; one with a lower index
        // that found no ring earlier gets a second chance here.
        if (axis.symmetric && partner[i] && done[*partner[i]] == 0) {
            const std::size_t j = *partner[i];
            const auto mirrored =
                mirror_points_across_axis(*proposal, axis.axis_x, raster, frame.hole_radius, pass.working);
            if (mirrored) {
                done[j] = 1;
                pass.propose(*mirrored, j);
            }
        }
    }
    const double hole_area = std::numbers::pi * static_cast<double>(frame.hole_radius) * static_cast<double>(frame.hole_radius);
    const double pixel_area = (static_cast<double>(frame.frame_w) / static_cast<double>(frame.w)) *
                              (static_cast<double>(frame.frame_h) / static_cast<double>(frame.h));
    std::vector<std::uint64_t>& placed = grids.placed[index];
    std::vector<std::uint8_t>& full = grids.full[index];
    for (const auto& [c, group] : pass.groups) {
        if (c >= placed.size() || c >= region.label_pixels.size()) continue;
        if (full[c] != 0) continue;
        // Percentage of the label's area taken by holes if the group were added. With a hole
        // radius of 10000, 1000 pixels of area 1e7 and nothing placed, 8 stones give about 25.1,
        // so the group is refused; exactly 25 would pass.
        const double coverage = hole_area * static_cast<double>(placed[c] + group.size()) /
                                (static_cast<double>(region.label_pixels[c]) * pixel_area) * 100;
        if (coverage > 25) {
            // The mark lives in the shared grids, so later passes skip this label too.
            full[c] = 1;
            continue;
        }
        bool clear = true;
        // The whole group is tested before its first insertion, because groups committed earlier
        // in this loop are already in the layout. Testing while inserting would make the group's
        // own stones count as obstacles and could leave half a group behind.
        for (const ResearchStone& s : group) {
            if (!stone_grid_is_clear(grids.layout, s.x, s.y, std::nullopt, std::nullopt)) {
                clear = false;
                break;
            }
        }
        if (!clear) {
            full[c] = 1;
            continue;
        }
        for (const ResearchStone& s : group) {
            stone_grid_insert(grids.layout, s.x, s.y);
            stone_grid_insert(grids.regions[index], s.x, s.y);
            placed[c] += 1;
            stones.push_back(s);
        }
    }
    return {};
}

}  // namespace

std::expected<void, std::string> run_ring_passes(std::vector<ContourAnalysis>& regions, const ContourFrame& frame,
                                                 const SymmetryAxis& axis, DriverGrids& grids,
                                                 RingWorkspace* workspace, std::vector<ResearchStone>& stones) {
    // Row is the outer loop, so row 1 of all regions claims its space before any row 2 ring is
    // tried. On an error, stones committed by earlier passes remain.
    for (const std::int32_t row : {1, 2}) {
        for (std::size_t index = 0; index < regions.size(); ++index) {
            ContourAnalysis& region = regions[index];
            if (region.excluded || region.rows.size() <= static_cast<std::size_t>(row)) continue;
            auto done = ring_pass(index, region, row, frame, axis, grids, workspace, stones);
            if (!done) return done;
        }
    }
    return {};
}

}  // namespace corv
