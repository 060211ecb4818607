/*
 * Measures closed rings of stones and evens out their spacing along a contour path. One shared
 * walk over a ring's chords counts long gaps and chords that leave the mask, and those counts feed
 * scores in which lower is better. One shared sliding loop moves the stones, while a judge object
 * decides which trial wins. Both exist with an exact chord test and with a faster one that also
 * uses the raster's field. The positions, the points and the grid of ring stones describe the same
 * stones by index and must change together.
 */
#include "contour/ring_measures.hpp"

#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corv {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Marks rings too short to measure. It is far above any real count, and four of them still add up
// without overflowing 64 bits.
constexpr std::uint64_t kShortRingCount = (std::uint64_t{1} << 62) - 1;

i128 max_i128() { return static_cast<i128>((~static_cast<u128>(0)) >> 1); }

// Longer than 1.5 cells, tested on squares to avoid a root: d > 1.5c is the same as 4d² > 9c².
// With a cell of 10000, a gap of 15000 is not long and 15001 is.
bool is_long(i128 d_sq, i128 cell_sq) { return 4 * d_sq > 9 * cell_sq; }

std::uint64_t grid_width(const RegionRaster& raster) {
    // A negative width becomes 0 first; cast directly, it would wrap to a huge unsigned value.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_w, 0));
}
std::uint64_t grid_height(const RegionRaster& raster) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_h, 0));
}

template <typename Leaves>
RingPolylineStats polyline_stats(std::span<const UnitPoint> points, std::int64_t cell, Leaves leaves) {
    const std::size_t k = points.size();
    // Fewer than three stones enclose nothing, so they get the worst values instead of being
    // measured.
    if (k < 3) return RingPolylineStats{kShortRingCount, kShortRingCount, kShortRingCount, max_i128()};
    const i128 cell_sq = static_cast<i128>(cell) * cell;
    RingPolylineStats stats;
    for (std::size_t i = 0; i < k; ++i) {
        const UnitPoint a = points[i];
        // The modulo closes the ring: with four stones the chords are 0-1, 1-2, 2-3 and 3-0.
        const UnitPoint b = points[(i + 1) % k];
        const i128 d_sq = squared_distance(a, b);
        if (d_sq > stats.max_gap_sq) stats.max_gap_sq = d_sq;
        const bool leaves_mask = leaves(a, b);
        // A leaving chord always counts in leaving, but only one of at most 1.5 cells counts in
        // short_leaving too, the field polyline_stats_less compares first.
        if (is_long(d_sq, cell_sq)) {
            ++stats.long_gaps;
            if (leaves_mask) ++stats.leaving;
        } else if (leaves_mask) {
            ++stats.leaving;
            ++stats.short_leaving;
        }
    }
    return stats;
}

bool leaves_exact(const RegionRaster& r, UnitPoint a, UnitPoint b) {
    return !segment_in_mask(r.mask, r.w, r.h, r.frame_w, r.frame_h, a.x, a.y, b.x, b.y);
}
bool leaves_fast(const RegionRaster& r, UnitPoint a, UnitPoint b) {
    return !segment_in_mask_fast(r.mask, r.field, r.w, r.h, r.frame_w, r.frame_h, a.x, a.y, b.x, b.y);
}

// The step of one stone of the relaxation: 0.42 of the chord imbalance, at most 0.45 cell, and at
// most 0.42 of the arc gap on either side (max first, then min).
double relaxation_step(double imbalance, double max_step, double gap_before, double gap_after) {
    double step = std::min(std::max(0.42 * imbalance, -max_step), max_step);
    // The arc limits keep a stone from reaching its neighbour. With cell 10000, imbalance 10000
    // and 6000 of arc ahead, the step is 4200, within the 4500 cap, and is then cut to 0.42 * 6000
    // = 2520.
    step = std::min(std::max(step, -0.42 * gap_before), 0.42 * gap_after);
    return step;
}

