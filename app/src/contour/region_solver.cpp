/*
 * Walks the paths of row 0 in order. For a path not yet done it tries a twin band, unless the path
 * is thin, then a single ring, and in some cases a nudged ring. Accepted stones go at once into
 * both stone grids, so later paths are laid around them, and their mirror image is then offered to
 * the partner path. Reshaped paths are collected in a list and written into the row after the
 * loop, because the paths being read are that same row. Competing rings are compared by fault
 * counts and by how much of the row-0 path they cover.
 */
#include "contour/region_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "contour/band_sampling.hpp"
#include "contour/band_stage.hpp"
#include "contour/closed_rings.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/field_sampling.hpp"
#include "contour/mirror_symmetry.hpp"
#include "contour/ring_measures.hpp"
#include "contour/ring_path_helpers.hpp"
#include "contour/twin_band.hpp"

namespace corv {
namespace {

using Ring = std::vector<UnitPoint>;
using RingStats = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // short_leaving, leaving, long_gaps

// Works directly on the caller's grids, counters and stone list through references, so commits
// stay in place even when run stops or fails later. One object serves one run.
class RegionSolve {
public:
    // region.rows must not be empty, because paths_ binds to its first row; solve_region_v5 checks
    // this before constructing.
    RegionSolve(const RegionSolverContext& context, std::uint64_t region_index, ContourAnalysis& region,
                StoneGrid& placement_grid, StoneGrid& region_grid, std::span<std::uint64_t> label_counts,
                std::vector<ResearchStone>& stones, RingWorkspace* workspace, std::vector<std::size_t>& unplaced,
                RegionSolverTally& tally)
        : c_(context),
          region_index_(region_index),
          region_(region),
          placement_(placement_grid),
          region_grid_(region_grid),
          label_counts_(label_counts),
          stones_(stones),
          workspace_(workspace),
          unplaced_(unplaced),
          tally_(tally),
          paths_(region.rows.front()),
          raster_{region.mask, region.distance.values, context.raster_w, context.raster_h, context.frame_w,
                  context.frame_h},
          p_(context.pitch),
          r_(context.cut_hole_radius) {}

    std::expected<bool, std::string> run() {
        const std::size_t m = paths_.size();
        if (m == 0) return true;
        done_.assign(m, false);
        mirror_partner_.assign(m, std::nullopt);
        if (m >= 2 && (c_.band_ridge_pairs || c_.band_edge_pairs))
            samples_ = build_path_sample_grid(paths_, p_, c_.frame_w, c_.frame_h);
        // Partners are recorded in both directions, so whichever path is solved first can hand its
        // image to the other.
        if (c_.symmetry_axis.symmetric)
            for (const auto& [i, j] : measure_path_extents(paths_, c_.symmetry_axis.axis_x, p_)) {
                mirror_partner_[i] = j;
                mirror_partner_[j] = i;
            }
        for (std::size_t i = 0; i < m; ++i) {
            // A path may be finished already, as the twin or the mirror partner of an earlier one.
            if (done_[i]) continue;
            if (cancel_requested(c_.cancel)) return false;
            auto step = solve_path(i);
            if (!step) return std::unexpected(std::move(step.error()));
        }
        // paths_ refers to row 0 itself, so writing back earlier would change the lines that band
        // measurement and coverage of later paths read. If an index was recorded twice, the later
        // entry wins, in line with last_recorded.
        if (!replacements_.empty()) {
            std::vector<ContourPath>& row0 = region_.rows.front();
            // Saves the row before it is overwritten, unless an override is already there.
            if (!region_.outer_row_override) region_.outer_row_override = row0;
            for (auto& [i, path] : replacements_) row0[i] = std::move(path);
        }
        return true;
    }

private:
    const RegionSolverContext& c_;
    std::uint64_t region_index_;
    ContourAnalysis& region_;
    StoneGrid& placement_;
    StoneGrid& region_grid_;
    std::span<std::uint64_t> label_counts_;
    std::vector<ResearchStone>& stones_;
    RingWorkspace* workspace_;
    std::vector<std::size_t>& unplaced_;
    RegionSolverTally& tally_;
    const std::vector<ContourPath>& paths_;
    RegionRaster raster_;
    std::int64_t p_;
    std::int64_t r_;

