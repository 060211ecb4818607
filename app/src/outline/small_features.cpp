/*
 * Chooses one, two or three stone centres for a region and returns them with their links as JSON.
 * Both solvers run the same course: sample points over the ring's box, gather a coverage set A and
 * a set B from which the stones are chosen, fall back to vertices and edge midpoints when B is
 * empty, then try three stones, two and finally one. Thresholds in pitches decide which patterns
 * are tried. The order of B is part of the answer, because ties are settled by position. The v26
 * solver also handles holes and updates profile counters in the run context; the v262 solver sees
 * the outer ring alone.
 */
#include "outline/small_features.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/json.hpp"

#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_edges.hpp"
#include "outline/ring_helpers.hpp"
#include "outline/route_link_graph.hpp"
#include "outline/segment_containment.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

using Candidates = std::vector<SmallFeatureCandidate>;

double candidate_distance(const SmallFeatureCandidate& a, const SmallFeatureCandidate& b) {
    return safe_hypot(a.x - b.x, a.y - b.y);
}

struct Extents {
    RingBox box;
    double w = 0;
    double h = 0;
};

// Width and height are floored at 1e-4, so a ring flattened to a line still gives positive sizes
// to divide by and scale with. For such a ring w or h is larger than the box itself.
Extents extents(RingView ring) {
    Extents e;
    e.box = ring_box(ring);
    e.w = std::max(e.box.max_x - e.box.min_x, 1e-4);
    e.h = std::max(e.box.max_y - e.box.min_y, 1e-4);
    return e;
}

// The squared pitch in the integer units of the clear test, kept in 128 bits so that the test
// compares squares and needs no root.
i128 pair_min_sq(double pitch) {
    const i128 n = exact_pitch_fixed(pitch);
    return n * n;
}

// Positions in b, greatest clearance first. The sort is stable, so equals stay in the order they
// were added; that order decides which of them survive the cut to 40 or 36.
std::vector<std::size_t> by_clearance(const Candidates& b) {
    std::vector<std::size_t> order(b.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return b[x].clearance > b[y].clearance; });
    return order;
}

// The three-stone choice over the first 40 by clearance: s1 the deepest, then the farthest clear ones.
std::optional<std::array<SmallFeatureCandidate, 3>> choose_three(const Candidates& b, i128 min_sq) {
    const std::vector<std::size_t> order = by_clearance(b);
    const std::size_t m = std::min<std::size_t>(order.size(), 40);
    if (m == 0) return std::nullopt;
    // The first of equals, whereas deepest_last takes the last, so the three-stone and one-stone
    // patterns may start from different points.
    const SmallFeatureCandidate s1 = b[order[0]];
    const auto clear = [&](const SmallFeatureCandidate& x, const SmallFeatureCandidate& y) {
        return pair_clear_fixed4(x.x, x.y, y.x, y.y, min_sq);
    };
    std::optional<SmallFeatureCandidate> s2;
    double best = -1;
    for (std::size_t k = 0; k < m; ++k) {
        const SmallFeatureCandidate& c = b[order[k]];
        if (!clear(c, s1)) continue;
        // Four units of clearance weigh as much as one of distance: clearance 2 at distance 10
        // scores 10.5 and loses to clearance 6 at distance 9.2, which scores 10.7. The strict
        // comparison below keeps the earlier of equal scores.
        const double score = 0.25 * c.clearance + candidate_distance(c, s1);
        if (score > best) {
            best = score;
            s2 = c;
        }
    }
    if (!s2) return std::nullopt;
    std::optional<SmallFeatureCandidate> s3;
    best = -1;
    for (std::size_t k = 0; k < m; ++k) {
        const SmallFeatureCandidate& c = b[order[k]];
        if (!clear(c, s1) || !clear(c, *s2)) continue;
        // The smaller of the two distances counts, so a third stone far from one but close to the
        // other scores low. s2 is already fixed here: when no candidate is clear of both, the
        // choice fails without trying another s2.
        const double score = 0.25 * c.clearance + std::min(candidate_distance(c, s1), candidate_distance(c, *s2));
        if (score > best) {
            best = score;
            s3 = c;
        }
    }
    if (!s3) return std::nullopt;
    return std::array<SmallFeatureCandidate, 3>{s1, *s2, *s3};
}