// One trial position of stone i between stones prev and next, with the counts the judges compare.
struct RingSlideTrial {
    std::size_t prev = 0, i = 0;
    UnitPoint pp, q, pn;
    double imbalance = 0;
    int bad = 0;   // leaving segments around the stone where it stands
    int lng = 0;   // long gaps around the stone where it stands
    int lng2 = 0;  // long gaps around the trial position
    bool evens_chords() const {
        // The remaining imbalance must shrink by more than 10 units, so rounding-sized gains do
        // not count. Chords of 8000 and 12000 differ by 4000; a trial giving 9500 and 10400 leaves
        // 900 and passes.
        return std::fabs(unit_distance(pn, q) - unit_distance(q, pp)) < std::fabs(imbalance) - 10.0;
    }
};

// The chord-balancing slide of a closed ring of at least 3 stones: each stone tries 1, 1/2 and 1/4 of
// its step along the path, to places clear of `grid`, of the other ring stones (held in `local` at
// their indices) and with its disc on foreground; the judge counts the leaving segments where the
// stone stands and says whether a trial wins. Passes stop when no stone moved.
template <typename Judge>
void slide_ring_stones(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                       const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& grid, StoneGrid& local,
                       std::uint32_t max_passes, Judge& judge) {
    const std::size_t n = points.size();
    const std::int64_t cell = grid.cell;
    const i128 cell_sq = static_cast<i128>(cell) * cell;
    // Stones whose two chords differ by less than this are left alone, even if one of their chords
    // leaves the mask. For a cell of 10000 it is 80 units.
    const double tolerance = 0.008 * static_cast<double>(cell);
    const double max_step = 0.45 * static_cast<double>(cell);
    const double perimeter = path.perimeter;
    for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
        bool moved = false;
        // Accepted moves take effect at once, so later stones in the same pass already work
        // against the new place of their neighbour.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t prev = (i + n - 1) % n;
            const std::size_t next = (i + 1) % n;
            // Wrapping gives the forward arc even across the path's start: on a perimeter of
            // 10000, a stone at 200 after one at 9500 has a gap of 700, not -9300.
            const double gap_before = reduce_arc(positions[i] - positions[prev], perimeter);
            const double gap_after = reduce_arc(positions[next] - positions[i], perimeter);
            // Without room on both sides the step limits collapse, so the stone is skipped. The
            // negated form skips NaN gaps as well.
            if (!(gap_before > 1e-6 && gap_after > 1e-6)) continue;
            const UnitPoint pp = points[prev], pi = points[i], pn = points[next];
            RingSlideTrial trial;
            trial.prev = prev;
            trial.i = i;
            trial.pp = pp;
            trial.pn = pn;
            // Positive when the chord to the next stone is the longer one, which makes the step go
            // forward along the path.
            trial.imbalance = unit_distance(pn, pi) - unit_distance(pi, pp);
            if (std::fabs(trial.imbalance) < tolerance) continue;
            trial.bad = judge.leaving(prev, i, pp, pi, pn);
            trial.lng = int{is_long(squared_distance(pp, pi), cell_sq)} + int{is_long(squared_distance(pi, pn), cell_sq)};
            const double step = relaxation_step(trial.imbalance, max_step, gap_before, gap_after);
            for (const double f : {1.0, 0.5, 0.25}) {
                const double s = reduce_arc(positions[i] + f * step, perimeter);
                const UnitPoint q = ring_point_at(path, s);
                // The path point is rounded to whole units, so a small step can land on the
                // stone's present place; that is no move.
                if (q == pi) continue;
                if (!stone_grid_is_clear(grid, q.x, q.y, std::nullopt, std::nullopt)) continue;
                // The stone's own index is excluded, since its old place would otherwise block
                // nearly every small step.
                if (!stone_grid_is_clear(local, q.x, q.y, i, std::nullopt)) continue;
                if (!raster_fits_disc(raster, q, fit_radius)) continue;
                trial.q = q;
                trial.lng2 = int{is_long(squared_distance(pp, q), cell_sq)} + int{is_long(squared_distance(q, pn), cell_sq)};
                // The judge must be asked last. CachedJudge stores the new segment results when it
                // accepts, so the move has to follow every acceptance.
                if (!judge.accept(trial)) continue;
                stone_grid_move(local, i, q.x, q.y);
                positions[i] = s;
                points[i] = q;
                moved = true;
                break;
            }
        }
        if (!moved) break;
    }
}