    std::vector<bool> done_;
    std::vector<std::optional<std::size_t>> mirror_partner_;
    std::vector<std::pair<std::size_t, ContourPath>> replacements_;
    // Stays empty with a single path or with both band switches off; the band stage then receives
    // a null pointer.
    std::optional<PathSampleGrid> samples_;

    std::expected<Ring, std::string> ring_on(const ContourPath& path, bool polish) {
        ++tally_.ring_calls;
        const OuterRingView view{c_.symmetry_axis, p_, raster_, r_, &placement_};
        return place_ring_with_symmetry(view, path, workspace_, polish);
    }

    // Tuples compare from left to right, so {0, 5, 2} beats {1, 0, 0}: one short_leaving outweighs
    // any number of the later faults. A ring under 3 stones gets the maximum in each field, so it
    // cannot compare as better than another ring.
    RingStats stats(const Ring& ring) const {
        if (ring.size() < 3) {
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            return {kMax, kMax, kMax};
        }
        const RingPolylineStats s = score_ring_polyline_labelled(ring, raster_, p_);
        return {s.short_leaving, s.leaving, s.long_gaps};
    }
    bool clean(const Ring& ring) const { return ring.size() >= 3 && stats(ring) == RingStats{0, 0, 0}; }
    // Four samples per pitch of path, about 40 for a perimeter of 10 pitches, and at least 2.
    std::uint64_t samples_of(const ContourPath& path) const {
        return std::max<std::uint64_t>(ceil_count(path.perimeter / static_cast<double>(p_) * 4), 2);
    }
    // Coverage of the row-0 path itself.
    std::uint64_t cov(std::size_t i, const Ring& ring) {
        // Reusing the workspace's grid avoids building a new one for each coverage score.
        if (workspace_ != nullptr) return score_path_coverage(paths_[i], ring, p_, workspace_->grid_b);
        StoneGrid grid = new_stone_grid(p_, static_cast<std::uint64_t>(c_.frame_w),
                                        static_cast<std::uint64_t>(c_.frame_h), ring.size() + 4);
        return score_path_coverage(paths_[i], ring, p_, grid);
    }

    const ContourPath& last_recorded(std::size_t i) const {
        for (auto it = replacements_.rbegin(); it != replacements_.rend(); ++it)
            if (it->first == i) return it->second;
        return paths_[i];
    }

    // Inserts without testing, so callers must pass stones that already fit. The label counted is
    // the one under the stone itself, while the stone record carries the path's label; a label
    // beyond the counters is skipped.
    void commit_stones(std::size_t i, std::span<const UnitPoint> ring) {
        done_[i] = true;
        const ContourPath& path = paths_[i];
        for (const UnitPoint s : ring) {
            stone_grid_insert(placement_, s.x, s.y);
            stone_grid_insert(region_grid_, s.x, s.y);
            const std::uint32_t label =
                label_at_point(s.x, s.y, c_.raster_w, c_.raster_h, c_.frame_w, c_.frame_h, region_.labels);
            if (label < label_counts_.size()) label_counts_[label] += 1;
            stones_.push_back(ResearchStone{s.x, s.y, i, 0, path.label, region_.region, path.region_kind,
                                            ChainKind::closed_ring});
        }
    }

    // Gives the mirror partner of path i the mirror image of its stones when they all fit; `shaped`
    // is the path to mirror for the partner's row-0 entry, when path i was reshaped.
    void mirror_onto_partner(std::size_t i, std::span<const UnitPoint> ring, const ContourPath* shaped) {
        if (!c_.symmetry_axis.symmetric || !mirror_partner_[i]) return;
        const std::size_t j = *mirror_partner_[i];
        if (done_[j]) return;
        const std::int64_t a = c_.symmetry_axis.axis_x;
        // Callers commit the stones of path i first, so the grid passed here already holds them
        // when the image is tested. If the image is refused, the partner stays open and can still
        // be solved on its own turn.
        std::optional<Ring> mirrored = mirror_points_across_axis(ring, a, raster_, r_, placement_);
        if (!mirrored) return;
        if (shaped != nullptr) {
            const ContourPath& pj = paths_[j];
            // The mirrored line takes its label, background flag and region kind from the partner,
            // not from the path it is copied from.
            replacements_.emplace_back(j, mirror_polyline(*shaped, a, pj.label, pj.encloses_background, pj.region_kind));
        }
        commit_stones(j, *mirrored);
    }

