/*
 * Searches for a row of stones around a closed path that keeps clear of the stones already placed.
 * It tries evenly spaced rows from the highest count down, then the fullest incomplete row, then
 * greedy walks from several starts. A good even row is returned at once; the other candidates
 * compete by score, the lowest winning. RowSearch holds the row being built and is restarted for
 * each candidate, while the grid of placed stones is only read.
 */
#include "contour/closed_rings.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/orderings.hpp"
#include "contour/ring_measures.hpp"
#include "contour/ring_path_helpers.hpp"

namespace corv {

namespace {

// Working state of one candidate row. The entries of positions and points belong together by
// index, and local holds the same points for distance checks, so the three must change together.
struct RowSearch {
    const ContourPath& path;
    const RegionRaster& raster;
    std::int64_t fit_radius;
    const StoneGrid& grid;
    std::uint64_t min_count;
    StoneGrid local;
    std::vector<double> positions;
    std::vector<UnitPoint> points;

    // Keeps the point when it is clear of the placed stones and of the row so far and its disc fits.
    void offer(double s, UnitPoint p) {
        if (!stone_grid_is_clear(grid, p.x, p.y, std::nullopt, std::nullopt)) return;
        if (!stone_grid_is_clear(local, p.x, p.y, std::nullopt, std::nullopt)) return;
        if (!disc_fits_distance_field(raster.mask, raster.field, raster.w, raster.h, raster.frame_w, raster.frame_h,
                                      p.x, p.y, fit_radius))
            return;
        // Inserting at once makes later offers of the same row keep their distance from this
        // stone.
        stone_grid_insert(local, p.x, p.y);
        positions.push_back(s);
        points.push_back(p);
    }
    void restart() {
        stone_grid_clear(local);
        positions.clear();
        points.clear();
    }
};

}  // namespace

std::vector<UnitPoint> place_closed_rings(const ContourPath& path, const RegionRaster& raster,
                                          std::int64_t fit_radius, const StoneGrid& grid, std::uint64_t min_count) {
    const std::int64_t cell = grid.cell;
    const double c = static_cast<double>(cell);
    // Gaps are compared as squares in 128 bits, which avoids both a square root and overflow.
    const i128 cell_sq = static_cast<i128>(cell) * cell;
    const double perimeter = path.perimeter;
    // Neighbours a cell apart need at least a cell of arc between them, so this is the most a loop
    // can hold: a perimeter of 10500 and a cell of 1000 give 10.
    const std::uint64_t big_n = saturating_u64(std::floor(perimeter / c));
    if (big_n < min_count) return {};
    const std::uint64_t frame_w = static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_w, 0));
    const std::uint64_t frame_h = static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_h, 0));
    RowSearch row{path, raster, fit_radius, grid, min_count, new_stone_grid(cell, frame_w, frame_h, big_n + 4), {}, {}};
    // The integer arithmetic gives four fifths of big_n, rounded down, but not less than
    // min_count. For big_n = 10 the counts tried are 10, 9 and 8.
    const std::uint64_t lowest = std::max<std::uint64_t>(big_n * 80 / 4 / 25, min_count);

    std::vector<UnitPoint> best;
    RingScore best_score = rejected_ring_score();
    std::vector<double> partial_positions;
    std::vector<UnitPoint> partial_points;

    // Uniform rows, most stones first.
    std::vector<double> row_s;
    std::vector<UnitPoint> row_p;
    // The test n > 0 is needed because n is unsigned: with lowest = 0, the countdown would wrap
    // around instead of ending.
    for (std::uint64_t n = big_n; n >= lowest && n > 0; --n) {
        const double count = static_cast<double>(n);
        for (const double phase : kRingPhases) {
            row_s.clear();
            row_p.clear();
            bool discarded = false;
            for (std::uint64_t i = 0; i < n; ++i) {
                // The phase shifts the row by a fraction of its spacing. With 10 stones on a
                // perimeter of 10500, a phase of 0.5 puts the first at 525 and the second at 1575.
                const double s = reduce_arc((static_cast<double>(i) + phase) * perimeter / count, perimeter);
                const UnitPoint p = ring_point_at(path, s);
                // Equal arc steps do not ensure equal distances: where the path bends, the
                // straight gap can fall below a cell.
                if (i > 0 && squared_distance(p, row_p.back()) < cell_sq) {
                    discarded = true;
                    break;
                }
                row_s.push_back(s);
                row_p.push_back(p);
            }
            // The last and first stones are neighbours too. A single stone is exempt, since its
            // distance to itself is 0.
            if (discarded || (n >= 2 && squared_distance(row_p.back(), row_p.front()) < cell_sq)) continue;
            row.restart();
            for (std::uint64_t i = 0; i < n; ++i) row.offer(row_s[i], row_p[i]);
            // The row is complete only if no offer was refused.
            if (row.points.size() == n) {
                const RingPolylineStats stats = score_ring_polyline(row.points, raster, cell);
                if (stats.long_gaps == 0 && stats.leaving == 0) {
                    // The row is evened out only if its widest gap exceeds about 1.149 cells, the
                    // square root of 1.32.
                    if (100 * stats.max_gap_sq > 132 * cell_sq)
                        relax_ring_on_path(path, row.positions, row.points, raster, fit_radius, grid, 12);
                    return row.points;
                }
                const RingScore score = score_ring_on_path(path, row.points, min_count, raster, cell);
                if (score < best_score) {
                    best_score = score;
                    best = row.points;
                }
            } else if (row.points.size() > partial_points.size()) {
                // Positions and points are saved together because relaxing needs both. Among
                // equally full rows the first one found stays.
                partial_positions = row.positions;
                partial_points = row.points;
            }
        }
    }

    // The fullest partial row, evened out.
    if (partial_points.size() >= min_count) {
        // Relaxing comes before scoring, so the score describes the row that would be returned.
        relax_ring_on_path(path, partial_positions, partial_points, raster, fit_radius, grid, 18);
        const RingScore score = score_ring_on_path(path, partial_points, min_count, raster, cell);
        if (score < best_score) {
            best_score = score;
            best = partial_points;
        }
    }

    // Greedy walks over fine samples from eight starts.
    const std::uint64_t samples = std::max<std::uint64_t>(saturating_u64(std::ceil(perimeter / c * 24.0)), 6);
    // There are 24 samples per cell of arc, at least 6 in all; 10.5 cells give 252.
    const double m = static_cast<double>(samples);
    StoneGrid trial_grid = new_stone_grid(cell, frame_w, frame_h, big_n + 4);
    std::vector<std::uint64_t> order;
    for (const double phase : kRingPhases) {
        // A phase of 0.5 starts at sample 12, half a cell along the path.
        const auto start = static_cast<std::uint64_t>(24.0 * phase);
        row.restart();
        for (std::uint64_t i = 0; i < samples; ++i) {
            const std::uint64_t j = (start + i) % samples;
            const double s = reduce_arc(static_cast<double>(j) * perimeter / m, perimeter);
            row.offer(s, ring_point_at(path, s));
        }
        if (row.points.size() < min_count) continue;
        // The walk wraps past the end of the path, so its last stones can have the smallest
        // positions. Starting at 12 of 252, samples 0 to 11 come last; sorting restores the order
        // along the path.
        order.resize(row.points.size());
        std::iota(order.begin(), order.end(), std::uint64_t{0});
        sort_by_key_index_f64(order, row.positions);
        std::vector<double> positions;
        std::vector<UnitPoint> points;
        // Both lists are rebuilt in the same order, so each point keeps its own position.
        for (const std::uint64_t k : order) {
            positions.push_back(row.positions[k]);
            points.push_back(row.points[k]);
        }
        relax_ring_on_path(path, positions, points, raster, fit_radius, grid, 28);
        fill_ring_gaps(path, positions, points, raster, fit_radius, grid, trial_grid, nullptr);
        const RingScore score = score_ring_on_path(path, points, min_count, raster, cell);
        if (score < best_score) {
            best_score = score;
            best = points;
            // A walk ends the search early only if it beats the best so far and meets these
            // limits; otherwise the remaining starts are tried.
            if (score.short_leaving == 0 && score.leaving == 0 && score.long_gaps == 0 && score.gap_twentieths < 26)
                return best;
        }
    }
    // Empty when no candidate scored below the rejected score.
    return best;
}

}  // namespace corv