// The spacing fields of a ring's score, the same for both rankings: the chain's counts and its
// longest gap in twentieths of a cell.
void set_spacing_scores(RingScore& score, const RingPolylineStats& stats, std::int64_t cell) {
    score.short_leaving = stats.short_leaving;
    score.leaving = stats.leaving;
    score.long_gaps = stats.long_gaps;
    score.gap_twentieths = gap_twentieths_of(stats.max_gap_sq, cell);
}

}  // namespace

bool polyline_stats_less(const RingPolylineStats& a, const RingPolylineStats& b) {
    // Compared field by field, the earlier ones outweighing all later ones: a ring with 0 short
    // leaving chords and 5 leaving ones ranks ahead of a ring with 1 and 1.
    if (a.short_leaving != b.short_leaving) return a.short_leaving < b.short_leaving;
    if (a.leaving != b.leaving) return a.leaving < b.leaving;
    if (a.long_gaps != b.long_gaps) return a.long_gaps < b.long_gaps;
    return a.max_gap_sq < b.max_gap_sq;
}

RingScore rejected_ring_score() { return RingScore{1, kU64Max, kU64Max, kU64Max, kU64Max, 0, 0}; }

RingPointScore rejected_ring_point_score() {
    return RingPointScore{1, kU64Max, kU64Max, kU64Max, kU64Max, 0, kU64Max, 0};
}

bool cmp_ring_candidates(const RingPointScore& a, const RingPointScore& b) { return a < b; }

double reduce_arc(double value, double perimeter) { return wrap_along(value, perimeter); }

UnitPoint ring_point_at(const ContourPath& path, double s) {
    const PathPoint p = path_point_bisect(path, reduce_arc(s, path.perimeter));
    return UnitPoint{round_to_units(p.x), round_to_units(p.y)};
}

UnitPoint ring_point_at(const ContourPath& path, double s, std::size_t& cursor) {
    const PathPoint p = path_point_at(path, reduce_arc(s, path.perimeter), cursor);
    return UnitPoint{round_to_units(p.x), round_to_units(p.y)};
}

std::uint64_t gap_twentieths_of(i128 max_gap_sq, std::int64_t cell) {
    // The longest gap in steps of 0.05 cell, so a gap of 1.5 cells is 30. The coarse scale lets
    // rings with nearly equal gaps tie.
    return saturating_u64(std::sqrt(static_cast<double>(max_gap_sq)) / static_cast<double>(cell) * 20.0);
}

RingPolylineStats score_ring_polyline(std::span<const UnitPoint> points, const RegionRaster& raster,
                                      std::int64_t cell) {
    return polyline_stats(points, cell, [&](UnitPoint a, UnitPoint b) { return leaves_exact(raster, a, b); });
}

RingPolylineStats score_ring_polyline_labelled(std::span<const UnitPoint> points, const RegionRaster& raster,
                                               std::int64_t cell) {
    return polyline_stats(points, cell, [&](UnitPoint a, UnitPoint b) { return leaves_fast(raster, a, b); });
}