    void commit_ring(std::size_t i, const Ring& ring, bool variant_used) {
        commit_stones(i, ring);
        if (variant_used) {
            // Taken as a copy because last_recorded may return a reference into replacements_, and
            // mirror_onto_partner appends to that vector, which can invalidate it.
            const ContourPath shaped = last_recorded(i);
            mirror_onto_partner(i, ring, &shaped);
        } else {
            mirror_onto_partner(i, ring, nullptr);
        }
    }

    // False means that nothing was recorded or committed, and solve_path goes on to a single ring.
    // The partner must still be open, since a band lays stones for both paths.
    std::expected<bool, std::string> try_twin_band(std::size_t i, const BandStageResult& band) {
        if (!band.pair || done_[band.pair->partner]) return false;
        const std::size_t j = band.pair->partner;
        const ContourPath* line_a = band.edge_variant ? &*band.edge_variant : nullptr;
        const auto start = std::chrono::steady_clock::now();
        std::optional<TwinBandResult> twin = place_v5_band(paths_[i], line_a, paths_[j], band.pair->median_half_width,
                                                           raster_, r_, p_, placement_);
        tally_.twin_ms += elapsed_ms(start);
        // A single gap or break in either count discards the whole band; this comes before the
        // first commit, so there is nothing to undo.
        if (!twin || twin->long_gaps != 0 || twin->breaks != 0 || twin->short_breaks != 0) return false;
        ++tally_.twin_bands;
        replacements_.emplace_back(i, twin->line_a);
        replacements_.emplace_back(j, twin->line_b);
        done_[i] = true;
        done_[j] = true;
        commit_stones(i, twin->stones_a);
        commit_stones(j, twin->stones_b);
        // Both rows are committed before either is mirrored, so the images are tested against
        // both. With i and j already marked done, they cannot be mirrored onto each other.
        mirror_onto_partner(i, twin->stones_a, &twin->line_a);
        mirror_onto_partner(j, twin->stones_b, &twin->line_b);
        return true;
    }

    std::expected<bool, std::string> solve_path(std::size_t i) {
        const ContourPath& path = paths_[i];
        // Thin paths skip both the band stage and the nudge, and their ring has to pass an extra
        // test before it is committed.
        const bool thin = c_.thin_ring_check &&
                          is_thin_path(path, raster_.field, c_.raster_w, c_.raster_h, c_.frame_w, r_, p_);
        BandStageResult band;
        if (!thin) {
            BandStageInput input{i, paths_, raster_, r_, p_, c_.band_ridge_pairs, c_.band_edge_pairs,
                                 samples_ ? &*samples_ : nullptr};
            const auto start = std::chrono::steady_clock::now();
            band = measure_band_variants(input);
            tally_.band_ms += elapsed_ms(start);
            tally_.probes += band.probes;
            // Must run before choose_ring, which may move the edge variant out of band.
            auto twin = try_twin_band(i, band);
            if (!twin) return std::unexpected(std::move(twin.error()));
            if (*twin) return true;
        }

        bool variant_used = false;
        auto chosen = choose_ring(i, band, variant_used);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        Ring ring = std::move(*chosen);

        // Region 0 is not nudged, nor is a path that already follows a variant. The ring is moved
        // in and comes back unchanged or replaced, and variant_used tells which.
        if (region_index_ != 0 && !variant_used && !thin && c_.ring_clearance_nudge) {
            auto nudged = clearance_nudge(i, std::move(ring), variant_used);
            if (!nudged) return std::unexpected(std::move(nudged.error()));
            ring = std::move(*nudged);
            if (ring.size() >= 3) commit_ring(i, ring, variant_used);
        } else if (thin) {
            const RingPolylineStats s = score_ring_polyline(ring, raster_, p_);
            // Only long gaps and leaving segments count against a thin ring here; short_leaving is
            // not consulted.
            if (ring.size() >= 3 && s.long_gaps == 0 && s.leaving == 0) commit_ring(i, ring, variant_used);
            else unplaced_.push_back(i);
        } else if (ring.size() >= 3) {
            commit_ring(i, ring, variant_used);
        }
        return true;
    }

