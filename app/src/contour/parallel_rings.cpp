/*
 * Places one ring of stones along a path, trying cheap searches before costly ones. Evenly spaced
 * rows come first, from the highest count downwards, and a clean full row ends the call at once.
 * Otherwise the best flawed full row, the fullest partial row and the greedy walks compete through
 * Best, which keeps the earlier of two equal scores, so the order of offers is part of the result.
 * The workspace grids are scratch shared by these stages; threaded walks build their own grids
 * instead.
 */
#include "contour/parallel_rings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <system_error>

#include "common/scoped_workers.hpp"
#include "contour/band_ring_repair.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/edt.hpp"
#include "contour/orderings.hpp"
#include "contour/ring_measures.hpp"
#include "contour/ring_path_helpers.hpp"

namespace corv {

namespace {

// Compared with the number of whole cells in the perimeter; shorter rings run their walks one
// after another in the workspace grids.
constexpr std::uint64_t kThreadedMinCells = 60;

// points[i] and positions[i] describe the same stone, so both lists must be reordered and changed
// together.
struct RingCandidate {
    std::vector<UnitPoint> points;
    std::vector<double> positions;
    RingPointScore score;
};

// Read-only inputs shared by every step and job of one call.
struct RingSolve {
    const ContourPath& path;
    const RegionRaster& raster;
    std::int64_t fit_radius;
    const StoneGrid& grid;
    RingScoreContext context;
    std::uint64_t big_n;
    std::uint64_t min_count;
    std::int64_t cell;
    std::uint64_t frame_w;
    std::uint64_t frame_h;
    // A reference to a list that is still empty when the RingSolve is built: it is filled later,
    // with the help of usable(), and must be complete before the first greedy walk. From then on
    // the walks only read it, which lets them share it across threads.
    const std::vector<RingSample>& candidates;
    const std::vector<UnitPoint>& samples;