RingScore score_ring_on_path(const ContourPath& path, std::span<const UnitPoint> points, std::uint64_t min_count,
                             const RegionRaster& raster, std::int64_t cell) {
    const std::size_t k = points.size();
    if (k < min_count) return rejected_ring_score();
    RingScore score;
    set_spacing_scores(score, score_ring_polyline(points, raster, cell), cell);
    // Reached with no stones only when min_count is 0; nothing is covered then, which is the
    // largest complement.
    if (k == 0) {
        score.covered_complement = kU64Max;
    } else {
        StoneGrid stones = new_stone_grid(cell, grid_width(raster), grid_height(raster), k + 2);
        for (const UnitPoint& p : points) stone_grid_insert(stones, p.x, p.y);
        // Coverage is sampled about four times per cell of path length, at least twice in all: a
        // perimeter of 100000 with a cell of 10000 takes 40 samples.
        const double per_cell = path.perimeter / static_cast<double>(cell) * 4.0;
        const std::uint64_t q = std::max<std::uint64_t>(saturating_u64(std::ceil(per_cell)), 2);
        std::uint64_t covered = 0;
        for (std::uint64_t t = 0; t < q; ++t) {
            const UnitPoint s = ring_point_at(path, static_cast<double>(t) * path.perimeter / static_cast<double>(q));
            if (stone_grid_any_crowding(stones, s.x, s.y)) ++covered;
        }
        // Stored as a complement so that more coverage gives a smaller number: 40 covered samples
        // rank ahead of 30. The stone count below is turned round the same way.
        score.covered_complement = kU64Max - covered;
    }
    score.count_complement = kU64Max - k;
    return score;
}

void relax_ring_on_path(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                        const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& grid,
                        std::uint32_t max_passes) {
    const std::size_t n = points.size();
    if (n < 3) return;
    StoneGrid local = new_stone_grid(grid.cell, grid_width(raster), grid_height(raster), n + 4);
    // Inserting in ring order makes the grid's indices equal the ring's, which slide_ring_stones
    // relies on when it excludes or moves stone i.
    for (const UnitPoint& p : points) stone_grid_insert(local, p.x, p.y);
    struct ExactJudge {
        const RegionRaster& raster;
        int leaving(std::size_t, std::size_t, UnitPoint pp, UnitPoint pi, UnitPoint pn) const {
            return int{leaves_exact(raster, pp, pi)} + int{leaves_exact(raster, pi, pn)};
        }
        bool accept(const RingSlideTrial& t) const {
            const int bad2 = int{leaves_exact(raster, t.pp, t.q)} + int{leaves_exact(raster, t.q, t.pn)};
            // Leaving chords come first and long gaps second; neither may rise while the other is
            // tied. A trial that removes a leaving chord wins even if it adds a long gap.
            if (bad2 > t.bad || (bad2 == t.bad && t.lng2 > t.lng)) return false;
            // With both counts tied, only evener chords justify a move, so a stone is not shifted
            // without gain.
            return bad2 < t.bad || t.lng2 < t.lng || t.evens_chords();
        }
    };
    ExactJudge judge{raster};
    slide_ring_stones(path, positions, points, raster, fit_radius, grid, local, max_passes, judge);
}