    // A ridge variant takes precedence, and the edge variant is considered only without one.
    // variant_used is set exactly where a shape is added to replacements_; commit_ring relies on
    // that when it looks up the shape to mirror.
    std::expected<Ring, std::string> choose_ring(std::size_t i, BandStageResult& band, bool& variant_used) {
        const ContourPath& path = paths_[i];
        if (band.ridge_variant) {
            ContourPath& v1 = *band.ridge_variant;
            // The variant and the traced path are compared unpolished, so that polishing is spent
            // on the winner alone.
            auto r1 = ring_on(v1, false);
            if (!r1) return r1;
            if (r1->size() < 3) return ring_on(path, c_.ring_polish);
            if (!clean(*r1)) {
                auto r0 = ring_on(path, false);
                if (!r0) return r0;
                // A tie keeps the variant; the traced path needs strictly better counts in tuple
                // order.
                if (r0->size() >= 3 && stats(*r0) < stats(*r1)) {
                    if (!c_.ring_polish) return r0;
                    return ring_on(path, true);
                }
            }
            // With polish on, a ring of more than 32 stones without long gaps is kept as it is,
            // while a smaller or gappy one is laid again with polishing.
            const bool keep_r1 = !c_.ring_polish || (r1->size() > 32 && std::get<2>(stats(*r1)) == 0);
            replacements_.emplace_back(i, v1);
            variant_used = true;
            if (keep_r1) return r1;
            return ring_on(replacements_.back().second, true);
        }
        if (band.edge_variant) {
            auto a = ring_on(path, c_.ring_polish);
            if (!a) return a;
            const std::uint64_t S = samples_of(path);
            std::optional<std::uint64_t> cov_a;
            if (clean(*a)) {
                cov_a = cov(i, *a);
                // A clean ring covering 97 percent of the samples ends the search before the edge
                // ring is laid. Of 40 samples, 39 are enough (3900 >= 3880) and 38 are not.
                if (*cov_a * 100 >= S * 97) return a;
            }
            auto b = ring_on(*band.edge_variant, c_.ring_polish);
            if (!b) return b;
            if (b->size() < 3) return a;
            bool b_wins = a->size() < 3;
            if (!b_wins) {
                const RingStats sa = stats(*a), sb = stats(*b);
                if (sb < sa) {
                    b_wins = true;
                } else if (sb == sa) {
                    // With equal faults the edge ring must cover more of the same row-0 path, and
                    // a tie keeps the traced one. The traced ring's coverage is computed here if
                    // it was not needed above.
                    if (!cov_a) cov_a = cov(i, *a);
                    b_wins = cov(i, *b) > *cov_a;
                }
            }
            if (!b_wins) return a;
            // The variant is moved out, so band.edge_variant must not be read after this.
            replacements_.emplace_back(i, std::move(*band.edge_variant));
            variant_used = true;
            return b;
        }
        return ring_on(path, c_.ring_polish);
    }

    // True where the hole would fit the distance field and the placement grid is crowded, but this
    // region's own grid is not. A spot crowded by the region's own stones does not count, so the
    // push answers to stones from elsewhere.
    bool blocked(UnitPoint q) const {
        return !stone_grid_is_clear(placement_, q.x, q.y, std::nullopt, std::nullopt) &&
               stone_grid_is_clear(region_grid_, q.x, q.y, std::nullopt, std::nullopt) &&
               disc_fits_distance_field(raster_.mask, raster_.field, raster_.w, raster_.h, raster_.frame_w,
                                        raster_.frame_h, q.x, q.y, r_);
    }
    bool open_spot(UnitPoint q) const {
        return stone_grid_is_clear(placement_, q.x, q.y, std::nullopt, std::nullopt) &&
               stone_grid_is_clear(region_grid_, q.x, q.y, std::nullopt, std::nullopt) &&
               disc_fits_distance_field(raster_.mask, raster_.field, raster_.w, raster_.h, raster_.frame_w,
                                        raster_.frame_h, q.x, q.y, r_);
    }

