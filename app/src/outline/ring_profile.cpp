/*
 * Samples a ring at even arc steps to find its sharp corners and to measure the stroke width along
 * it. The corner search records a turning angle per sample, keeps local peaks, refines their
 * position and passes them to the spacing filter. The width profile gathers points and normals
 * first, then probes across the stroke from every second sample and condenses the widths into a
 * percentile and a narrow share. The cumulative table and L must belong to the ring passed with
 * them.
 */
#include "outline/ring_profile.hpp"

#include <algorithm>
#include <cmath>

#include "outline/nearest_boundary.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_turn.hpp"

namespace corv {

namespace {

// Half away from zero to a count; not-a-number and negative values give 0.
std::size_t rounded_count_to_1e18(double v) {
    const double r = std::round(v);
    // Also true for NaN. The cap that follows keeps the cast within range.
    if (!(r > 0)) return 0;
    if (r >= 1e18) return static_cast<std::size_t>(1e18);
    return static_cast<std::size_t>(r);
}

}  // namespace

std::vector<RingCorner> find_ring_corners(RingView ring, std::span<const double> cumulative, double L, double arm,
                                          double min_angle_deg) {
    if (ring.empty() || !(L > 0)) return {};
    const bool ccw = shoelace_sum(ring) > 0;
    // Steps are about 0.45 or finer: L = 90 with 50 points gives 200 samples. There are never
    // fewer samples than ring points, nor fewer than 24.
    const std::size_t n = std::max({rounded_count_to_1e18(L / 0.45), ring.size(), std::size_t{24}});
    const double step = L / static_cast<double>(n);
    const double cos_threshold = sharp_turn_cosine(min_angle_deg);

    std::vector<double> angle(n, 0.0);
    std::vector<std::uint8_t> convex(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const double s = static_cast<double>(k) * step;
        const std::optional<RingTurn> turn = sharp_ring_turn(ring, cumulative, L, s, arm, cos_threshold);
        // Samples without a sharp turn keep angle 0 and serve as low neighbours in the peak test.
        if (!turn) continue;
        angle[k] = turn->turn_deg;
        // The cross product's sign is read against the ring's own direction, so reversing the ring
        // does not swap convex and concave.
        convex[k] = ccw ? turn->cross > 0 : turn->cross < 0;
    }

    std::vector<RingCorner> candidates;
    for (std::size_t k = 0; k < n; ++k) {
        const double a = angle[k];
        const double prev = angle[(k + n - 1) % n];
        const double next = angle[(k + 1) % n];
        // The 1e-6 tolerance lets neighbours with equal angles all pass as peaks; the spacing
        // filter at the end thins them out.
        if (!(a >= min_angle_deg) || !(a >= prev - 1e-6) || !(a >= next - 1e-6)) continue;
        // Fits a parabola through the three angles and moves to its vertex, by at most half a
        // step. Angles 60, 90, 80 give q = -40 and an offset of 0.5 * -20 / -40 = 0.25 towards the
        // next sample. A nearly flat triple stays put, which avoids dividing by almost zero.
        const double q = prev - 2 * a + next;
        const double offset = std::fabs(q) > 1e-6 ? std::clamp(0.5 * (prev - next) / q, -0.5, 0.5) : 0.0;
        // A negative offset at k = 0 gives a negative arc, which wraps to the end of the ring.
        const double s = wrap_arc((static_cast<double>(k) + offset) * step, L);
        const OutlinePoint pt = point_at_ring_length(ring, cumulative, s);
        candidates.push_back({s, pt.x, pt.y, a, convex[k] != 0});
    }
    return spaced_strongest_corners(std::move(candidates), L);
}

RingWidthProfile build_width_profile(OutlineRunContext& ctx, RingView ring, std::span<const double> cumulative,
                                     double L, RingsView holes, double pitch) {
    RingWidthProfile out;
    if (ring.empty()) return out;
    // L = 85 gives 100 samples; L = 20 would give 24 and is raised to 48.
    const std::size_t n = std::clamp(rounded_count_to_1e18(L / 0.85), std::size_t{48}, std::size_t{360});
    const bool ccw = shoelace_sum(ring) > 0;
    out.sample_arcs.reserve(n);
    out.sample_points.reserve(n);
    out.normals.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double s = static_cast<double>(k) * L / static_cast<double>(n);
        out.sample_arcs.push_back(s);
        out.sample_points.push_back(point_at_ring_length(ring, cumulative, s));
    }
    // A separate pass, because each tangent runs from the previous sample to the next and wraps at
    // both ends.
    for (std::size_t k = 0; k < n; ++k) {
        const OutlinePoint a = out.sample_points[(k + n - 1) % n];
        const OutlinePoint b = out.sample_points[(k + 1) % n];
        const double tx = b.x - a.x;
        const double ty = b.y - a.y;
        double len = safe_hypot(tx, ty);
        // Coinciding neighbours or a NaN length take this floor, so the division is never by zero.
        if (!(len >= 1e-9)) len = 1e-9;
        // The normals point out of the ring: on a counter-clockwise one, the tangent (1, 0) gives
        // (0, -1).
        out.normals.push_back(ccw ? OutlinePoint{ty / len, -tx / len} : OutlinePoint{-ty / len, tx / len});
    }

