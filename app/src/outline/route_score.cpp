/*
 * Scores a candidate as a sum of penalties, working from boundary coverage through the candidate's
 * own links to the spanning tree, corner gaps and connectivity. With a usable pitch every later
 * term is zero or more, so a partial sum can only grow, and a bound it already breaks ends the
 * work early with no result. A new term must keep to that, or pruning would drop candidates that
 * still qualify. The shape index and the quadratic tree search come after the first prune, so
 * hopeless candidates never pay for them.
 */
#include "outline/route_score.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "outline/ring_arc.hpp"
#include "outline/segment_containment.hpp"
#include "outline/shape_index.hpp"
#include "outline/stone_kd_tree.hpp"

namespace corv {

namespace {

// The smallest distance from q to the points; NaN distances are ignored (+inf without any).
double nearest_distance(OutlinePoint q, std::span<const OutlinePoint> points) {
    double best = INFINITY;
    for (const OutlinePoint& p : points) {
        const double d = point_distance(q, p);
        if (d < best) best = d;
    }
    return best;
}

// True when the partial sum shows the candidate cannot meet the bound.
bool pruned(const ScoreBound& bound, double partial) {
    // A partial sum that is not finite or is negative proves nothing, so the scoring goes on.
    if (!std::isfinite(partial) || partial < 0) return false;
    if (const auto* c = std::get_if<Ceiling>(&bound)) return std::isfinite(c->limit) && partial > c->limit;
    // Equality prunes here but not for a ceiling: with best 20 and margin 1 a partial of 19 is
    // already out, while a ceiling of 19 lets it continue.
    if (const auto* u = std::get_if<Undercut>(&bound)) return std::isfinite(u->best) && partial + u->margin >= u->best;
    return false;
}

// Population mean and standard deviation over the mean; 0 for a mean of at most 1e-9.
double coefficient_of_variation(std::span<const double> values) {
    const double k = static_cast<double>(values.size());
    double sum = 0;
    for (const double v : values) sum += v;
    const double mean = sum / k;
    // Written as a negation so that NaN returns 0 as well, which covers an empty list, where the
    // mean is 0/0. Values 2 and 4 have mean 3 and deviation 1, giving 0.333.
    if (!(mean > 1e-9)) return 0;
    double sq = 0;
    for (const double v : values) sq += (v - mean) * (v - mean);
    return std::sqrt(sq / k) / mean;
}

}  // namespace

std::optional<RouteScore> score_route_candidate(OutlineRunContext& ctx, const RouteRecord& candidate, RingView boundary,
                                                RingsView holes, std::span<const double> cumulative, double LB,
                                                std::span<const RingCorner> corners, double pitch,
                                                const ScoreBound& bound_in) {
    count_route_profile(ctx, &RouteProfileCounters::score_requests);
    // Without a positive, finite pitch the terms divided by or compared with it are not dependable
    // penalties, so the bound is dropped and the full score is computed.
    const ScoreBound bound = std::isfinite(pitch) && pitch > 0 ? bound_in : ScoreBound{NoBound{}};
    const std::span<const OutlinePoint> pts = candidate.points;
    const std::size_t n = pts.size();
    // Too few points to link: a fixed, very bad score is returned even under a bound, so the
    // caller gets a value and not an empty result.
    if (n < 2) return RouteScore{1e9, 0, 99, 9, 99, 99, 99};

    // Coverage of the boundary.
    const double per = LB / std::max(0.35 * pitch, 0.7);
    const double rounded_up = std::ceil(per);
    // Keeps the sample count within 32 to 360, and the negated test sends NaN to 32. The limits
    // are checked before the cast because converting an out-of-range double is undefined. LB 100
    // at pitch 3 gives a spacing of 1.05 and 96 samples.
    const std::size_t m = !(rounded_up >= 32) ? 32 : rounded_up >= 360 ? 360 : static_cast<std::size_t>(rounded_up);
    std::size_t c78 = 0;
    std::size_t c60 = 0;
    for (std::size_t j = 0; j < m; ++j) {
        // Samples sit at the middle of equal stretches: LB 64 with 32 samples puts them at 1, 3,
        // up to 63, so the ring's start is not sampled twice.
        const double s = (static_cast<double>(j) + 0.5) * LB / static_cast<double>(m);
        const double d = nearest_distance(point_at_ring_length(boundary, cumulative, s), pts);
        if (d <= 0.78 * pitch) ++c78;
        if (d <= 0.6 * pitch) ++c60;
    }
    const double raw = 100.0 * static_cast<double>(c78) / static_cast<double>(m);
    const double strict = 100.0 * static_cast<double>(c60) / static_cast<double>(m);
    // Misses at the wider distance weigh most: raw 90 and strict 50 give 8.5 + 7 = 15.5.
    const double coverage = 0.85 * (100 - raw) + 0.14 * (100 - strict);
    if (pruned(bound, coverage)) {
        count_route_profile(ctx, &RouteProfileCounters::score_coverage_pruned);
        return std::nullopt;
    }

    // The candidate's own links.
    const OutlineShape shape = build_shape_index(ctx, boundary, holes);
    std::vector<double> lengths;
    std::vector<std::vector<double>> incident(n);
    std::uint64_t outside = 0;
    for (const RouteLink& e : candidate.edges) {
        if (e.first >= n || e.second >= n) continue;
        const OutlinePoint a = pts[e.first];
        const OutlinePoint b = pts[e.second];
        const double len = point_distance(a, b);
        lengths.push_back(len);
        incident[e.first].push_back(len);
        incident[e.second].push_back(len);
        if (!segment_inside_shape(shape, a.x, a.y, b.x, b.y, pitch)) ++outside;
    }
    const double edge_cv = lengths.size() >= 2 ? coefficient_of_variation(lengths) : 0.0;
    double step_jump = 0;
    for (const std::vector<double>& inc : incident) {
        // Ends, forks and unlinked stones have no single pair of steps to compare.
        if (inc.size() != 2) continue;
        const double lo = std::min(inc[0], inc[1]);
        if (!(lo > 1e-9)) continue;
        const double jump = std::fabs(inc[0] - inc[1]) / lo;
        if (jump > step_jump) step_jump = jump;
    }
    // Jumps up to 0.3 are free. Links of 2 and 3 at one stone give a jump of 0.5 and a penalty of
    // 0.7.
    const double jump_term = 3.5 * std::max(step_jump - 0.3, 0.0);
    const double outside_term = 25 * static_cast<double>(outside);
    // These terms and weights must match the ones in the final score, otherwise this is no longer
    // a lower bound of it.
    const double partial = coverage + 14 * (0.55 * edge_cv) + jump_term + outside_term;
    if (pruned(bound, partial)) {
        count_route_profile(ctx, &RouteProfileCounters::score_graph_pruned);
        return std::nullopt;
    }

    // Minimum spanning tree of the points, Prim's way from point 0.
    std::vector<double> dist(n, INFINITY);
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<double> tree;
    // Makes point 0 the first one taken; it brings no link, so it is left out of `tree` below. The
    // candidate's own links play no part, so the tree measures how the stones are spread.
    dist[0] = 0;
    for (;;) {
        std::size_t take = n;
        double take_d = INFINITY;
        for (std::size_t j = 0; j < n; ++j) {
            if (!visited[j] && dist[j] < take_d) {
                take = j;
                take_d = dist[j];
            }
        }
        // Points whose distance stayed infinite, as NaN coordinates cause, are never taken, and
        // the loop ends without them.
        if (take == n) break;
        visited[take] = 1;
        if (take != 0) tree.push_back(take_d);
        for (std::size_t j = 0; j < n; ++j) {
            if (visited[j]) continue;
            const double d = point_distance(pts[take], pts[j]);
            if (d < dist[j]) dist[j] = d;
        }
    }
    double longest = 0;
    for (const double t : tree) longest = std::max(longest, t);
    const double mst_ratio = tree.empty() ? 0.0 : longest / std::max(pitch, 1e-6);
    const double mst_cv = tree.empty() ? 0.0 : coefficient_of_variation(tree);

    // The median corner gap.
    double corner_gap = 0;
    if (!corners.empty()) {
        std::vector<double> gaps;
        gaps.reserve(corners.size());
        for (const RingCorner& c : corners) gaps.push_back(nearest_distance({c.x, c.y}, pts));
        std::sort(gaps.begin(), gaps.end());
        // For an even count this is the upper of the two middle gaps: four gaps give the third
        // smallest. The median keeps one badly served corner from deciding the term.
        corner_gap = gaps[gaps.size() / 2];
    }

    const bool connected = graph_is_connected(n, candidate.edges);
    const double mst_over = std::max(mst_ratio - 1.24, 0.0);
    // A tree ratio of 1.74 exceeds the free 1.24 by 0.5 and adds 24 * 0.25 = 6; a corner gap of 2
    // at pitch 3 adds 3. A graph in pieces costs a flat 80, however many pieces there are.
    const double score = outside_term + jump_term + 14 * (0.55 * edge_cv + 0.45 * mst_cv) + coverage +
                         24 * (mst_over * mst_over) + 4.5 * corner_gap / pitch + (connected ? 0.0 : 80.0);
    return RouteScore{score, raw, mst_ratio, edge_cv, step_jump, corner_gap, outside};
}

}  // namespace corv