    // Shifts the crowded stretches of the path up the distance field, lays a ring on the displaced
    // line and keeps it if it measures better. Returning cur leaves variant_used unset, so the
    // caller commits the old ring against the traced path.
    std::expected<Ring, std::string> clearance_nudge(std::size_t i, Ring cur, bool& variant_used) {
        const ContourPath& path = paths_[i];
        const double P = path.perimeter, p = static_cast<double>(p_);
        const std::uint64_t S = samples_of(path);
        const RingStats cur_stats = stats(cur);
        std::optional<std::uint64_t> cov_cur;
        if (cur.size() >= 3 && std::get<2>(cur_stats) == 0 && std::get<1>(cur_stats) == 0) {
            cov_cur = cov(i, cur);
            if (*cov_cur * 100 >= S * 97) return cur;
        }
        if (P < 2.5 * p || path.points.size() < 4) return cur;

        // Probes sit about 0.8 pitch apart, so a perimeter of 30 pitches gets about 38; the clamp
        // holds the number between 12 and 512. One blocked probe alone does not justify reshaping
        // the path.
        const std::uint64_t k = std::clamp<std::uint64_t>(ceil_count(P / (0.8 * p)), 12, 512);
        std::uint64_t blocked_count = 0;
        {
            std::size_t cursor = 0;
            for (std::uint64_t j = 0; j < k; ++j) {
                const PathPoint q = path_point_at(path, static_cast<double>(j) * P / static_cast<double>(k), cursor);
                if (blocked({round_to_units(q.x), round_to_units(q.y)})) ++blocked_count;
            }
        }
        if (blocked_count <= 1) return cur;

        // The displacement uses finer samples, about 0.2 pitch apart. Beyond roughly 307 pitches
        // the cap of 1536 widens the spacing.
        const std::size_t n = std::clamp<std::uint64_t>(ceil_count(P / (0.2 * p)), 16, 1536);
        const double step = P / static_cast<double>(n);
        // The central differences reach three eighths of a pixel to either side: a pixel 1000
        // units wide gives 375.
        const double ox = 0.75 * static_cast<double>(c_.frame_w) / (2.0 * static_cast<double>(c_.raster_w));
        const double oy = 0.75 * static_cast<double>(c_.frame_h) / (2.0 * static_cast<double>(c_.raster_h));
        FieldReader field(raster_.field, raster_.w, raster_.h, raster_.frame_w, raster_.frame_h);
        auto E = [&](double x, double y) { return field.units(x, y); };
        std::vector<double> offsets(n, 0);
        std::vector<PathPoint> normals(n);
        std::uint64_t moved = 0;
        {
            std::size_t cursor = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const PathPoint q = path_point_at(path, static_cast<double>(j) * step, cursor);
                const double gx = E(q.x + ox, q.y) - E(q.x - ox, q.y);
                const double gy = E(q.x, q.y + oy) - E(q.x, q.y - oy);
                const double g = std::hypot(gx, gy);
                PathPoint N{0, 0};
                // The unit gradient points towards growing distance, away from the background.
                // Where the field is flat, N stays zero and the sample is not moved.
                if (g > 1e-6) N = {gx / g, gy / g};
                normals[j] = N;
                if ((N.x == 0 && N.y == 0) || !blocked({round_to_units(q.x), round_to_units(q.y)})) continue;
                // Takes the first open offset between 0.055 and 0.55 pitch, then adds 0.025 pitch
                // of room if that spot is open too. For p = 10000 the first try is 550, which
                // becomes 800 when both are open.
                for (int t = 1; t <= 10; ++t) {
                    const double o = t * 0.055 * p;
                    if (!open_spot({round_to_units(q.x + o * N.x), round_to_units(q.y + o * N.y)})) continue;
                    const double further = o + 0.025 * p;
                    offsets[j] =
                        open_spot({round_to_units(q.x + further * N.x), round_to_units(q.y + further * N.y)}) ? further
                                                                                                             : o;
                    ++moved;
                    break;
                }
            }
        }
        if (moved < 4) return cur;

