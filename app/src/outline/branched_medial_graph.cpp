/*
 * Lays stones along the middle of thin strokes, keeping them in one exact grid that the stages
 * change in turn. Stones already placed go in first and the base route's stones next, so route
 * stone k has grid index base + k; seeded stones continue the same numbering. Snapping, seeding
 * and relaxation depend on that order and on the pinned flags growing in step with it. Too little
 * narrow stroke, too few medial points, a missing base route or a link graph that fails its checks
 * ends the attempt with nullopt.
 */
#include "outline/branched_medial_graph.hpp"

#include <algorithm>
#include <cmath>

#include "outline/exact_pair_tests.hpp"
#include "outline/nearest_boundary.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/route_graph.hpp"
#include "outline/route_layout.hpp"
#include "outline/segment_containment.hpp"

namespace corv {

namespace {

NearestStone nearest_in(const StoneKdTree& tree, OutlinePoint q) {
    NearestStone best;
    if (!tree.nodes.empty()) nearest_stone_distance(tree, 0, q.x, q.y, best);
    return best;
}

// The largest overshoot along one axis, or 0 inside the box. It can't exceed the true distance, so
// it can rule a box out but not prove one near: for a box from 0 to 10 on both axes and q at (13,
// 14) it gives 4, while the corner is 5 away.
double box_distance(const RingBox& b, OutlinePoint q) {
    return std::max({b.min_x - q.x, q.x - b.max_x, b.min_y - q.y, q.y - b.max_y, 0.0});
}

// One sample per unit of length, held between 12 and 96: a length of 40.4 gives 40. The negated
// test also sends NaN to 12, so the cast sees a value in range.
std::size_t hole_sample_count(double Lh) {
    const double r = std::round(Lh);
    if (!(r >= 12)) return 12;
    if (r >= 96) return 96;
    return static_cast<std::size_t>(r);
}

struct SiblingRecord {
    bool found = false;
    OutlinePoint partner;
    double distance = 0;
    OutlinePoint sample;
};

// Per sample of every hole ring, the nearest point of another hole within `reach`.
std::vector<SiblingRecord> sibling_records(OutlineRunContext& ctx, RingsView holes,
                                           std::span<const OutlineShape> hole_shapes,
                                           std::span<const RingBox> hole_boxes, double reach) {
    std::vector<SiblingRecord> out;
    for (std::size_t i = 0; i < holes.size(); ++i) {
        const Ring& hole = holes[i];
        if (hole.size() < 3) continue;
        const std::vector<double> cum = cumulative_ring_lengths(hole);
        const double Lh = cum.back();
        // Very short holes give no samples; the negated form drops a NaN length as well.
        if (!(Lh >= 1)) continue;
        const std::size_t m = hole_sample_count(Lh);
        for (std::size_t k = 0; k < m; ++k) {
            // k stops at m - 1, so the ring's start isn't sampled a second time at its end.
            const OutlinePoint S = point_at_ring_length(hole, cum, static_cast<double>(k) * Lh / static_cast<double>(m));
            SiblingRecord rec;
            rec.sample = S;
            double bound = reach;
            for (std::size_t j = 0; j < holes.size(); ++j) {
                if (j == i || holes[j].size() < 3) continue;
                // The bound shrinks to the best distance so far, which lets the cheap box test
                // spare later holes the exact query. The 1e-6 keeps rounding from dropping a hole
                // right at the bound.
                if (box_distance(hole_boxes[j], S) > bound + 1e-6) continue;
                const auto q = nearest_boundary_point_within(ctx, hole_shapes[j], S.x, S.y, reach);
                // A partner within 1e-4 counts as touching: there is no gap to put a midpoint in.
                // On equal distances the next test keeps the earlier hole.
                if (!q || !(q->distance > 1e-4) || !(q->distance < reach)) continue;
                if (rec.found && !(q->distance < rec.distance)) continue;
                rec.found = true;
                rec.partner = q->point;
                rec.distance = q->distance;
                bound = q->distance;
            }
            // A sample without a partner is recorded too, because the caller still measures it
            // against the outer edge.
            out.push_back(rec);
        }
    }
    return out;
}

}  // namespace

std::optional<SeedCandidate> next_seed_candidate(std::span<const OutlinePoint> medial, std::size_t& cursor,
                                                 const OutlineShape& contour, const ExactStoneGrid& grid,
                                                 const StoneKdTree& stones) {
    while (cursor < medial.size()) {
        // The cursor advances before the tests, so a rejected point is used up and the next call
        // resumes behind it.
        const OutlinePoint m = medial[cursor++];
        // Rounding comes first so that the region and grid tests judge the very position that
        // would be inserted.
        const OutlinePoint r = round_pair_fixed4(m.x, m.y);
        if (!point_in_shape(contour, r.x, r.y).in_region()) continue;
        if (!can_place_fixed4(grid, r.x, r.y)) continue;
        return SeedCandidate{r.x, r.y, nearest_in(stones, r).distance};
    }
    return std::nullopt;
}

std::optional<RouteRecord> solve_branched_medial_graph(OutlineRunContext& ctx, RingView ring,
                                                       std::span<const double> cumulative, double L, RingView boundary,
                                                       RingsView holes, const RouteLayoutFrame& frame,
                                                       std::span<const OutlinePoint> placed,
                                                       const RingWidthProfile& profile) {
    const double p = frame.pitch;
    const double threshold = holes.empty() ? 0.42 : 0.28;
    // Shapes with holes qualify at a lower narrow share, 0.28 instead of 0.42. The negated
    // comparison also turns away a NaN share.
    if (!(profile.narrow_fraction >= threshold)) return std::nullopt;
    const double reach = 1.15 * p;
    const OutlineShape contour = build_shape_index(ctx, boundary, holes);
    const OutlineShape ring_with_holes = build_shape_index(ctx, ring, holes);
    const OutlineShape holes_only = build_shape_index(ctx, RingView{}, holes);

    // Medial points across the stroke.
    std::vector<OutlinePoint> medial;
    const RingSamples samples = profile.samples();
    for (std::size_t k = 0; k < profile.sample_points.size(); ++k) {
        const OutlinePoint P = profile.sample_points[k];
        const auto w = probe_stroke_width(ctx, profile.sample_arcs[k], P, L, reach, ring, holes.size(), ring_with_holes,
                                          holes_only, samples);
        if (!w) continue;
        const OutlinePoint M = midpoint(P, w->opposite);
        // The ring that is probed and the boundary that shapes the contour are separate inputs, so
        // a midpoint is kept only if it lies inside the contour.
        if (point_in_shape(contour, M.x, M.y).in_region()) medial.push_back(M);
    }

    // Medial points between close holes, and between a hole and the outer edge.
    if (holes.size() >= 2) {
        const RingBox ring_bounds = ring_box(ring);
        std::vector<RingBox> hole_boxes;
        std::vector<OutlineShape> hole_shapes;
        for (const Ring& h : holes) {
            hole_boxes.push_back(ring_box(h));
            hole_shapes.push_back(build_shape_index(ctx, RingView{h}, {}));
        }
        const OutlineShape ring_alone = build_shape_index(ctx, ring, {});
        for (const SiblingRecord& rec : sibling_records(ctx, holes, hole_shapes, hole_boxes, reach)) {
            std::optional<OutlinePoint> partner;
            if (box_distance(ring_bounds, rec.sample) < reach + 1e-6) {
                const auto q = nearest_boundary_point_within(ctx, ring_alone, rec.sample.x, rec.sample.y, reach);
                if (q && q->distance > 1e-4 && q->distance < reach) {
                    // The closer of the two partners wins, and a tie goes to the outer edge. With
                    // another hole at 1.2 and the edge at 0.9, the midpoint lies 0.45 from the
                    // sample.
                    partner = rec.found && rec.distance < q->distance ? rec.partner : q->point;
                }
            }
            if (!partner && rec.found) partner = rec.partner;
            if (!partner) continue;
            const OutlinePoint M = midpoint(rec.sample, *partner);
            if (point_in_shape(contour, M.x, M.y).in_region()) medial.push_back(M);
        }
    }
    if (medial.size() < 12) return std::nullopt;
    const StoneKdTree medial_tree = build_stone_kd_tree(medial);

    // The base route with the medial bar pass.
    const std::optional<RouteRecord> base_route = build_route_layout(ctx, {.route_ring = ring,
                                                                           .shape_ring = boundary,
                                                                           .holes = holes,
                                                                           .frame = frame,
                                                                           .placed = placed,
                                                                           .medial_bar = true,
                                                                           .label = "p2_v26_branched_medial"});
    if (!base_route || base_route->points.size() < 3) return std::nullopt;
    ExactStoneGrid grid = new_exact_grid(frame.width, frame.height, frame.hole_diameter, p);
    for (const OutlinePoint& q : placed) insert_stone_fixed4(grid, q.x, q.y);
    const std::size_t base = placed.size();
    for (const OutlinePoint& q : base_route->points) insert_stone_fixed4(grid, q.x, q.y);
    // Reads the current position from the grid, so a stone moved earlier in a loop is seen at its
    // new place by the stones after it.
    const auto stone_at = [&](std::size_t k) { return grid.point(base + k); };

    // Stones near sharp tips stay where the layout put them.
    std::vector<OutlinePoint> tips;
    // Tips are the convex corners that turn by at least 100 degrees, a stricter choice than the 90
    // passed to the search.
    for (const RingCorner& c : find_ring_corners(ring, cumulative, L, 2.0, 90)) {
        if (c.convex && c.turn_deg >= 100) tips.push_back({c.x, c.y});
    }
    std::vector<std::uint8_t> pinned(base_route->points.size(), 0);
    std::uint64_t pinned_tips = 0;
    for (std::size_t k = 0; k < pinned.size(); ++k) {
        const OutlinePoint s = stone_at(k);
        pinned[k] = std::any_of(tips.begin(), tips.end(), [&](const OutlinePoint& t) { return point_distance(s, t) <= 1.2; });
        // Counts held stones rather than tips, so two stones near one tip add two.
        pinned_tips += pinned[k];
    }

    // The other stones onto their nearest medial point.
    for (std::size_t k = 0; k < pinned.size(); ++k) {
        if (pinned[k]) continue;
        const NearestStone q = nearest_in(medial_tree, stone_at(k));
        // Only a medial point within 0.65 pitch attracts a stone: at pitch 2 that is 1.3. Stones
        // farther off keep their base position.
        if (!(q.distance <= 0.65 * p)) continue;
        const OutlinePoint r = round_pair_fixed4(q.x, q.y);
        if (!point_in_shape(contour, r.x, r.y).in_region()) continue;
        // The result can be ignored: a stone the grid doesn't move simply stays in the route where
        // it was.
        move_stone_fixed4(grid, base + k, r.x, r.y, &ctx.grid_profile);
    }

    // Seeds along medial arms no stone covers.
    std::vector<SeedCandidate> candidates;
    {
        std::vector<OutlinePoint> own;
        // The distances cover this contour's own stones only. Stones placed earlier still count
        // through the grid test in next_seed_candidate.
        for (std::size_t k = 0; k < pinned.size(); ++k) own.push_back(stone_at(k));
        const StoneKdTree own_tree = build_stone_kd_tree(own);
        std::size_t cursor = 0;
        while (const auto cand = next_seed_candidate(medial, cursor, contour, grid, own_tree)) candidates.push_back(*cand);
    }
    const std::size_t round_limit = holes.empty() ? 48 : 96;
    const double seed_gap = 1.12 * p;
    std::uint64_t seeded = 0;
    // Each round seeds the placeable candidate farthest from the route's stones, then lowers the
    // other distances. At pitch 2 the gap is 2.24: if a candidate at distance 5 is seeded, another
    // 1.5 away from it falls to 1.5 and is dropped. Distances only shrink, so a dropped candidate
    // could not qualify again.
    for (std::size_t round = 0; round < round_limit && !candidates.empty(); ++round) {
        std::optional<std::size_t> pick;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const SeedCandidate& c = candidates[i];
            if (!(c.d > seed_gap)) continue;
            if (pick && !(c.d > candidates[*pick].d)) continue;
            // The grid has gained stones since the candidates were collected, so the earlier
            // placement test no longer holds.
            if (!can_place_fixed4(grid, c.x, c.y)) continue;
            pick = i;
        }
        if (!pick) break;
        const OutlinePoint added{candidates[*pick].x, candidates[*pick].y};
        insert_stone_fixed4(grid, added.x, added.y);
        // Keeps the flags parallel to the route's stones. A seed is not pinned and may still be
        // relaxed.
        pinned.push_back(0);
        ++seeded;
        std::vector<SeedCandidate> kept;
        for (SeedCandidate c : candidates) {
            c.d = std::min(c.d, point_distance({c.x, c.y}, added));
            if (c.d > seed_gap) kept.push_back(c);
        }
        candidates = std::move(kept);
    }