    bool fits(UnitPoint p) const {
        return disc_fits_distance_field(raster.mask, raster.field, raster.w, raster.h, raster.frame_w,
                                        raster.frame_h, p.x, p.y, fit_radius);
    }
    // Judges a spot against the stones already in `grid` and the region only. Spacing within the
    // ring being built is checked separately, against a scratch grid.
    bool usable(UnitPoint p) const {
        return stone_grid_is_clear(grid, p.x, p.y, std::nullopt, std::nullopt) && fits(p);
    }
};

// Stable order by arc position under the IEEE total order.
void order_by_position(std::vector<double>& positions, std::vector<UnitPoint>& points) {
    std::vector<std::uint64_t> order(positions.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    sort_by_key_index_f64(order, positions);
    const std::vector<std::size_t> indices(order.begin(), order.end());
    std::vector<std::uint64_t> bits(positions.size());
    // The positions travel through the gather as their bit patterns and come back unchanged, so no
    // value is rounded on the way.
    for (std::size_t i = 0; i < positions.size(); ++i) bits[i] = std::bit_cast<std::uint64_t>(positions[i]);
    points = gather_points_by_index(indices, points);
    const std::vector<std::uint64_t> ordered = gather_values_by_index(indices, bits);
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = std::bit_cast<double>(ordered[i]);
}

// The greedy walk of one phase: accepted candidates in path order, relaxed, gap-filled and scored.
std::optional<RingCandidate> solve_ring_phase(const RingSolve& solve, std::size_t job, StoneGrid& own,
                                              StoneGrid& second, StoneGrid& scoring) {
    const std::size_t m = solve.candidates.size();
    // Candidates lie about 1/24 cell apart, so 24 * phase steps shift the start by that fraction
    // of a cell: a phase of 0.5 starts at candidate 12. The remainder keeps the start in range on
    // very short paths.
    const std::size_t start = static_cast<std::size_t>(24.0 * kRingPhases[job]) % m;
    stone_grid_clear(own);
    RingCandidate ring;
    for (std::size_t i = 0; i < m; ++i) {
        const RingSample& c = solve.candidates[(start + i) % m];
        if (!c.usable || !stone_grid_is_clear(own, c.x, c.y, std::nullopt, std::nullopt)) continue;
        stone_grid_insert(own, c.x, c.y);
        ring.points.push_back(UnitPoint{c.x, c.y});
        ring.positions.push_back(c.position);
    }
    if (ring.points.size() < solve.min_count) return std::nullopt;
    // The walk wraps past the end of the candidate list, so accepted stones may start in the
    // middle of the path. The steps below receive them in path order.
    order_by_position(ring.positions, ring.points);
    refine_ring_candidates(solve.path, ring.positions, ring.points, solve.raster, solve.fit_radius, solve.grid, 28,
                           second);
    improve_ring_path(solve.path, ring.positions, ring.points, solve.raster, solve.fit_radius, solve.grid, own,
                      second);
    ring.score = score_ring_points(solve.context, ring.points, scoring, solve.samples);
    return ring;
}

// Lets the merge stop at a ring without leaving links or long gaps and with a small enough largest
// gap. The walks after it are then ignored even if they would score better, in threaded and
// sequential runs alike.
bool ends_search(const RingPointScore& s) {
    return s.short_leaving == 0 && s.leaving == 0 && s.long_gaps == 0 && s.gap_twentieths < 26;
}

// Starts from the rejected score with no stones, so the result stays empty until some candidate
// beats that score.
struct Best {
    std::vector<UnitPoint> points;
    std::vector<double> positions;
    RingPointScore score = rejected_ring_point_score();
    // Takes the candidate when it scores strictly better.
    bool offer(RingCandidate&& c) {
        if (!cmp_ring_candidates(c.score, score)) return false;
        points = std::move(c.points);
        positions = std::move(c.positions);
        score = c.score;
        return true;
    }
};

// One stone more than a clean row of k stones: the best clean row of k + 1 stones that beats it.
std::vector<UnitPoint> densify(const RingSolve& solve, RingWorkspace& ws, std::vector<UnitPoint> points) {
    // Tries four phases of evenly spaced rows with one stone more. Each stone may move up to 0.12
    // cell along the path to find a free spot, and one stone without a spot drops the whole phase.
    // A finished row must be free of leaving links and long gaps and must score better than the
    // given row; if none does, the given row is returned. All three workspace grids are
    // overwritten.
    const RingPointScore reference = score_ring_points(solve.context, points, ws.grid_b, solve.samples);
    const std::size_t k1 = points.size() + 1;
    const double perimeter = solve.path.perimeter;
    const double c = static_cast<double>(solve.cell);
    std::optional<RingCandidate> best;
    for (std::size_t ph = 0; ph < 4; ++ph) {
        stone_grid_clear(ws.grid_a);
        RingCandidate row;
        bool complete = true;
        for (std::size_t i = 0; i < k1 && complete; ++i) {
            const double s = reduce_arc((static_cast<double>(i) + kRingPhases[ph]) * perimeter / static_cast<double>(k1),
                                        perimeter);
            bool placed = false;
            for (const double shift : {0.0, -0.06, 0.06, -0.12, 0.12}) {
                const double t = shift == 0.0 ? s : reduce_arc(s + shift * c, perimeter);
                const UnitPoint p = ring_point_at(solve.path, t);
                if (!stone_grid_is_clear(solve.grid, p.x, p.y, std::nullopt, std::nullopt)) continue;
                if (!stone_grid_is_clear(ws.grid_a, p.x, p.y, std::nullopt, std::nullopt)) continue;
                if (!solve.fits(p)) continue;
                stone_grid_insert(ws.grid_a, p.x, p.y);
                row.positions.push_back(t);
                row.points.push_back(p);
                placed = true;
                break;
            }
            complete = placed;
        }
        if (!complete) continue;
        // A shift can carry a stone across the path's start: at position 3, a shift of -6 puts it
        // 3 before the end. The first stone generated may therefore belong last.
        order_by_position(row.positions, row.points);
        refine_ring_candidates(solve.path, row.positions, row.points, solve.raster, solve.fit_radius, solve.grid, 16,
                               ws.grid_c);
        row.score = score_ring_points(solve.context, row.points, ws.grid_b, solve.samples);
        const RingPointScore& s = row.score;
        if (s.short_leaving != 0 || s.leaving != 0 || s.long_gaps != 0) continue;
        if (!cmp_ring_candidates(s, reference)) continue;
        if (best && !cmp_ring_candidates(s, best->score)) continue;
        best = std::move(row);
    }
    return best ? best->points : points;
}

}  // namespace

RingWorkspace new_ring_workspace(std::int64_t pitch, std::int64_t frame_w, std::int64_t frame_h) {
    // A negative frame size becomes 0 here; cast directly, it would turn into a huge unsigned
    // size.
    const auto w = static_cast<std::uint64_t>(std::max<std::int64_t>(frame_w, 0));
    const auto h = static_cast<std::uint64_t>(std::max<std::int64_t>(frame_h, 0));
    RingWorkspace ws{new_stone_grid(pitch, w, h, 512), new_stone_grid(pitch, w, h, 512),
                     new_stone_grid(pitch, w, h, 512), {}, {}, {}, {}};
    ws.ring_positions.reserve(512);
    ws.ring_points.reserve(512);
    ws.path_samples.reserve(2048);
    ws.candidates.reserve(4096);
    return ws;
}

std::expected<std::vector<UnitPoint>, std::string> solve_rings_parallel(const ContourPath& path,
                                                                        const RegionRaster& raster,
                                                                        std::int64_t fit_radius,
                                                                        const StoneGrid& grid,
                                                                        std::uint64_t min_count, bool polish,
                                                                        RingWorkspace& workspace) {
    return solve_rings_parallel_using(path, raster, fit_radius, grid, min_count, polish, workspace,
                                      contour_worker_count());
}

std::expected<std::vector<UnitPoint>, std::string> solve_rings_parallel_using(
    const ContourPath& path, const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& grid,
    std::uint64_t min_count, bool polish, RingWorkspace& ws, unsigned workers) {
    const std::int64_t cell = grid.cell;
    const double c = static_cast<double>(cell);
    // Squared in 128 bits, because the product of two 64-bit lengths, and its later multiples by
    // 100 and more, may not fit in 64.
    const i128 cell_sq = static_cast<i128>(cell) * cell;
    const double perimeter = path.perimeter;
    // The highest count tried, at one cell of path per stone. A perimeter of 1050 with cell 100
    // gives 10 stones, 42 scoring samples, 252 greedy candidates and, from 10 * 80 / 4 / 25, a
    // lowest count of 8 unless min_count is higher.
    const std::uint64_t big_n = saturating_u64(std::floor(perimeter / c));
    if (big_n < min_count) return std::vector<UnitPoint>{};

    const std::uint64_t q = std::max<std::uint64_t>(saturating_u64(std::ceil(4.0 * perimeter / c)), 2);
    ws.path_samples.clear();
    std::size_t sample_cursor = 0;
    for (std::uint64_t t = 0; t < q; ++t)
        ws.path_samples.push_back(
            ring_point_at(path, static_cast<double>(t) * perimeter / static_cast<double>(q), sample_cursor));
    ws.candidates.clear();

    const RingSolve solve{path,
                          raster,
                          fit_radius,
                          grid,
                          RingScoreContext{min_count, raster, cell, polish},
                          big_n,
                          min_count,
                          cell,
                          static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_w, 0)),
                          static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_h, 0)),
                          ws.candidates,
                          ws.path_samples};
    const std::uint64_t lowest = std::max<std::uint64_t>(big_n * 80 / 4 / 25, min_count);

    Best best;
    std::vector<double> partial_positions;
    std::vector<UnitPoint> partial_points;
    std::vector<double> kept_s;
    std::vector<UnitPoint> kept_p;

    // Arc position of the last stone that `grid` or the fit test rejected: while no row of the current
    // count can beat the fullest partial row, a phase that puts a stone there cannot give a full row.
    std::optional<double> blocked;
    // Arc positions of the first kBlockedSpots stones that `grid` or the fit test rejected. A row of
    // k stones with k - (fullest partial count) such stones can become neither full nor the fullest
    // partial row, so it changes nothing but the blocked position: the stones of a row nearest these
    // places (and their neighbours) are tested first, and a row that has that many rejected among
    // them is passed over. A row that is not passed over keeps what those tests found (`known`:
    // -1 untested, else whether the stone is usable).
    constexpr std::size_t kBlockedSpots = 64;
    std::vector<double> blocked_spots;
    std::vector<std::int8_t> known;
    const auto note_blocked = [&](double s) {
        blocked = s;
        if (blocked_spots.size() < kBlockedSpots) blocked_spots.push_back(s);
    };
    // The test k > 0 is needed when lowest is 0: k is unsigned, so k >= lowest would always hold,
    // and a count of 0 would be divided by below.
    for (std::uint64_t k = big_n; k >= lowest && k > 0; --k) {
        const double count = static_cast<double>(k);
        const auto kk = static_cast<std::int64_t>(k);
        for (const double phase : kRingPhases) {
            // Stone j of this row, as generation places it.
            const auto stone_at = [&](std::int64_t j) {
                return ring_point_at(path, reduce_arc((static_cast<double>(j) + phase) * perimeter / count, perimeter));
            };
            // Inverts the placing formula and wraps the result into 0 to k - 1. With perimeter
            // 1000, 10 stones and phase 0.75, spot 10 gives round(0.1 - 0.75) = -1, which becomes
            // stone 9 at position 975; it is nearer around the loop than stone 0 at 75.
            const auto nearest_stone = [&](double spot) {
                const double nearest = std::round(spot * count / perimeter - phase);
                std::int64_t j = static_cast<std::int64_t>(nearest) % kk;
                if (j < 0) j += kk;
                return j;
            };
            // True once the fullest partial row has at least k stones. From then on only a
            // complete row is of use, so a single unusable stone settles the matter.
            const bool only_full = k <= partial_points.size();
            if (only_full && blocked) {
                if (!solve.usable(stone_at(nearest_stone(*blocked)))) continue;
            }
            bool known_here = false;
            // Each spot tests at most three stones, so the shortcut is worth trying only if three
            // times the spots can reach the needed rejections. With k = 12 and a partial row of 9,
            // three rejected stones leave at most 9, which is no gain.
            if (!only_full && !blocked_spots.empty() && k - partial_points.size() <= 3 * blocked_spots.size()) {
                const std::uint64_t needed = k - partial_points.size();
                std::uint64_t rejected = 0;
                known.assign(k, -1);
                known_here = true;
                for (std::size_t b = 0; b < blocked_spots.size() && rejected < needed; ++b) {
                    const std::int64_t j = nearest_stone(blocked_spots[b]);
                    for (const std::int64_t n : {j, j == 0 ? kk - 1 : j - 1, j + 1 == kk ? 0 : j + 1}) {
                        if (known[static_cast<std::size_t>(n)] >= 0) continue;
                        const bool usable = solve.usable(stone_at(n));
                        known[static_cast<std::size_t>(n)] = usable ? 1 : 0;
                        if (!usable && ++rejected == needed) break;
                    }
                }
                if (rejected >= needed) continue;
            }
            // The row is generated and filtered in one pass: stone i is filtered as soon as it has
            // passed the spacing test. Filtering abandons a row that can become neither full nor the
            // fullest partial row, and such a row changes nothing whatever the stones not yet
            // generated would have shown, so generation ends there too. (A row the spacing test would
            // have discarded later may meanwhile have moved the blocked position, which only decides
            // which stone the shortcut above tests first.)
            ws.ring_positions.clear();
            ws.ring_points.clear();
            kept_s.clear();
            kept_p.clear();
            const std::uint64_t partial = partial_points.size();
            bool discarded = false;
            bool abandoned = false;
            for (std::uint64_t i = 0; i < k; ++i) {
                const double s = reduce_arc((static_cast<double>(i) + phase) * perimeter / count, perimeter);
                const UnitPoint p = ring_point_at(path, s);
                // Stones evenly spaced along the path can still be too close in a straight line
                // where the path bends. The last and first stones are compared only after the
                // loop, once both are known.
                if (i > 0 && squared_distance(p, ws.ring_points.back()) < cell_sq) {
                    discarded = true;
                    break;
                }
                if (only_full && !solve.usable(p)) {
                    note_blocked(s);
                    discarded = true;
                    break;
                }
                ws.ring_positions.push_back(s);
                ws.ring_points.push_back(p);
                // Clearing waits until a first stone has got this far, so a row discarded at its
                // first stone costs no clearing.
                if (i == 0) stone_grid_clear(ws.grid_a);
                // A stone of an "only full" row got here only when usable.
                const bool outside =
                    !only_full && !(known_here && known[i] >= 0 ? known[i] == 1 : solve.usable(p));
                if (outside) note_blocked(s);
                if (!outside && stone_grid_is_clear(ws.grid_a, p.x, p.y, std::nullopt, std::nullopt)) {
                    stone_grid_insert(ws.grid_a, p.x, p.y);
                    kept_s.push_back(s);
                    kept_p.push_back(p);
                } else if (k <= partial || k - i - 1 + kept_p.size() <= partial) {
                    abandoned = true;
                    break;
                }
            }
            if (discarded || abandoned ||
                (k >= 2 && squared_distance(ws.ring_points.back(), ws.ring_points.front()) < cell_sq))
                continue;
            if (kept_p.size() == k) {
                const RingPolylineStats stats = score_ring_polyline_labelled(kept_p, raster, cell);
                if (stats.long_gaps == 0 && stats.leaving == 0) {
                    const bool small = polish && k <= 32;
                    // Gaps are compared as squares in integers. For cell 100 the row is evened
                    // when its largest gap exceeds about 114.9, or 110 for a small polished row.
                    if (100 * stats.max_gap_sq > 132 * cell_sq || (small && 100 * stats.max_gap_sq > 121 * cell_sq))
                        refine_ring_candidates(path, kept_s, kept_p, raster, fit_radius, grid, 12, ws.grid_c);
                    // Only a small polished row below the highest count goes on, since one stone
                    // more may fit there. It is still returned as it is when its largest gap after
                    // evening is at most about 114 for cell 100; otherwise densify tries the extra
                    // stone.
                    if (!(small && k < big_n)) return kept_p;
                    const RingPolylineStats relaxed = score_ring_polyline_labelled(kept_p, raster, cell);
                    if (100 * relaxed.max_gap_sq <= 130 * cell_sq) return kept_p;
                    return densify(solve, ws, kept_p);
                }
                // A full row with leaving links or long gaps is kept as a fallback, and the search
                // goes on through the remaining phases and counts.
                best.offer(RingCandidate{kept_p, kept_s,
                                         score_ring_points(solve.context, kept_p, ws.grid_b, ws.path_samples)});
            } else if (kept_p.size() > partial) {
                partial_positions = kept_s;
                partial_points = kept_p;
            }
        }
    }

    // The fullest partial row, relaxed and scored. The greedy jobs never read it (it only competes in
    // the merge, before them), so on the threaded road it is refined while the jobs run.
    std::optional<RingCandidate> partial_ring;
    // Works in workspace grids b and c, which the threaded walks do not touch, and hands its
    // result over in partial_ring rather than offering it directly. It moves the partial lists
    // away, so it can run only once per call.
    const auto refine_partial = [&] {
        if (partial_points.size() < min_count) return;
        refine_ring_candidates(path, partial_positions, partial_points, raster, fit_radius, grid, 18, ws.grid_c);
        RingPointScore score = score_ring_points(solve.context, partial_points, ws.grid_b, ws.path_samples);
        partial_ring = RingCandidate{std::move(partial_points), std::move(partial_positions), score};
    };
    const bool threaded = big_n >= kThreadedMinCells && workers >= 2;
    if (!threaded) {
        refine_partial();
        if (partial_ring) best.offer(std::move(*partial_ring));
    }

    // Fit and clearance are worked out once per candidate here and shared by all the walks, which
    // then test only the spacing among their own stones.
    const std::uint64_t m = std::max<std::uint64_t>(saturating_u64(std::ceil(24.0 * perimeter / c)), 6);
    std::size_t candidate_cursor = 0;
    for (std::uint64_t j = 0; j < m; ++j) {
        const double s = reduce_arc(static_cast<double>(j) * perimeter / static_cast<double>(m), perimeter);
        const UnitPoint p = ring_point_at(path, s, candidate_cursor);
        ws.candidates.push_back(RingSample{p.x, p.y, s, solve.usable(p)});
    }

    bool stopped = false;
    if (threaded) {
        // Each job writes only its own element of these arrays, and they are read after the
        // workers have finished, so no lock is needed.
        std::array<std::optional<RingCandidate>, 8> slots;
        std::array<bool, 8> failed{};
        bool spawn_failed = false;
        try {
            // The bodies catch their own failures, so only a thread that cannot be started escapes,
            // or a failure of the partial row's refinement beside them.
            run_scoped_workers(
                kRingPhases.size(),
                [&solve, &slots, &failed](std::size_t t) {
                    try {
                        StoneGrid own = new_stone_grid(solve.cell, solve.frame_w, solve.frame_h, solve.big_n + 4);
                        StoneGrid second =
                            new_stone_grid(solve.cell, solve.frame_w, solve.frame_h, solve.big_n + 4);
                        // The job's own grid serves as scoring scratch too, since its contents are
                        // no longer needed once the path has been improved.
                        slots[t] = solve_ring_phase(solve, t, own, second, own);
                    } catch (...) {
                        failed[t] = true;
                    }
                },
                refine_partial);
        } catch (const std::system_error&) {
            spawn_failed = true;
        }
        if (spawn_failed) return std::unexpected(std::string(kScopedWorkerSpawnFailed));
        // One failed job fails the whole call; merging the remaining slots could give a different
        // ring from the sequential run.
        if (std::ranges::any_of(failed, [](bool f) { return f; }))
            return std::unexpected(std::string(kScopedWorkerFailed));
        // The partial row is offered before the walks, as in the sequential branch, so ties fall
        // the same way for every worker count.
        if (partial_ring) best.offer(std::move(*partial_ring));
        for (std::size_t t = 0; t < slots.size() && !stopped; ++t)
            if (slots[t] && best.offer(std::move(*slots[t])) && ends_search(best.score)) stopped = true;
    } else {
        for (std::size_t t = 0; t < kRingPhases.size() && !stopped; ++t) {
            std::optional<RingCandidate> slot = solve_ring_phase(solve, t, ws.grid_a, ws.grid_c, ws.grid_b);
            if (slot && best.offer(std::move(*slot)) && ends_search(best.score)) stopped = true;
        }
    }

    // Only a ring that still has long gaps gets this repair, which works on the points and
    // positions of best in place.
    if (polish && best.points.size() >= 6 && best.score.long_gaps > 0) {
        const std::uint64_t changes =
            place_v5_band_ring(path, best.positions, best.points, raster, fit_radius, grid, ws.grid_c);
        if (changes > 0) {
            // Measures the ring as repaired, not as it was before the repair. The evened copy
            // replaces it only if long gaps, leaving links and short leaving links do not increase
            // and the score is better; otherwise the repaired ring stands.
            const RingPolylineStats before = score_ring_polyline(best.points, raster, cell);
            const RingPointScore before_score =
                score_ring_points(solve.context, best.points, ws.grid_b, ws.path_samples);
            std::vector<double> positions = best.positions;
            std::vector<UnitPoint> points = best.points;
            refine_ring_candidates(path, positions, points, raster, fit_radius, grid, 10, ws.grid_c);
            const RingPolylineStats after = score_ring_polyline(points, raster, cell);
            const RingPointScore after_score = score_ring_points(solve.context, points, ws.grid_b, ws.path_samples);
            // Only the points are taken over, because the positions and score in best are not read
            // again before the return.
            if (after.long_gaps <= before.long_gaps && after.leaving <= before.leaving &&
                after.short_leaving <= before.short_leaving && cmp_ring_candidates(after_score, before_score))
                best.points = std::move(points);
        }
    }
    return best.points;
}

}  // namespace corv
