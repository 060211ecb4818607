/*
 * Lays one open row of stones along the middle of a stroke. find_stroke_ends picks two arc
 * positions on the outline, and build_open_medial_chain pairs the longer side between them with
 * the opposite side to get a middle line, which it smooths. It then looks for the largest evenly
 * spaced count that fits beside the placed stones, shifts the inner stones to even out the gaps,
 * and returns a route only if the outline is well covered. The stones live in a trial grid behind
 * the placed ones, so the later steps read and move them by index from placed.size().
 */
#include "outline/open_medial_chain.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/ring_arc.hpp"
#include "outline/route_graph.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

// Rounds v and holds it within lo and hi. The negated test sends NaN to lo, and the limits are
// applied before the cast, so an out-of-range double is never converted.
std::size_t rounded_count_between(double v, std::size_t lo, std::size_t hi) {
    const double r = std::round(v);
    if (!(r >= static_cast<double>(lo))) return lo;
    if (r >= static_cast<double>(hi)) return hi;
    return static_cast<std::size_t>(r);
}

// The two arc positions of the stroke's ends, and how many caps gave them; none when the outline
// has more than two sharp caps or no two samples a pitch apart.
struct StrokeEnds {
    double a = 0;
    double b = 0;
    std::size_t caps = 0;
};

// Convex corners that turn by 112 degrees or more count as caps. They are taken sharpest first,
// and one closer than a pitch to an accepted cap is dropped, so a tip made of two close corners
// counts once. With fewer than two caps the farthest pair of samples gives both ends; a single cap
// is then reported in the count but does not fix an end.
std::optional<StrokeEnds> find_stroke_ends(RingView ring, std::span<const double> cumulative, double L,
                                           const RingWidthProfile& profile, double p) {
    std::vector<RingCorner> caps;
    for (const RingCorner& c : find_ring_corners(ring, cumulative, L, std::clamp(0.22 * L, 0.5, 2.0), 95)) {
        if (c.convex && c.turn_deg >= 112) caps.push_back(c);
    }
    std::stable_sort(caps.begin(), caps.end(),
                     [](const RingCorner& a, const RingCorner& b) { return a.turn_deg > b.turn_deg; });
    std::vector<RingCorner> accepted;
    for (const RingCorner& c : caps) {
        const bool apart = std::all_of(accepted.begin(), accepted.end(), [&](const RingCorner& k) {
            return point_distance({c.x, c.y}, {k.x, k.y}) >= p;
        });
        if (apart) accepted.push_back(c);
    }
    if (accepted.size() > 2) return std::nullopt;
    if (accepted.size() == 2) return StrokeEnds{accepted[0].arc, accepted[1].arc, 2};

    const std::size_t n = profile.sample_points.size();
    // Thinning the samples bounds the pair search: 500 samples give a step of 6 and 84 positions
    // to compare.
    const std::size_t step = std::max<std::size_t>(n / 72, 1);
    double best = -1;
    std::size_t bi = 0;
    std::size_t bj = 0;
    for (std::size_t i = 0; i < n; i += step) {
        for (std::size_t j = i + step; j < n; j += step) {
            const double d = point_distance(profile.sample_points[i], profile.sample_points[j]);
            if (d > best) {
                best = d;
                bi = i;
                bj = j;
            }
        }
    }
    if (!(best >= p)) return std::nullopt;
    return StrokeEnds{profile.sample_arcs[bi], profile.sample_arcs[bj], accepted.size()};
}

}  // namespace