    // Relaxation along the links, which stay fixed meanwhile.
    const std::size_t n = pinned.size();
    const auto positions = [&] {
        std::vector<OutlinePoint> out;
        for (std::size_t k = 0; k < n; ++k) out.push_back(stone_at(k));
        return out;
    };
    {
        const LinkGraph g = build_route_links(ctx, positions(), boundary, holes, p);
        std::vector<std::vector<std::size_t>> neighbours(n);
        for (const RouteLink& l : g.links) {
            neighbours[l.first].push_back(l.second);
            neighbours[l.second].push_back(l.first);
        }
        for (int pass = 0; pass < 25; ++pass) {
            bool moved = false;
            for (std::size_t i = 0; i < n; ++i) {
                // Only a stone with exactly two links slides. Ends and forks hold still and anchor
                // the arms between them.
                if (pinned[i] || neighbours[i].size() != 2) continue;
                const OutlinePoint A = stone_at(neighbours[i][0]);
                const OutlinePoint B = stone_at(neighbours[i][1]);
                const OutlinePoint P = stone_at(i);
                // Halfway from the stone to the midpoint of its neighbours: A (0, 0), B (4, 0) and
                // P (2, 1) give (2, 0.5). A medial point within 1.2 then draws the target 35
                // percent of the way to itself, which counters the smoothing's tendency to cut
                // bends.
                OutlinePoint T{0.5 * P.x + 0.25 * (A.x + B.x), 0.5 * P.y + 0.25 * (A.y + B.y)};
                const NearestStone q = nearest_in(medial_tree, T);
                if (q.distance <= 1.2) T = {0.65 * T.x + 0.35 * q.x, 0.65 * T.y + 0.35 * q.y};
                T = round_pair_fixed4(T.x, T.y);
                // Steps under 0.01 count as settled, so a pass can end without movement and stop
                // the loop early.
                if (!(point_distance(T, P) >= 0.01)) continue;
                if (!point_in_shape(contour, T.x, T.y).in_region()) continue;
                // The links aren't rebuilt between passes, so both links of the stone must still
                // run inside the contour from its new place.
                if (!segment_inside_shape(contour, A.x, A.y, T.x, T.y, p) ||
                    !segment_inside_shape(contour, T.x, T.y, B.x, B.y, p)) {
                    continue;
                }
                if (move_stone_fixed4(grid, base + i, T.x, T.y, &ctx.grid_profile)) moved = true;
            }
            if (!moved) break;
        }
    }

    const std::vector<OutlinePoint> final_points = positions();
    // The links are built afresh, because those used for relaxation describe the positions before
    // it. The route is returned only if this new graph is connected and verified and its edges are
    // valid.
    const LinkGraph g = build_route_links(ctx, final_points, boundary, holes, p);
    if (!g.connected || !g.links_verified || !edges_are_valid(n, g.links, g.topology_type)) return std::nullopt;
    RouteRecord r;
    r.points = final_points;
    r.edges = g.links;
    r.topologyType = g.topology_type;
    r.source = "p2_v26_branched_medial";
    // Seeded stones are included, so this equals the number of points.
    r.perimeterCount = n;
    r.meta = nlohmann::json::object();
    r.meta["selectedRoute"] = "branched_medial_graph";
    r.meta["pinnedTips"] = pinned_tips;
    r.meta["armSeededStones"] = seeded;
    r.meta["invalidEdgesRejected"] = static_cast<std::uint64_t>(g.rejected_links);
    r.meta["twinForks"] = std::uint64_t{0};
    r.meta["medialActivated"] = true;
    return r;
}

}  // namespace corv