// The cheapest clear pair of the first 36 by clearance; `segment_ok` may refuse a pair's link.
// `distance_count` counts the distances a pair cost evaluates: once per candidate and coverage
// point when `rows_kept` (the rows are kept for every pair), else twice per costed pair. The rows
// are always kept here; the count follows the profile's rule and the cost is the same either way.
template <typename SegmentOk>
std::optional<std::pair<SmallFeatureCandidate, SmallFeatureCandidate>> choose_pair(const Candidates& b,
                                                                                  const Candidates& coverage,
                                                                                  i128 min_sq, SegmentOk segment_ok,
                                                                                  std::uint64_t* distance_count,
                                                                                  bool rows_kept) {
    const std::vector<std::size_t> order = by_clearance(b);
    const std::size_t f = std::min<std::size_t>(order.size(), 36);
    std::optional<std::pair<SmallFeatureCandidate, SmallFeatureCandidate>> best;
    double best_cost = INFINITY;
    // Each candidate's distances to the coverage set, once.
    std::vector<std::vector<double>> rows(f);
    // rows[k][q] is the distance from the k-th candidate in clearance order to coverage point q.
    // Up to 630 pairs (36 * 35 / 2) then share these rows instead of measuring again.
    for (std::size_t k = 0; k < f; ++k) {
        for (const SmallFeatureCandidate& q : coverage) rows[k].push_back(candidate_distance(q, b[order[k]]));
    }
    if (distance_count != nullptr && rows_kept) *distance_count += f * coverage.size();
    for (std::size_t m = 0; m < f; ++m) {
        for (std::size_t n = m + 1; n < f; ++n) {
            const SmallFeatureCandidate& cm = b[order[m]];
            const SmallFeatureCandidate& cn = b[order[n]];
            if (!pair_clear_fixed4(cm.x, cm.y, cn.x, cn.y, min_sq)) continue;
            // Asked only of pairs that are already clear of each other, so a refused link merely
            // drops this pair and the search goes on.
            if (!segment_ok(cm, cn)) continue;
            double sum = 0;
            for (std::size_t q = 0; q < coverage.size(); ++q) sum += std::min(rows[m][q], rows[n][q]);
            if (distance_count != nullptr && !rows_kept) *distance_count += 2 * coverage.size();
            // The mean distance from a coverage point to the nearer stone, less 0.15 of both
            // clearances: a mean of 3 with clearances 2 and 4 costs 3 - 0.9 = 2.1. The coverage
            // set must not be empty, since 1/0 times a zero sum is NaN, which beats no cost, and
            // no pair would be found.
            const double cost = -0.15 * (cm.clearance + cn.clearance) + (1.0 / static_cast<double>(coverage.size())) * sum;
            if (cost < best_cost) {
                best_cost = cost;
                best = std::make_pair(cm, cn);
            }
        }
    }
    return best;
}

// The candidate of greatest clearance, the last of equals.
SmallFeatureCandidate deepest_last(const Candidates& b) {
    std::size_t at = 0;
    for (std::size_t k = 1; k < b.size(); ++k) {
        if (b[k].clearance >= b[at].clearance) at = k;
    }
    return b[at];
}

// The greatest distance between two candidates, 0 for fewer than two. It looks at every pair, so
// its time grows with the square of the count.
double full_span(const Candidates& b) {
    double span = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        for (std::size_t j = i + 1; j < b.size(); ++j) {
            const double d = candidate_distance(b[i], b[j]);
            if (d > span) span = d;
        }
    }
    return span;
}

std::vector<OutlinePoint> centres(std::initializer_list<SmallFeatureCandidate> cs) {
    std::vector<OutlinePoint> out;
    for (const SmallFeatureCandidate& c : cs) out.push_back({c.x, c.y});
    return out;
}

bool in_box_widened(const RingBox& b, double x, double y, double m) {
    return b.min_x - m <= x && x <= b.max_x + m && b.min_y - m <= y && y <= b.max_y + m;
}

}  // namespace