        // The window reaches about 0.65 pitch to either side, which is 3 samples at a spacing of
        // 0.2 pitch, and is at least 1.
        const std::int64_t half = std::max<std::int64_t>(round_to_units(0.65 * p / step), 1);
        const auto smoothed = smooth_band_values(offsets, offsets, half).first;
        std::vector<double> dx(n), dy(n);
        for (std::size_t j = 0; j < n; ++j) {
            // Taking the larger value keeps smoothing from pulling a blocked sample back below the
            // offset found to clear it, while its neighbours may still be raised.
            const double o = std::fmax(offsets[j], smoothed[j]);
            dx[j] = o * normals[j].x;
            dy[j] = o * normals[j].y;
        }
        std::optional<ContourPath> v3 = displace_path(path, step, dx, dy, 0.04 * p, raster_, r_, p_);
        if (!v3) return cur;
        auto r3 = ring_on(*v3, c_.ring_polish);
        if (!r3) return r3;
        if (r3->size() < 3) return cur;
        if (!cov_cur) cov_cur = cov(i, cur);
        const std::uint64_t cov3 = cov(i, *r3);
        const RingStats s3 = stats(*r3);
        // There are two ways to win: clearly more coverage with faults no worse, or fewer faults
        // with coverage no lower. The gain asked for is S / 14 but at least 6, so 140 samples need
        // 10 more and 70 samples need 6.
        const bool accept =
            (cov3 >= *cov_cur + std::max<std::uint64_t>(S / 14, 6) && s3 <= cur_stats) || (s3 < cur_stats && cov3 >= *cov_cur);
        if (!accept) return cur;
        replacements_.emplace_back(i, std::move(*v3));
        region_.outer_row_nudged = true;
        variant_used = true;
        return r3;
    }
};

}  // namespace

// polish reaches the parallel solver alone; the symmetric and sequential placers are called
// without it. view.placed must not be null, since each route dereferences it.
std::expected<std::vector<UnitPoint>, std::string> place_ring_with_symmetry(const OuterRingView& view,
                                                                            const ContourPath& path,
                                                                            RingWorkspace* workspace, bool polish) {
    if (view.symmetry_axis.symmetric && path_straddles_axis(path, view.symmetry_axis.axis_x, view.pitch)) {
        // When no symmetric ring is found, control falls through to the ordinary solvers instead
        // of reporting an error.
        if (auto ring = place_symmetric_ring(path, view.symmetry_axis.axis_x, view.raster, view.hole_radius,
                                             *view.placed, 3))
            return std::move(*ring);
    }
    if (workspace != nullptr)
        return solve_rings_parallel(path, view.raster, view.hole_radius, *view.placed, 3, polish, *workspace);
    return place_closed_rings(path, view.raster, view.hole_radius, *view.placed, 3);
}

std::expected<bool, std::string> solve_region_v5(const RegionSolverContext& context, std::uint64_t region_index,
                                                 ContourAnalysis& region, StoneGrid& placement_grid,
                                                 StoneGrid& region_grid, std::span<std::uint64_t> label_counts,
                                                 std::vector<ResearchStone>& stones, RingWorkspace* workspace,
                                                 std::vector<std::size_t>& unplaced_paths, ContourSolveStats& stats,
                                                 RegionSolverTally* tally) {
    const auto start = std::chrono::steady_clock::now();
    RegionSolverTally local;
    // The solver can count without null checks; if the caller passes no tally, the counts go to a
    // local one and are dropped.
    RegionSolverTally& counts = tally != nullptr ? *tally : local;
    // Starts as true so that a region without rows counts as solved.
    std::expected<bool, std::string> done = true;
    if (!region.rows.empty()) {
        RegionSolve solve(context, region_index, region, placement_grid, region_grid, label_counts, stones, workspace,
                          unplaced_paths, counts);
        done = solve.run();
    }
    // The first test rules out an error, the second a cancelled run.
    if (done && *done) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        stats.region_solver_ms += std::chrono::duration<double, std::milli>(elapsed).count();
    }
    return done;
}

}  // namespace corv