void refine_ring_candidates(const ContourPath& path, std::vector<double>& positions, std::vector<UnitPoint>& points,
                            const RegionRaster& raster, std::int64_t fit_radius, const StoneGrid& grid,
                            std::uint32_t max_passes, StoneGrid& scratch) {
    const std::size_t n = points.size();
    if (n < 3) return;
    // The caller's grid is emptied and refilled here, so its earlier contents are lost and
    // afterwards it holds the refined ring.
    stone_grid_clear(scratch);
    for (const UnitPoint& p : points) stone_grid_insert(scratch, p.x, p.y);
    // Segment i runs from stone i to stone i + 1: 2 untested, 1 leaves, 0 stays inside.
    struct CachedJudge {
        const RegionRaster& raster;
        // A view of the vector that the sliding loop edits. Its length never changes, so the view
        // stays valid and untested segments are read at their current places.
        std::span<const UnitPoint> points;
        std::vector<std::uint8_t> cache;
        int segment_leaves(std::size_t seg) {
            // Tested on first need. A result stays valid until one of its two end stones moves,
            // and accept then overwrites it.
            if (cache[seg] == 2) cache[seg] = leaves_fast(raster, points[seg], points[(seg + 1) % points.size()]) ? 1 : 0;
            return int{cache[seg]};
        }
        int leaving(std::size_t prev, std::size_t i, UnitPoint, UnitPoint, UnitPoint) {
            // The segments around stone i are number prev, ending at it, and number i, starting at
            // it.
            return segment_leaves(prev) + segment_leaves(i);
        }
        bool accept(const RingSlideTrial& t) {
            const bool balanced = t.evens_chords();
            // With no leaving segment now, a trial that neither shortens a long gap nor evens the
            // chords cannot win, so its segment tests are skipped.
            if (t.bad == 0 && (t.lng2 > t.lng || (t.lng2 == t.lng && !balanced))) return false;
            const int before_leaves = int{leaves_fast(raster, t.pp, t.q)};
            // The second segment can only add to the count, so its test is skipped once the first
            // alone exceeds the present number.
            if (before_leaves > t.bad) return false;
            const int after_leaves = int{leaves_fast(raster, t.q, t.pn)};
            const int bad2 = before_leaves + after_leaves;
            if (bad2 > t.bad) return false;
            if (!(bad2 < t.bad)) {
                if (t.lng2 > t.lng) return false;
                if (!(t.lng2 < t.lng || balanced)) return false;
            }
            // A move of stone i changes just these two segments; the rest of the cache remains
            // correct.
            cache[t.prev] = static_cast<std::uint8_t>(before_leaves);
            cache[t.i] = static_cast<std::uint8_t>(after_leaves);
            return true;
        }
    };
    CachedJudge judge{raster, points, std::vector<std::uint8_t>(n, 2)};
    slide_ring_stones(path, positions, points, raster, fit_radius, grid, scratch, max_passes, judge);
}

RingPointScore score_ring_points(const RingScoreContext& context, std::span<const UnitPoint> points,
                                 StoneGrid& scratch, std::span<const UnitPoint> samples) {
    const std::size_t k = points.size();
    if (k < context.min_count) return rejected_ring_point_score();
    RingPointScore score;
    set_spacing_scores(score, score_ring_polyline_labelled(points, context.raster, context.cell), context.cell);
    stone_grid_clear(scratch);
    for (const UnitPoint& p : points) stone_grid_insert(scratch, p.x, p.y);
    std::uint64_t covered = 0;
    // The samples come from the caller, and coverage is a plain count, so scores are comparable
    // only between rings measured on the same number of samples.
    for (const UnitPoint& s : samples)
        if (stone_grid_any_crowding(scratch, s.x, s.y)) ++covered;
    score.covered_complement = kU64Max - covered;
    score.count_complement = kU64Max - k;
    if (context.polish && k >= 3) {
        const i128 cell_sq = static_cast<i128>(context.cell) * context.cell;
        double sum_sq = 0, sum = 0;
        std::uint64_t c = 0;
        for (std::size_t i = 0; i < k; ++i) {
            const i128 d_sq = squared_distance(points[i], points[(i + 1) % k]);
            // Long gaps are already counted in long_gaps; leaving them out lets the variance
            // describe the regular spacing alone.
            if (is_long(d_sq, cell_sq)) continue;
            const double h = std::sqrt(static_cast<double>(d_sq)) / static_cast<double>(context.cell);
            sum_sq += h * h;
            sum += h;
            ++c;
        }
        // A single spacing has nothing to vary against, so the field keeps its default.
        if (c >= 2) {
            const double count = static_cast<double>(c);
            const double mean = sum / count;
            // Rounding can push the difference of two nearly equal numbers slightly below zero,
            // hence the clamp. Spacings of 1.0 and 1.2 cells give 1.22 - 1.21 = 0.01, stored as
            // 1000.
            const double v = std::max(sum_sq / count - mean * mean, 0.0);
            score.spacing_variance = saturating_u64(std::round(v * 100000.0));
        }
    }
    return score;
}

bool raster_fits_disc(const RegionRaster& r, UnitPoint p, std::int64_t fit_radius) {
    return disc_fits_distance_field(r.mask, r.field, r.w, r.h, r.frame_w, r.frame_h, p.x, p.y, fit_radius);
}

}  // namespace corv
