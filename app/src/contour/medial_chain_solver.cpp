/*
 * Fills the thin parts of one region with stones along its skeleton. solve_medial_chains takes the
 * branches from the analysis or traces them from a thinned mask, then runs either the graph
 * placement followed by the outer-path gap fill, or the pixel-by-pixel placement. The gap fill and
 * the pixel placement write through StagePlacer, which keeps both grids, the label counts and the
 * stone list in step. Each stone enters the grids before the next candidate is tested, so earlier
 * stones block later ones and the order of paths and branches shapes the result.
 */
#include "contour/medial_chain_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "contour/contour_path.hpp"
#include "contour/disc_tests.hpp"
#include "contour/medial_placement.hpp"
#include "contour/skeleton_graph.hpp"
#include "contour/thinning.hpp"
#include "common/elapsed_time.hpp"

namespace corv {

namespace {

// Places stones of this stage into both grids, the counters and the list.
struct StagePlacer {
    const MedialStageSettings& settings;
    const ContourAnalysis& analysis;
    StoneGrid& placement_grid;
    StoneGrid& region_grid;
    std::span<std::uint64_t> label_counts;
    std::vector<ResearchStone>& stones;

    bool fits(UnitPoint c) const {
        return disc_fits_distance_field(analysis.mask, analysis.distance.values, settings.raster_w,
                                        settings.raster_h, settings.frame_w, settings.frame_h, c.x, c.y,
                                        settings.cut_hole_radius);
    }
    std::uint32_t label_at(UnitPoint c) const {
        return label_at_point(c.x, c.y, settings.raster_w, settings.raster_h, settings.frame_w, settings.frame_h,
                              analysis.labels);
    }
    // Makes no test of its own: callers check fit and clearance first. The label must be a valid
    // index into label_counts, while a label past the end of label_kind gets kind 0.
    void place(UnitPoint c, std::uint32_t label, std::uint64_t id) {
        stone_grid_insert(placement_grid, c.x, c.y);
        stone_grid_insert(region_grid, c.x, c.y);
        label_counts[label] += 1;
        const std::uint8_t kind = label < analysis.label_kind.size() ? analysis.label_kind[label] : 0;
        stones.push_back(ResearchStone{c.x, c.y, id, -1, label, analysis.region, kind, ChainKind::medial});
    }
    // The mirror image of a stone at (x, y), when it may stand; its label.
    std::optional<std::pair<UnitPoint, std::uint32_t>> mirror_of(UnitPoint c) const {
        const SymmetryAxis& axis = settings.symmetry_axis;
        if (!axis.symmetric) return std::nullopt;
        const i128 off = static_cast<i128>(c.x) - axis.axis_x;
        // Nearer to the axis than half a pitch, a stone and its image would stand less than a
        // pitch apart: at pitch 100 an offset of 49 puts them 98 apart, an offset of 50 exactly
        // 100.
        if ((off < 0 ? -off : off) < settings.pitch / 2) return std::nullopt;
        const UnitPoint image{2 * axis.axis_x - c.x, c.y};
        // The two grids ask for different distances: three quarters of a cell from region stones,
        // a full cell from placement stones. Callers place the original first, so the image is
        // also tested against it.
        if (stone_grid_any_crowding(region_grid, image.x, image.y) ||
            !stone_grid_is_clear(placement_grid, image.x, image.y, std::nullopt, std::nullopt) || !fits(image)) {
            return std::nullopt;
        }
        return std::pair{image, label_at(image)};
    }
};

}  // namespace

// Samples each listed path, skips samples that a region stone already covers and tries up to 18
// nudged spots for the others. The id advances with each placed stone, images included, so no two
// stones of one call share an id.
void fill_unplaced_outer_paths(const MedialStageSettings& settings, const ContourAnalysis& analysis,
                               StoneGrid& placement_grid, StoneGrid& region_grid,
                               std::span<std::uint64_t> label_counts, std::vector<ResearchStone>& stones,
                               std::span<const std::size_t> unplaced_paths) {
    StagePlacer placer{settings, analysis, placement_grid, region_grid, label_counts, stones};
    const double pitch = static_cast<double>(settings.pitch);
    std::uint64_t next_id = kMedialGapFillFirstId;
    for (const std::size_t index : unplaced_paths) {
        const ContourPath& path = analysis.rows[0][index];
        const double perimeter = path.perimeter;
        const double wanted = std::ceil(perimeter / pitch * 8);
        // Eight samples per pitch, at least four: a perimeter of 1000 at pitch 200 gives 40. The
        // comparison also turns a NaN into four before the cast.
        const std::uint64_t n = wanted > 4 ? static_cast<std::uint64_t>(wanted) : 4;
        // The sign of the area tells which way the path runs. Flipping the normal with it keeps
        // the offsets on the same side of the outline for both directions; a path of fewer than
        // three points encloses nothing and counts as positive.
        const bool positive = path.points.size() < 3 || path_signed_area(path) >= 0;
        for (std::uint64_t k = 0; k < n; ++k) {
            const double s = (static_cast<double>(k) + 0.5) * perimeter / static_cast<double>(n);
            const PathPoint on_path = path_point_bisect(path, s);
            const UnitPoint p0{round_to_units(on_path.x), round_to_units(on_path.y)};
            // The region grid includes stones placed by this loop, so the samples just after a
            // placement are skipped until they are far enough from it.
            if (stone_grid_any_crowding(region_grid, p0.x, p0.y)) continue;
            const PathPoint t = path_tangent_at(path, s);
            const PathPoint normal = positive ? PathPoint{-t.y, t.x} : PathPoint{t.y, -t.x};
            std::optional<UnitPoint> chosen;
            // The first spot that passes wins, so the order is the preference: on the path, then
            // further along the normal, last slightly to the other side. At pitch 100 the pair a =
            // 0.12, b = -0.16 lies 12 units along the normal and 16 back along the tangent.
            for (const double a : {0.0, 0.12, 0.24, 0.36, 0.48, -0.08}) {
                for (const double b : {0.0, 0.16, -0.16}) {
                    const UnitPoint c{
                        round_to_units(static_cast<double>(p0.x) + pitch * (a * normal.x + b * t.x)),
                        round_to_units(static_cast<double>(p0.y) + pitch * (a * normal.y + b * t.y))};
                    if (stone_grid_is_clear(placement_grid, c.x, c.y, std::nullopt, std::nullopt) &&
                        placer.fits(c)) {
                        chosen = c;
                        break;
                    }
                }
                if (chosen) break;
            }
            if (!chosen) continue;
            placer.place(*chosen, placer.label_at(*chosen), next_id++);
            if (const auto image = placer.mirror_of(*chosen)) placer.place(image->first, image->second, next_id++);
        }
    }
}

// Tries one stone per thin skeleton pixel, from 81 positions a quarter pixel apart. With runs on,
// ids number unbroken stretches of one label, kept apart for stones and their images; with runs
// off, the id is the branch index and the statistics stay as they were.
void place_skeleton_pixel_stones(const MedialStageSettings& settings, const ContourAnalysis& analysis,
                                 std::span<const SkeletonBranch> branches, StoneGrid& placement_grid,
                                 StoneGrid& region_grid, std::span<std::uint64_t> label_counts,
                                 std::vector<ResearchStone>& stones, ContourSolveStats& stats) {
    StagePlacer placer{settings, analysis, placement_grid, region_grid, label_counts, stones};
    const bool runs = settings.profile.medial_chain_runs;
    const std::uint64_t w = settings.raster_w;
    const double fw = static_cast<double>(settings.frame_w);
    const double fh = static_cast<double>(settings.frame_h);
    // Half a pixel width in frame units, the spacing of the distance lattice. A frame of 1000 over
    // 500 pixels gives step 1; pitch 20 and radius 6 then give limit 16, compared in squares as
    // 256.
    const double step = fw / static_cast<double>(2 * w);
    const double limit = (0.5 * static_cast<double>(settings.pitch) + static_cast<double>(settings.cut_hole_radius)) / step;
    const double limit_sq = limit * limit;
    const i128 pitch = settings.pitch;
    struct Run {
        bool open = false;
        std::uint32_t label = 0;
        std::uint64_t id = 0;
    };
    std::uint64_t next_id = 0;
    std::uint64_t run_count = 0;
    // Called only when a stone is being placed, so a run that is counted has at least one stone.
    const auto id_for = [&](Run& run, std::uint32_t label) {
        if (!(run.open && run.label == label)) {
            run = Run{true, label, next_id++};
            ++run_count;
        }
        return run.id;
    };
    for (std::size_t b = 0; b < branches.size(); ++b) {
        Run primary;
        Run mirrored;
        bool has_last = false;
        UnitPoint last{};
        const auto forget = [&] {
            primary.open = false;
            mirrored.open = false;
            has_last = false;
        };
        for (const std::uint64_t pixel : branches[b]) {
            const std::uint64_t column = pixel % w;
            const std::uint64_t row = pixel / w;
            // A pixel's centre sits at odd lattice coordinates in rows of 2w + 1 values: with w =
            // 10, column 3 of row 0 is index 21 + 7 = 28.
            const double d = static_cast<double>(analysis.distance.values[(2 * row + 1) * (2 * w + 1) + 2 * column + 1]);
            // The first half drops pixels in parts too thick for this stage. The second drops
            // those where even the farthest candidate, one pixel off on both axes or about 2.828
            // lattice steps on square pixels, could not be deep enough for the hole.
            if (!(d <= limit_sq && static_cast<double>(settings.cut_hole_radius) <= (std::sqrt(d) + 2.829) * step)) {
                if (runs) forget();
                continue;
            }
            const double cx = static_cast<double>(column) + 0.5;
            const double cy = static_cast<double>(row) + 0.5;
            const UnitPoint centre{round_to_units(fw * cx / static_cast<double>(w)),
                                   round_to_units(fh * cy / static_cast<double>(settings.raster_h))};
            const std::uint32_t label = analysis.labels[pixel];
            std::vector<UnitPoint> candidates;
            bool abandoned = false;
            for (int dy = -4; dy <= 4 && !abandoned; ++dy) {
                for (int dx = -4; dx <= 4; ++dx) {
                    const UnitPoint c{round_to_units(fw * (cx + 0.25 * dx) / static_cast<double>(w)),
                                      round_to_units(fh * (cy + 0.25 * dy) / static_cast<double>(settings.raster_h))};
                    if (placer.label_at(c) != label || !placer.fits(c)) continue;
                    // One crowded candidate that has the label and fits gives up the whole pixel.
                    // The flag is needed because break leaves only the inner loop.
                    if (stone_grid_any_crowding(region_grid, c.x, c.y)) {
                        abandoned = true;
                        break;
                    }
                    candidates.push_back(c);
                }
            }
            if (abandoned) {
                // A crowded pixel keeps the run open while its centre is within 1.25 pitches of
                // the last stone, 125 units at pitch 100, since that stone may itself be what
                // crowds it.
                if (runs && !(has_last && 16 * squared_distance(last, centre) <= 25 * pitch * pitch)) forget();
                continue;
            }
            if (candidates.empty()) continue;
            // Ties on distance fall to x and then y, so the choice does not depend on the order in
            // which candidates were collected.
            std::sort(candidates.begin(), candidates.end(), [&](UnitPoint a, UnitPoint c) {
                const i128 da = squared_distance(a, centre);
                const i128 dc = squared_distance(c, centre);
                if (da != dc) return da < dc;
                if (a.x != c.x) return a.x < c.x;
                return a.y < c.y;
            });
            const auto clear = std::find_if(candidates.begin(), candidates.end(), [&](UnitPoint c) {
                return stone_grid_is_clear(placement_grid, c.x, c.y, std::nullopt, std::nullopt);
            });
            if (clear == candidates.end()) continue;
            const UnitPoint stone = *clear;
            placer.place(stone, label, runs ? id_for(primary, label) : b);
            has_last = true;
            last = stone;
            if (const auto image = placer.mirror_of(stone)) {
                placer.place(image->first, image->second, runs ? id_for(mirrored, image->second) : b);
            }
        }
    }
    if (runs) stats.medial_chains += run_count;
}

bool solve_medial_chains(const MedialStageSettings& settings, const ContourAnalysis& analysis,
                         StoneGrid& placement_grid, StoneGrid& region_grid, std::span<std::uint64_t> label_counts,
                         std::vector<ResearchStone>& stones, std::span<const std::size_t> unplaced_paths,
                         ContourSolveStats& stats) {
    // Owns the branches when they are traced here. The span below only borrows them, so this
    // vector has to live until placement is done.
    std::vector<SkeletonBranch> traced;
    std::span<const SkeletonBranch> branches;
    if (analysis.skeleton) {
        branches = *analysis.skeleton;
    } else {
        const auto started = std::chrono::steady_clock::now();
        auto thinned = settings.profile.table_thinning
                           ? thin_mask(analysis.mask, settings.raster_w, settings.raster_h, settings.cancel)
                           : thin_mask_whole_raster(analysis.mask, settings.raster_w, settings.raster_h, settings.cancel);
        if (!thinned) return false;
        traced = trace_skeleton_graph(*thinned, settings.raster_w, settings.raster_h);
        stats.skeleton_ms += elapsed_ms(started);
        branches = traced;
    }
    const auto started = std::chrono::steady_clock::now();
    if (settings.profile.medial_graph_placement) {
        MedialPlacementInput input;
        input.chains = branches;
        input.mask = analysis.mask;
        input.field = analysis.distance.values;
        input.labels = analysis.labels;
        input.label_tags = analysis.label_kind;
        input.w = settings.raster_w;
        input.h = settings.raster_h;
        input.frame_w = settings.frame_w;
        input.frame_h = settings.frame_h;
        input.r = settings.cut_hole_radius;
        input.p = settings.pitch;
        input.region_tag = analysis.region;
        input.mirror = settings.symmetry_axis;
        input.accelerated = settings.profile.medial_segment_shortcuts;
        input.refine = settings.profile.medial_region_recheck;
        stats.medial_chains += place_medial_stones(input, placement_grid, region_grid, label_counts, stones);
        // Runs after the graph placement so that stretches its stones already cover are skipped.
        // These stones do not add to medial_chains.
        if (!unplaced_paths.empty()) {
            fill_unplaced_outer_paths(settings, analysis, placement_grid, region_grid, label_counts, stones,
                                      unplaced_paths);
        }
    } else {
        place_skeleton_pixel_stones(settings, analysis, branches, placement_grid, region_grid, label_counts, stones,
                                    stats);
    }
    stats.medial_ms += elapsed_ms(started);
    return true;
}

}  // namespace corv