    const OutlineShape region = build_shape_index(ctx, ring, holes);
    // The holes are indexed without the outer ring; otherwise the nearest boundary to a sample
    // would be the ring it lies on.
    const OutlineShape holes_only = build_shape_index(ctx, RingView{}, holes);
    const double reach = 1.15 * pitch;
    std::vector<double> widths;
    std::size_t probes = 0;
    std::size_t narrow = 0;
    const RingSamples samples = out.samples();
    for (std::size_t k = 0; k < n; k += 2) {
        ++probes;
        const auto w = probe_stroke_width(ctx, out.sample_arcs[k], out.sample_points[k], L, reach, ring, holes.size(),
                                          region, holes_only, samples);
        // A probe without a width still counts in the denominator: 24 probes with 6 narrow and 10
        // empty give 0.25. As n is at least 48, probes is never 0.
        if (!w) continue;
        widths.push_back(w->width);
        if (w->width < 0.98 * pitch) ++narrow;
    }
    out.narrow_fraction = static_cast<double>(narrow) / static_cast<double>(probes);
    if (!widths.empty()) {
        std::sort(widths.begin(), widths.end());
        // With 20 widths this is index 18, the nineteenth smallest; the index always stays below
        // the size.
        out.width_p90 = widths[9 * widths.size() / 10];
    }
    return out;
}

std::optional<StrokeWidth> probe_stroke_width(const OutlineRunContext& ctx, double s, OutlinePoint P, double L,
                                              double max_distance, RingView ring, std::size_t hole_count,
                                              const OutlineShape& region, const OutlineShape& holes_only,
                                              const RingSamples& samples) {
    // Stays null when the region has no index, no membership data or no ring rows.
    const RingRowIndex* rows = nullptr;
    if (region.index && region.index->membership && !region.index->membership->ring_rows.empty()) {
        rows = &region.index->membership->ring_rows[0];
    }
    std::optional<StrokeWidth> out;
    if (const auto q = find_opposite_sample(s, P, L, max_distance, ring, samples, rows)) {
        // The halfway point must lie in the region, so a span across a hole or the outside is not
        // taken for stroke width.
        const PointLocation mid = point_in_shape(region, (P.x + q->point.x) / 2, (P.y + q->point.y) / 2);
        if (mid.in_region()) out = StrokeWidth{q->point, q->distance};
    }
    if (hole_count != 0) {
        if (const auto h = nearest_boundary_point_within(ctx, holes_only, P.x, P.y, max_distance)) {
            const double d = h->distance;
            // A hole replaces the opposite side only when strictly nearer: 0.8 beats 1.2, provided
            // its own midpoint is in the region, else 1.2 stands. Distances up to 1e-4 are
            // ignored, as the hole then practically touches P.
            if (d > 1e-4 && d < max_distance && (!out || d < out->width)) {
                const PointLocation mid = point_in_shape(region, (P.x + h->point.x) / 2, (P.y + h->point.y) / 2);
                if (mid.in_region()) out = StrokeWidth{h->point, d};
            }
        }
    }
    return out;
}

}  // namespace corv