// Returns nothing as soon as a stage fails. The placed stones act only as obstacles and are not
// part of the record.
std::optional<RouteRecord> build_open_medial_chain(OutlineRunContext& ctx, RingView ring,
                                                   std::span<const double> cumulative, double L,
                                                   const RingWidthProfile& profile, const RouteLayoutFrame& frame,
                                                   std::span<const OutlinePoint> placed) {
    const double p = frame.pitch;
    if (profile.sample_points.size() < 16) return std::nullopt;
    const auto ends = find_stroke_ends(ring, cumulative, L, profile, p);
    if (!ends) return std::nullopt;

    // The ends must split the outline into two comparable sides.
    const double d = wrap_arc(ends->b - ends->a, L);
    // The shorter side must be at least three quarters of the longer one. With L = 100, sides of
    // 45 and 55 differ by 0.18 of the longer and pass; 40 and 60 give 0.33 and are refused.
    const double other = L - d;
    if (std::fabs(d - other) / std::max(std::max(d, other), 1e-9) > 0.25) return std::nullopt;

    // The middle line: the longer side walked forward, each point paired across the stroke.
    const double span = std::max(d, other);
    const double start = d >= other ? ends->a : ends->b;
    // A span of 30 gives 35 steps, and one of 5 is raised to 16.
    const std::size_t n = rounded_count_between(span / 0.85, 16, 400);
    const RingSamples samples = profile.samples();
    std::vector<OutlinePoint> chain;
    chain.reserve(n + 1);
    for (std::size_t k = 0; k <= n; ++k) {
        const double s = wrap_arc(start + static_cast<double>(k) * span / static_cast<double>(n), L);
        const OutlinePoint P = point_at_ring_length(ring, cumulative, s);
        // The two ends stay on the outline, so the row reaches the tips of the stroke.
        if (k == 0 || k == n) {
            chain.push_back(P);
            continue;
        }
        // Without an opposite sample, or when the midpoint falls outside the ring, the outline
        // point itself is used; the smoothing may then draw it inwards.
        OutlinePoint use = P;
        if (const auto q = find_opposite_sample(s, P, L, 1.25 * p, ring, samples)) {
            const OutlinePoint M{(P.x + q->point.x) / 2, (P.y + q->point.y) / 2};
            if (ring_contains(ring, M.x, M.y)) use = M;
        }
        chain.push_back(use);
    }
    if (chain.size() >= 5) {
        for (int pass = 0; pass < 6; ++pass) {
            // Each pass reads a copy, so a point is averaged from its neighbours' old positions.
            // The end points are never moved, and a smoothed point outside the ring is not taken.
            const std::vector<OutlinePoint> prev = chain;
            for (std::size_t j = 1; j + 1 < prev.size(); ++j) {
                const OutlinePoint c{0.25 * prev[j - 1].x + 0.5 * prev[j].x + 0.25 * prev[j + 1].x,
                                     0.25 * prev[j - 1].y + 0.5 * prev[j].y + 0.25 * prev[j + 1].y};
                if (ring_contains(ring, c.x, c.y)) chain[j] = c;
            }
        }
    }
    std::vector<double> chain_cum{0.0};
    for (std::size_t j = 1; j < chain.size(); ++j) chain_cum.push_back(chain_cum.back() + point_distance(chain[j - 1], chain[j]));
    const double Lc = chain_cum.back();
    if (!(Lc >= p)) return std::nullopt;
    const auto chain_point = [&](double s) {
        const OutlinePoint q = locate_arc_length(Lc, chain_cum, chain, s);
        return round_pair_fixed4(q.x, q.y);
    };

    // The most stones that fit at even spacing along the line.
    TrialGrid trial = shared_trial_grid(placed, frame.width, frame.height, frame.hole_diameter, p);
    const double most = std::floor(Lc / p) + 1;
    std::size_t m = most >= 1e6 ? 1000000 : static_cast<std::size_t>(std::max(most, 2.0));
    ExactStoneGrid* grid = nullptr;
    // Counts down from the number that fits by length. For a line of 20.5 and a pitch of 2 it
    // starts at 11 stones, 2.05 apart along the line. A bend makes the straight distances shorter,
    // and placed stones can block a position, so fewer may be needed. The grid is reset for each
    // count to clear the stones of the failed try. m stays at 2 or more, so m - 1 is never 0.
    for (;; --m) {
        ExactStoneGrid& g = reset_trial_grid(ctx, trial);
        bool all = true;
        for (std::size_t k = 0; k < m && all; ++k) {
            const OutlinePoint c = chain_point(static_cast<double>(k) * Lc / static_cast<double>(m - 1));
            all = can_place_fixed4(g, c.x, c.y);
            if (all) insert_stone_fixed4(g, c.x, c.y);
        }
        if (all) {
            grid = &g;
            break;
        }
        if (m == 2) return std::nullopt;
    }
    const std::size_t base = placed.size();
    std::vector<double> pos(m);
    for (std::size_t k = 0; k < m; ++k) pos[k] = static_cast<double>(k) * Lc / static_cast<double>(m - 1);

    // Even out the gaps; the end stones stay.
    if (m > 2) {
        for (int round = 0; round < 30; ++round) {
            bool moved = false;
            for (std::size_t k = 1; k + 1 < m; ++k) {
                const OutlinePoint prev = grid->point(base + k - 1);
                const OutlinePoint here = grid->point(base + k);
                const OutlinePoint next = grid->point(base + k + 1);
                const double a = point_distance(here, prev);
                const double b = point_distance(next, here);
                // A stone moves towards its wider gap by 0.35 of the difference: gaps of 2.0 and
                // 2.4 shift it by 0.14 along the line. Shifts under 0.008 are ignored so that the
                // rounds can settle.
                const double delta = 0.35 * (b - a);
                if (!(std::fabs(delta) >= 0.008)) continue;
                const double target = std::clamp(pos[k] + delta, 0.0, Lc);
                const OutlinePoint c = chain_point(target);
                // pos changes only when the grid takes the move, which keeps the stored arc
                // positions in step with the stones.
                if (move_stone_fixed4(*grid, base + k, c.x, c.y, &ctx.grid_profile)) {
                    pos[k] = target;
                    moved = true;
                }
            }
            if (!moved) break;
        }
    }

    RouteRecord r;
    for (std::size_t k = 0; k < m; ++k) r.points.push_back(grid->point(base + k));
    // Coverage is sampled at the middles of 72 equal arcs of the outline. At least 67 must have a
    // stone within 0.95 pitch, since 66 of 72 is just under 0.92.
    std::size_t covered = 0;
    for (int j = 0; j < 72; ++j) {
        const OutlinePoint q = point_at_ring_length(ring, cumulative, (j + 0.5) * L / 72);
        const bool near = std::any_of(r.points.begin(), r.points.end(),
                                      [&](const OutlinePoint& s) { return point_distance(q, s) <= 0.95 * p; });
        if (near) ++covered;
    }
    if (static_cast<double>(covered) / 72 < 0.92) return std::nullopt;

    // There is no link from the last stone to the first, so m stones have m - 1 links.
    for (std::size_t k = 0; k + 1 < m; ++k) r.edges.push_back({k, k + 1});
    r.topologyType = "open_medial_chain";
    r.source = "p2_v26_open_medial_chain";
    r.perimeterCount = m;
    r.meta = nlohmann::json::object();
    r.meta["selectedRoute"] = "open_medial_chain";
    r.meta["endCapsDetected"] = static_cast<std::uint64_t>(ends->caps);
    r.meta["pinnedTips"] = std::uint64_t{2};
    r.meta["twinForks"] = std::uint64_t{0};
    r.meta["medialActivated"] = true;
    return r;
}

}  // namespace corv