// Tests the points at a quarter, half and three quarters of the segment, not its ends. Each must
// lie in the ring or within 0.55 pitch of its line, which is 2.2 for a pitch of 4. A ring of fewer
// than 3 points has no interior, so the distance alone decides.
bool segment_inside_ring_sampled(OutlinePoint a, OutlinePoint b, RingView ring, double pitch) {
    const double allowance = 0.55 * pitch;
    for (const double t : {0.25, 0.5, 0.75}) {
        const double x = a.x + (b.x - a.x) * t;
        const double y = a.y + (b.y - a.y) * t;
        const bool inside = ring.size() >= 3 && ring_contains(ring, x, y);
        // Written as a negated <= so that a NaN distance refuses the segment; a plain > would let
        // it pass.
        if (!inside && !(distance_to_polyline(x, y, ring) <= allowance)) return false;
    }
    return true;
}

LinkGraph build_route_links_v262(std::span<const OutlinePoint> points, RingView outer, double pitch) {
    return link_route_points(points, pitch, [&](std::size_t i, std::size_t j) {
        return segment_inside_ring_sampled(points[i], points[j], outer, pitch);
    });
}

// Shares the v26 writer, so a change to that format changes this result too.
nlohmann::json write_route_result_v262(const RouteRecord& record, double arc_length) {
    return write_route_result_v26(record, arc_length);
}

