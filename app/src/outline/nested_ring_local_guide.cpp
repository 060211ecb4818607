/*
 * Lays a closed ring of stones along a guide line that it derives from the outer ring. Each sample
 * of the outer ring moves to a nearby inside point with good clearance, and the moved points are
 * smoothed into the guide. Stones are then spaced evenly along it, with 48 starting offsets for
 * each stone count. The count falls until some offset gives a valid ring, and the most even ring
 * at that count is returned as a candidate.
 */
#include <array>
#include <cmath>

#include "common/json.hpp"

#include "common/direction_table.hpp"
#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/nearest_boundary.hpp"
#include "outline/nested_ring_pass.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/segment_containment.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

std::optional<RouteRecord> try_local_guide(OutlineRunContext& ctx, RingView outer, RingsView holes, const P5Frame& frame,
                                           std::span<const OutlinePoint> placed) {
    const SmallRegionScope scope(ctx);  // the try's shapes stay out of the caller's cache
    const double p = frame.pitch;
    const OutlineShape shape_a = build_shape_index(ctx, outer, holes);
    // With an empty outer ring this shape offers only hole boundaries, so a nearest-point query on
    // it finds the closest hole. shape_a answers for the whole region.
    const OutlineShape shape_b = build_shape_index(ctx, RingView{}, holes);
    const auto inside = [&](OutlinePoint q) { return point_in_shape(shape_a, q.x, q.y).in_region(); };
    const std::vector<double> cumulative = cumulative_ring_lengths(outer);
    const double L = cumulative.back();
    const double raw = std::ceil(L / (0.18 * p));
    // With pitch 4 and a length of 100 this is ceil(100 / 0.72) = 139 samples.
    const auto n = static_cast<std::size_t>(std::clamp(std::isnan(raw) ? 48.0 : raw, 48.0, 1024.0));
    const DirectionTable<16>& dirs = direction_table<16>();
    std::vector<OutlinePoint> guide;
    for (std::size_t k = 0; k < n; ++k) {
        const OutlinePoint P = point_at_ring_length(outer, cumulative, static_cast<double>(k) * L / static_cast<double>(n));
        std::optional<OutlinePoint> best;
        double best_score = -INFINITY;
        const auto consider = [&](OutlinePoint c) {
            if (!inside(c)) return;
            const std::optional<BoundaryPoint> b = nearest_boundary_point(shape_a, c.x, c.y);
            // Clearance counts in full, and each unit moved from P costs 0.16. A point with
            // clearance 2 at distance 1 scores 1.84 and beats one with 1.8 at 0.5, which scores
            // 1.72. Ties keep the earlier candidate.
            const double score = (b ? b->distance : 0.0) - 0.16 * point_distance(c, P);
            if (!best || score > best_score) {
                best = c;
                best_score = score;
            }
        };
        // Where a hole lies within 1.25 pitches, the point halfway across the band is offered
        // first.
        if (const std::optional<BoundaryPoint> q = nearest_boundary_point(shape_b, P.x, P.y); q && q->distance <= 1.25 * p) {
            consider(round_pair_fixed4((P.x + q->point.x) / 2, (P.y + q->point.y) / 2));
        }
        // At pitch 4 the five circles have radii from 0.16 to 1.92, so a sample moves less than
        // half a pitch here, apart from rounding.
        for (const double f : {0.04, 0.1, 0.2, 0.32, 0.48}) {
            for (std::size_t t = 0; t < 16; ++t) {
                consider(round_pair_fixed4(P.x + f * p * dirs.cos[t], P.y + f * p * dirs.sin[t]));
            }
        }
        // One sample without any inside candidate ends the whole attempt.
        if (!best) return std::nullopt;
        guide.push_back(*best);
    }
    for (int pass = 0; pass < 3; ++pass) {
        // Each pass reads a copy, so every point is smoothed from the previous pass and not from
        // neighbours already moved.
        const std::vector<OutlinePoint> prev = guide;
        for (std::size_t k = 0; k < n; ++k) {
            const OutlinePoint a = prev[(k + n - 1) % n];
            const OutlinePoint b = prev[k];
            const OutlinePoint c = prev[(k + 1) % n];
            const OutlinePoint s = round_pair_fixed4(0.25 * a.x + 0.5 * b.x + 0.25 * c.x, 0.25 * a.y + 0.5 * b.y + 0.25 * c.y);
            // A smoothed point that leaves the region is dropped and the old one stays, so every
            // guide point remains inside.
            if (inside(s)) guide[k] = s;
        }
    }
    const std::vector<double> guide_cumulative = cumulative_ring_lengths(guide);
    const double Lg = guide_cumulative.back();
    const double m0f = std::floor(Lg / p);
    if (!(m0f >= 3)) return std::nullopt;
    std::size_t m = m0f >= 512 ? 512 : static_cast<std::size_t>(m0f);

    TrialGrid trial = shared_trial_grid(placed, frame.width, frame.height, frame.hole_diameter, p);
    std::optional<std::vector<OutlinePoint>> best;
    double best_spread = INFINITY;
    // Fewer stones mean wider spacing. With a guide of length 50 and pitch 4, the counts run from
    // 12 (spacing 4.17) down to 9 (5.56), and 8 would give 6.25, over the limit of 6.2. The loop
    // ends at the first count with a valid ring, and never goes below three stones.
    for (;;) {
        if (outline_cancel_requested(ctx)) return std::nullopt;
        const double spacing = Lg / static_cast<double>(m);
        if (spacing > 1.55 * p) break;
        for (int ph = 0; ph < 48; ++ph) {
            // A cancel gives up even a valid ring found at an earlier offset.
            if (outline_cancel_requested(ctx)) return std::nullopt;
            // All trials share one grid, so it must be reset before each, or stones of a failed
            // trial would block the next.
            ExactStoneGrid& grid = reset_trial_grid(ctx, trial);
            std::vector<OutlinePoint> stones;
            bool ok = true;
            for (std::size_t k = 0; k < m && ok; ++k) {
                // The offset moves the start by up to 47/48 of a spacing. A full spacing would
                // repeat the positions of offset 0.
                const double s = (ph / 48.0 + static_cast<double>(k)) * spacing;
                const OutlinePoint g = point_at_ring_length(guide, guide_cumulative, s);
                const OutlinePoint q = round_pair_fixed4(g.x, g.y);
                if (!inside(q) || !can_place_fixed4(grid, q.x, q.y)) {
                    ok = false;
                    break;
                }
                if (!stones.empty()) {
                    const OutlinePoint prev = stones.back();
                    if (!(point_distance(prev, q) <= 1.85 * p) || !segment_inside_shape(shape_a, prev.x, prev.y, q.x, q.y, p)) {
                        ok = false;
                        break;
                    }
                }
                insert_stone_fixed4(grid, q.x, q.y);
                stones.push_back(q);
            }
            if (!ok) continue;
            // The loop above checks each stone only against its predecessor, so the link that
            // closes the ring is tested here.
            const OutlinePoint last = stones.back();
            const OutlinePoint first = stones.front();
            if (!(point_distance(last, first) <= 1.85 * p) ||
                !segment_inside_shape(shape_a, last.x, last.y, first.x, first.y, p)) {
                continue;
            }
            if (!(ring_coverage_share(outer, stones, p) >= 0.75)) continue;
            bool holes_ok = true;
            for (const Ring& h : holes) {
                if (h.size() < 3 || !(std::fabs(polygon_signed_area(h)) >= 4 * p * p)) continue;
                if (!(ring_coverage_share(h, stones, p) >= 0.65)) {
                    holes_ok = false;
                    break;
                }
            }
            if (!holes_ok) continue;
            const std::vector<double> d = ring_link_lengths(stones, 0, m);
            double mean = 0;
            for (const double v : d) mean += v;
            mean /= static_cast<double>(m);
            double var = 0;
            for (const double v : d) var += (v - mean) * (v - mean);
            // The standard deviation is divided by the mean, so 0 means equal links. Links
            // alternating between 4 and 5 have mean 4.5 and deviation 0.5, a spread of about 0.11.
            const double spread = std::sqrt(var / static_cast<double>(m)) / mean;
            if (spread < best_spread) {
                best_spread = spread;
                best = std::move(stones);
            }
        }
        if (best || m - 1 < 3) break;
        --m;
    }
    if (!best) return std::nullopt;
    return closed_ring_candidate(std::move(*best), "p5b_local_guide");
}

}  // namespace corv
