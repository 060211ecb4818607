/*
 * Judges whether a closed path is too narrow for a ring, and fills wide gaps in rings that are
 * already placed. The gap filler works on trial copies: it picks the widest usable gap, inserts a
 * stone, relaxes the trial ring and adopts it only if its spacing statistics improve. Positions
 * and points are changed together, since entry i of both lists describes the same stone. The
 * gathering functions at the end simply select list entries by index.
 */
#include "contour/ring_path_helpers.hpp"

#include <algorithm>
#include <cmath>

#include "contour/disc_tests.hpp"
#include "contour/ring_measures.hpp"

namespace corv {

namespace {

// Nearest lattice index, clamped to [0, last]. The clamping precedes the cast because converting a
// negative, NaN or too large double to an unsigned integer is undefined.
std::uint64_t lattice_index(double coordinate, double step, std::uint64_t last) {
    double v = std::round(coordinate / step);
    if (std::isnan(v) || v < 0) v = 0;
    if (v > static_cast<double>(last)) return last;
    return static_cast<std::uint64_t>(v);
}

bool clear_of(const StoneGrid& grid, UnitPoint p) {
    return stone_grid_is_clear(grid, p.x, p.y, std::nullopt, std::nullopt);
}

}  // namespace

bool is_thin_path(const ContourPath& path, std::span<const std::uint32_t> field, std::uint64_t raster_w,
                  std::uint64_t raster_h, std::int64_t frame_w, std::int64_t hole_radius, std::int64_t pitch) {
    if (path.encloses_background) return false;
    const double signed_area = path.points.size() < 3 ? 0.0 : path_signed_area(path);
    // Fewer than 3 points count as zero area, so for a positive pitch such a path goes on to the
    // probes. For a long rectangle of width w, twice the area over the perimeter is close to w.
    const double twice_area = std::fabs(2.0 * signed_area);
    const double p = static_cast<double>(pitch);
    if (twice_area / std::max(path.perimeter, 1.0) >= 0.88 * p) return false;
    // Lattice nodes lie half a pixel apart, hence 2 * raster_w + 1 columns. Field values are
    // compared as squared distances in these steps: with pitch 20000, hole radius 8000 and step
    // 500, reach is 36 and the threshold 1296.
    const double step = static_cast<double>(frame_w) / (2.0 * static_cast<double>(raster_w));
    const double reach = (0.5 * p + static_cast<double>(hole_radius)) / step;
    const double threshold = reach * reach;
    const std::uint64_t columns = 2 * raster_w + 1;
    for (int i = 0; i < 24; ++i) {
        // Samples sit at the middle of 24 equal arcs; a perimeter of 240 gives 5, 15, up to 235.
        const double s = (i + 0.5) * path.perimeter / 24.0;
        const PathPoint at = path_point_bisect(path, s);
        const PathPoint t = path_tangent_at(path, s);
        // The sign of the area tells the winding direction, and the normal is flipped with it so
        // that it points inwards either way. Probes then lie 0.225 and 0.45 pitch from the path.
        const PathPoint normal = signed_area >= 0 ? PathPoint{-t.y, t.x} : PathPoint{t.y, -t.x};
        const double ox = 0.45 * p * normal.x, oy = 0.45 * p * normal.y;
        for (const double f : {0.5, 1.0}) {
            const std::uint64_t c = lattice_index(at.x + f * ox, step, 2 * raster_w);
            const std::uint64_t r = lattice_index(at.y + f * oy, step, 2 * raster_h);
            const std::uint64_t index = r * columns + c;
            // One roomy probe is enough to call the path not thin; a probe whose index falls
            // outside the field is ignored.
            if (index < field.size() && static_cast<double>(field[index]) >= threshold) return false;
        }
    }
    return true;
}

// Always passes a scratch grid, so the labelled segment checks are used and the raster's field
// must be set.
void improve_ring_path(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                       const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& placed,
                       StoneGrid& ring_grid, StoneGrid& scratch) {
    fill_ring_gaps(path, positions, points, raster, fit_radius, placed, ring_grid, &scratch);
}

void fill_ring_gaps(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                    const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& placed, StoneGrid& ring_grid,
                    StoneGrid* scratch) {
    const std::int64_t cell = placed.cell;
    const double s_cell = static_cast<double>(cell);
    const i128 cell_sq = static_cast<i128>(cell) * cell;
    const double perimeter = path.perimeter;
    // Only accepted insertions are counted. Any failed attempt returns, because the unchanged ring
    // would lead to the same gap and the same failure again.
    for (int accepted = 0; accepted < 4;) {
        const std::size_t n = points.size();
        if (n < 3) return;
        // The widest chord above 1.5 cells whose arc gap has room for a stone; the earliest on ties.
        std::optional<std::size_t> chosen;
        i128 chosen_sq = 0;
        double chosen_gap = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t k = (j + 1) % n;
            const i128 d_sq = squared_distance(points[j], points[k]);
            // Integer form of chord > 1.5 cells: with cell 100, a chord of 150 gives 90000 against
            // 90000 and is skipped, while 151 gives 91204 and qualifies.
            if (!(4 * d_sq > 9 * cell_sq) || d_sq <= chosen_sq) continue;
            // The reduction handles the pair that spans the path's start: on a perimeter of 1000,
            // positions 950 and 120 differ by -830, which becomes a gap of 170. Its midpoint,
            // 1035, likewise becomes 35.
            const double g = reduce_arc(positions[k] - positions[j], perimeter);
            if (!(g >= 1.6 * s_cell)) continue;
            chosen = j;
            chosen_sq = d_sq;
            chosen_gap = g;
        }
        if (!chosen) return;
        const std::size_t j = *chosen;
        const std::size_t k = (j + 1) % n;
        const double m = reduce_arc(positions[j] + chosen_gap / 2.0, perimeter);
        const UnitPoint c = ring_point_at(path, m);
        std::vector<double> trial_positions = positions;
        std::vector<UnitPoint> trial_points = points;
        // Refilled on each attempt because relaxation may have moved stones. Inserting in list
        // order gives stone i the grid index i, which the exclusion of j and k below relies on.
        stone_grid_clear(ring_grid);
        for (const UnitPoint& p : points) stone_grid_insert(ring_grid, p.x, p.y);
        if (clear_of(placed, c) && clear_of(ring_grid, c) && raster_fits_disc(raster, c, fit_radius)) {
            trial_positions.insert(trial_positions.begin() + static_cast<std::ptrdiff_t>(j + 1), m);
            trial_points.insert(trial_points.begin() + static_cast<std::ptrdiff_t>(j + 1), c);
        } else {
            // Spreading can only cure a conflict with the ring's own stones, so a midpoint blocked
            // by placed stones or by the region ends the filling. Moving both neighbours out by
            // 0.26 cells widens a gap of 1.72 cells to 2.24, leaving 1.12 on each side of the new
            // stone.
            if (!(chosen_gap >= 1.72 * s_cell) || !raster_fits_disc(raster, c, fit_radius) || !clear_of(placed, c)) return;
            const double a = reduce_arc(positions[j] - 0.26 * s_cell, perimeter);
            const double b = reduce_arc(positions[k] + 0.26 * s_cell, perimeter);
            const UnitPoint cj = ring_point_at(path, a);
            const UnitPoint ck = ring_point_at(path, b);
            if (!clear_of(placed, cj) || !clear_of(placed, ck)) return;
            if (!raster_fits_disc(raster, cj, fit_radius) || !raster_fits_disc(raster, ck, fit_radius)) return;
            // The grid still holds j and k at their old places, so the spacing among the three new
            // centres has to be checked directly; a distance of exactly one cell is allowed.
            if (squared_distance(cj, c) < cell_sq || squared_distance(ck, c) < cell_sq ||
                squared_distance(cj, ck) < cell_sq)
                return;
            // j and k are excluded as they are about to leave their old places.
            for (const UnitPoint& q : {cj, ck, c})
                if (!stone_grid_is_clear(ring_grid, q.x, q.y, j, k)) return;
            // The neighbours are overwritten before the insertion, which shifts the entries after
            // j and would make k point at the new stone.
            trial_positions[j] = a;
            trial_points[j] = cj;
            trial_positions[k] = b;
            trial_points[k] = ck;
            trial_positions.insert(trial_positions.begin() + static_cast<std::ptrdiff_t>(j + 1), m);
            trial_points.insert(trial_points.begin() + static_cast<std::ptrdiff_t>(j + 1), c);
        }
        RingPolylineStats before, after;
        if (scratch != nullptr) {
            refine_ring_candidates(path, trial_positions, trial_points, raster, fit_radius, placed, 18, *scratch);
            before = score_ring_polyline_labelled(points, raster, cell);
            after = score_ring_polyline_labelled(trial_points, raster, cell);
        } else {
            relax_ring_on_path(path, trial_positions, trial_points, raster, fit_radius, placed, 18);
            before = score_ring_polyline(points, raster, cell);
            after = score_ring_polyline(trial_points, raster, cell);
        }
        // Equal statistics also count as failure; the caller's lists then keep their last accepted
        // state.
        if (!polyline_stats_less(after, before)) return;
        positions = std::move(trial_positions);
        points = std::move(trial_points);
        ++accepted;
    }
}

// Repeated indices yield repeated entries; indices are not range-checked.
std::vector<UnitPoint> gather_points_by_index(std::span<const std::size_t> indices, std::span<const UnitPoint> source) {
    std::vector<UnitPoint> out;
    out.reserve(indices.size());
    for (const std::size_t i : indices) out.push_back(source[i]);
    return out;
}

std::vector<std::uint64_t> gather_values_by_index(std::span<const std::size_t> indices,
                                                  std::span<const std::uint64_t> source) {
    std::vector<std::uint64_t> out;
    out.reserve(indices.size());
    for (const std::size_t i : indices) out.push_back(source[i]);
    return out;
}

}  // namespace corv