// Returns JSON null when the outer ring has fewer than 3 points or no candidate is found even on
// the ring itself; otherwise some pattern is written, the single stone at the least.
nlohmann::json solve_small_feature_v26(OutlineRunContext& ctx, RingView outer, RingsView holes,
                                       const SmallFeatureFrame& frame, std::span<const OutlinePoint> placed) {
    if (outer.size() < 3) return nullptr;
    const double P = frame.pitch;
    const Extents ext = extents(outer);
    RingBox window = ext.box;
    const auto grow = [](RingBox& b, double m) {
        b.min_x -= m;
        b.min_y -= m;
        b.max_x += m;
        b.max_y += m;
    };
    grow(window, 0.001);
    // A point inside the outer ring is at most the box diagonal g from that ring, so a hole more
    // than g beyond the box cannot lower its clearance. For a 3 by 4 box the window reaches a
    // little over 5 past each side, or 0.32 P if that is more.
    const double g = safe_hypot(window.max_x - window.min_x, window.max_y - window.min_y);
    grow(window, std::max(0.32 * P, g) + 0.001);

    // With a bad pitch or an extreme or non-finite outer coordinate the window means nothing, so
    // the filter below is switched off and every hole is kept.
    bool outer_sane = std::isfinite(P) && P > 0 && P <= 1'000'000;
    for (const OutlinePoint& q : outer) {
        outer_sane = outer_sane && std::isfinite(q.x) && std::isfinite(q.y) && std::fabs(q.x) <= 1'000'000 &&
                     std::fabs(q.y) <= 1'000'000;
    }
    std::vector<const Ring*> kept;
    for (const Ring& h : holes) {
        // Holes of fewer than 3 points are kept for the link tests, but the loop that fills nearby
        // leaves them out.
        if (!outer_sane || h.size() < 3) {
            kept.push_back(&h);
            continue;
        }
        bool odd = false;
        for (const OutlinePoint& q : h) {
            odd = odd || !std::isfinite(q.x) || !std::isfinite(q.y) || std::fabs(q.x) > 1'000'000 ||
                  std::fabs(q.y) > 1'000'000;
        }
        if (odd || ring_box(h).overlaps(window)) kept.push_back(&h);
    }
    std::vector<BoundedRing> nearby;
    std::vector<Ring> kept_rings;
    // Filled completely before the next loop reads it and left alone afterwards: a later push
    // could move the rings under any view taken of them.
    for (const Ring* h : kept) kept_rings.push_back(*h);
    for (const Ring& h : kept_rings) {
        if (h.size() < 3) continue;
        bool finite = true;
        for (const OutlinePoint& q : h) finite = finite && std::isfinite(q.x) && std::isfinite(q.y);
        // A hole with a non-finite coordinate is examined everywhere (no box).
        nearby.push_back({h, finite ? std::optional<RingBox>(ring_box(h)) : std::nullopt});
    }
    const double Lx = std::max(ext.w, ext.h);
    const double S = std::min(ext.w, ext.h);

    // Stones already placed are held to 1.0005 P through the grid, while the stones of one pattern
    // are held to P among themselves through min_sq.
    const ExactStoneGrid grid = shared_prefix_grid(ctx, frame.width, frame.height, frame.hole_diameter, 1.0005 * P, placed);
    const i128 min_sq = pair_min_sq(P);
    CandidateSeenSet seen;
    Candidates A;
    Candidates B;
    const SmallFeatureContext sc{outer, nearby, outer, nearby, grid};
    const auto offer = [&](double x, double y) { small_feature_candidate_ok(sc, x, y, seen, A, B); };

    // Only the comparison with 2.2 uses this: a 10 by 4 box has aspect 2.5 and gets 37 by 37
    // samples, a square one 29 by 29.
    const double aspect = std::clamp(Lx / std::max(S, 1e-4), 1.0, 6.0);
    const int N = aspect > 2.2 ? 37 : 29;
    for (int j = 0; j < N; ++j) {
        // Samples sit at cell centres, so none falls on the border of the box, where the ring
        // touches it.
        for (int i = 0; i < N; ++i) offer(ext.box.min_x + (i + 0.5) * ext.w / N, ext.box.min_y + (j + 0.5) * ext.h / N);
    }
    const double area = polygon_signed_area(outer);
    std::array<double, 4> steps{};
    const std::array<double, 4> fs = {0.04, 0.12, 0.25, 0.42};
    // For S = 10 and Lx = 20 the steps are 0.4, 1.2, 2.5 and 4.2. The cap is applied last and wins
    // over the 0.05 floor: at Lx = 0.1 it is 0.045. std::clamp would not do, as it requires the
    // low bound not to exceed the high one.
    for (std::size_t k = 0; k < 4; ++k) steps[k] = std::min(std::max(fs[k] * S, 0.05), 0.45 * Lx);
    // The sign of the area gives the ring's winding, which tells on which side of an edge the
    // interior lies. Stepping off edge midpoints reaches narrow parts that the lattice may miss.
    each_ring_edge_normal(outer, area > 0, 1e-6, [&offer, &steps](OutlinePoint a, OutlinePoint b, OutlinePoint u) {
        const OutlinePoint M{(a.x + b.x) / 2, (a.y + b.y) / 2};
        for (const double k : steps) offer(M.x + k * u.x, M.y + k * u.y);
    });
    const std::size_t n = outer.size();
    if (!B.empty()) {
        // Taken by value, because the offers below are handed B and may make it reallocate.
        const SmallFeatureCandidate best = deepest_last(B);
        // Spacing of a 5 by 5 patch around the deepest candidate: clearance 5 with S = 10 gives o
        // = 3, so offsets of 1.5 and 3 each way. Again the cap, 0.35 S, wins over the floor.
        const double o = std::min(std::max(0.6 * best.clearance, 0.05), 0.35 * S);
        for (const double fx : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
            for (const double fy : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
                if (fx == 0 && fy == 0) continue;
                offer(best.x + fx * o, best.y + fy * o);
            }
        }
    }
    // Last resort: vertices and edge midpoints, rounded first so that the tests see the
    // coordinates that are stored. Being inside the outer ring is not required here, only being
    // off the holes and free in the grid.
    if (B.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            const OutlinePoint a = outer[i];
            const OutlinePoint b = outer[(i + 1) % n];
            for (const OutlinePoint q : {round_pair_fixed4(a.x, a.y), round_pair_fixed4((a.x + b.x) / 2, (a.y + b.y) / 2)}) {
                bool in_hole = false;
                for (const BoundedRing& h : nearby) {
                    // The margin is slightly wider than the 1e-8 edge tolerance below, so the box
                    // shortcut does not skip a hole that the distance test would count as touched.
                    if (h.box && !in_box_widened(*h.box, q.x, q.y, 1.01e-8)) continue;
                    if ((h.ring.size() >= 3 && ring_contains(h.ring, q.x, q.y)) ||
                        distance_to_polyline(q.x, q.y, h.ring) <= 1e-8) {
                        in_hole = true;
                        break;
                    }
                }
                if (in_hole || !can_place_fixed4(grid, q.x, q.y)) continue;
                // Clearance stays 0 for a point that is not strictly usable as interior; such a
                // point can still be chosen but ranks last.
                double c = 0;
                if (ring_contains(outer, q.x, q.y) && !point_in_any_ring_or_edge(nearby, q.x, q.y)) {
                    c = distance_to_polyline(q.x, q.y, outer);
                    for (const BoundedRing& h : nearby) {
                        if (h.box) {
                            // The largest gap along one axis never exceeds the true distance to
                            // the hole. With a box of x 10..14, y 0..4 and q = (7, 5) the gap is 3
                            // and the distance at least 3.16, so for c = 2 the hole cannot lower c
                            // and is skipped.
                            const double gap = std::max({h.box->min_x - q.x, q.x - h.box->max_x, h.box->min_y - q.y,
                                                         q.y - h.box->max_y, 0.0});
                            if (gap > c + 1e-8) continue;
                        }
                        c = std::min(c, distance_to_polyline(q.x, q.y, h.ring));
                    }
                }
                B.push_back({q.x, q.y, c});
            }
        }
        if (B.empty()) return nullptr;
    }
    // Never empty, as choose_pair needs: B has at least one entry by now. This is a reference, so
    // neither list may change from here on.
    const Candidates& coverage = A.empty() ? B : A;
    const bool gate = ctx.route && ctx.route->small_feature_state_on;
    const bool profiling = ctx.route && ctx.route->count_profile;
    // The span, as far as the pattern needs it when the gate is on (the answer is the same).
    double span = 0;
    std::uint64_t span_pairs = 0;
    if (gate && Lx < 1.4 * P) {
        if (profiling) ctx.route->small_span_skipped += 1;
    } else {
        // The span is only compared with thresholds, so the search may stop once the largest one
        // that matters is reached. For P = 10, Lx = 25 stops at 20.8 and Lx = 16 at 10.2; below 14
        // neither larger pattern is possible and the span stays 0. Without the gate the full span
        // is measured.
        const double bound = gate ? (Lx >= 2.15 * P ? 2.08 * P : 1.02 * P) : INFINITY;
        for (std::size_t i = 0; i < B.size() && span < bound; ++i) {
            for (std::size_t j = i + 1; j < B.size() && span < bound; ++j) {
                ++span_pairs;
                const double d = candidate_distance(B[i], B[j]);
                if (d > span) span = d;
            }
        }
        if (profiling) ctx.route->small_span_pairs += span_pairs;
    }
    const double arc = cumulative_ring_lengths(outer).back();
    if (Lx >= 2.15 * P && span >= 2.08 * P) {
        if (const auto three = choose_three(B, min_sq)) {
            const std::vector<OutlinePoint> pts = centres({(*three)[0], (*three)[1], (*three)[2]});
            const LinkGraph lg = build_route_links(ctx, pts, outer, kept_rings, P);
            // Asks about the caller's holes, not the kept ones, so a region whose holes were all
            // filtered out must still have connected, verified links. A refusal falls through to
            // the pair.
            if (holes.empty() || (lg.connected && lg.links_verified)) {
                return write_small_feature_result_v26(outer, nearby, arc, pts, lg.links, lg.topology_type,
                                                      "small_feature_3_interior");
            }
        }
    }
    if (Lx >= 1.4 * P && span >= 1.02 * P) {
        const bool has_holes = !holes.empty();
        std::uint64_t hypot_count = 0;
        const auto pair = choose_pair(
            B, coverage, min_sq,
            [&](const SmallFeatureCandidate& a, const SmallFeatureCandidate& b) {
                return !has_holes || segment_inside_rings(a.x, a.y, b.x, b.y, outer, kept_rings, P);
            },
            &hypot_count, gate && std::min<std::size_t>(B.size(), 36) * coverage.size() < 262'145);
        if (profiling) ctx.route->small_medoid_hypot += hypot_count;
        if (pair) {
            const std::vector<OutlinePoint> pts = centres({pair->first, pair->second});
            const std::vector<RouteLink> link = {{0, 1}};
            return write_small_feature_result_v26(outer, nearby, arc, pts, link, "small_feature_pair",
                                                  "small_feature_2_interior");
        }
    }
    const SmallFeatureCandidate one = deepest_last(B);
    const std::vector<OutlinePoint> pts = centres({one});
    return write_small_feature_result_v26(outer, nearby, arc, pts, {}, "small_feature_dot", "small_feature_1_pole");
}

// Returns null under the same two conditions as the v26 solver, but has no hole tests, refinement
// patch or edge steps: a fixed 17 by 17 lattice supplies the candidates.
nlohmann::json solve_small_feature_v262(OutlineRunContext& /*ctx*/, RingView outer, const SmallFeatureFrame& frame,
                                        std::span<const OutlinePoint> placed) {
    if (outer.size() < 3) return nullptr;
    const double P = frame.pitch;
    const Extents ext = extents(outer);
    ExactStoneGrid grid = new_exact_grid(frame.width, frame.height, frame.hole_diameter, 1.0005 * P);
    for (const OutlinePoint& q : placed) insert_stone_fixed4(grid, q.x, q.y);
    const i128 min_sq = pair_min_sq(P);
    Candidates A;
    Candidates B;
    for (int j = 0; j < 17; ++j) {
        for (int i = 0; i < 17; ++i) {
            const OutlinePoint q =
                round_pair_fixed4(ext.box.min_x + (i + 0.5) * ext.w / 17, ext.box.min_y + (j + 0.5) * ext.h / 17);
            if (!ring_contains(outer, q.x, q.y)) continue;
            const SmallFeatureCandidate c{q.x, q.y, distance_to_polyline(q.x, q.y, outer)};
            // A takes each sample inside the ring, B only those where a stone also fits, so
            // coverage still counts areas that placed stones have blocked.
            A.push_back(c);
            if (can_place_fixed4(grid, q.x, q.y)) B.push_back(c);
        }
    }
    const std::size_t n = outer.size();
    if (B.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            const OutlinePoint a = outer[i];
            const OutlinePoint b = outer[(i + 1) % n];
            for (const OutlinePoint q : {round_pair_fixed4(a.x, a.y), round_pair_fixed4((a.x + b.x) / 2, (a.y + b.y) / 2)}) {
                if (!can_place_fixed4(grid, q.x, q.y)) continue;
                // A rounded boundary point may land just outside the ring; it is kept with
                // clearance 0 rather than dropped.
                B.push_back({q.x, q.y, ring_contains(outer, q.x, q.y) ? distance_to_polyline(q.x, q.y, outer) : 0.0});
            }
        }
        if (B.empty()) return nullptr;
    }
    const Candidates& coverage = A.empty() ? B : A;
    const double span = full_span(B);
    const double Lx = std::max(ext.w, ext.h);
    const double arc = cumulative_ring_lengths(outer).back();
    if (span >= 2.08 * P && Lx >= 2.15 * P) {
        if (const auto three = choose_three(B, min_sq)) {
            const std::vector<OutlinePoint> pts = centres({(*three)[0], (*three)[1], (*three)[2]});
            const LinkGraph lg = build_route_links_v262(pts, outer, P);
            // Unlike in the v26 solver, three stones are accepted whatever the link graph says
            // about being connected.
            return write_small_feature_result_v262(outer, arc, pts, lg.links, lg.topology_type, "small_feature_3_interior");
        }
    }
    if (span >= 1.02 * P && Lx >= 1.4 * P) {
        const auto pair =
            choose_pair(B, coverage, min_sq, [](const SmallFeatureCandidate&, const SmallFeatureCandidate&) { return true; },
                        nullptr, false);
        if (pair) {
            const std::vector<OutlinePoint> pts = centres({pair->first, pair->second});
            const std::vector<RouteLink> link = {{0, 1}};
            return write_small_feature_result_v262(outer, arc, pts, link, "small_feature_pair", "small_feature_2_interior");
        }
    }
    const SmallFeatureCandidate one = deepest_last(B);
    const std::vector<OutlinePoint> pts = centres({one});
    return write_small_feature_result_v262(outer, arc, pts, {}, "small_feature_dot", "small_feature_1_pole");
}

}  // namespace corv
