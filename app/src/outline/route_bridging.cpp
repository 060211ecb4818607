/*
 * Joins the separate groups of a route's stones until one group is left or no repair works. Each
 * round rebuilds the neighbour lists, splits the stones into groups, finds the shortest gap from
 * the largest group to another and tries up to three repairs on it, ending with new stones. The
 * repairs share one Work, which holds each stone both in the point list and in the grid, so a
 * repair must change both or neither. The links are built again from scratch at the end, and that
 * result decides whether the route is returned.
 */
#include "outline/route_bridging.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>

#include "common/direction_table.hpp"
#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/placement_helpers.hpp"
#include "outline/point_location.hpp"
#include "outline/segment_containment.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

// Fractions of the pitch in rising order, so the first radius with a valid candidate is also the
// smallest move.
constexpr std::array<double, 5> kSingleRadii = {0.1, 0.18, 0.26, 0.34, 0.4};
// Bows as fractions of the pitch: straight first, then both sides in turn with growing depth, so
// the flattest bridge that fits wins for a given number of stones.
constexpr std::array<double, 7> kBends = {0, 0.35, -0.35, 0.7, -0.7, 1.05, -1.05};
constexpr std::array<double, 3> kSearchRadii = {0, 0.16, 0.32};

// The state the repairs share. Route stone i is points[i], pinned[i] and grid stone offset + i, as
// the grid starts with the stones placed earlier. A new stone must therefore be appended to all
// three, in the same order.
struct Work {
    OutlineRunContext& ctx;
    const OutlineShape& shape;
    double p;
    double reach;   // R
    // Longest link a repair may make, 2.38 pitch: a little under reach, so the next round's
    // neighbour search finds the new link.
    double bridge;  // B
    std::vector<OutlinePoint> points;
    std::vector<std::uint8_t> pinned;
    ExactStoneGrid grid;
    std::size_t offset = 0;  // grid index of route stone 0
    std::vector<std::vector<std::size_t>> neighbours;

    bool inside(OutlinePoint q) const { return point_in_shape(shape, q.x, q.y).in_region(); }
    bool segment_ok(OutlinePoint a, OutlinePoint b) const {
        return segment_inside_shape(shape, a.x, a.y, b.x, b.y, p);
    }
    bool joinable(OutlinePoint a, OutlinePoint b) const { return point_distance(a, b) <= bridge && segment_ok(a, b); }
};

// Moves s next to its partner o: the nearest valid candidate of the first radius that has one.
bool single_move(Work& w, std::size_t s, std::size_t o) {
    // The 1e-9 lets the radius that equals the limit pass the test below. At pitch 2 an unpinned
    // stone tries 0.2, 0.36, 0.52, 0.68 and 0.8; a pinned one stops at 0.68.
    const double limit = (w.pinned[s] != 0 ? 0.34 + 1e-9 : 0.4 + 1e-9) * w.p;
    const OutlinePoint c0 = w.points[s];
    const OutlinePoint partner = w.points[o];
    const DirectionTable<16>& dirs = direction_table<16>();
    for (const double f : kSingleRadii) {
        const double r = f * w.p;
        if (r > limit) continue;
        std::optional<OutlinePoint> best;
        double best_d = INFINITY;
        for (std::size_t j = 0; j < 16; ++j) {
            const OutlinePoint c = round_pair_fixed4(c0.x + r * dirs.cos[j], c0.y + r * dirs.sin[j]);
            if (!(point_distance(c, partner) <= w.bridge) || !w.inside(c)) continue;
            if (!can_place_fixed4(w.grid, c.x, c.y, w.offset + s) || !w.segment_ok(c, partner)) continue;
            bool keeps = true;
            // The move may not cost the stone a link it already has, or closing one gap could open
            // another.
            for (const std::size_t nb : w.neighbours[s]) {
                if (!w.joinable(c, w.points[nb])) {
                    keeps = false;
                    break;
                }
            }
            if (!keeps) continue;
            const double d = point_distance(c, c0);
            // Candidates of one radius differ in distance by little more than rounding; the margin
            // makes near ties keep the earlier direction.
            if (!best || d < best_d - 1e-6) {
                best = c;
                best_d = d;
            }
        }
        if (!best) continue;
        // The grid moves first and points follows only on success, which keeps the two in step.
        if (!move_stone_fixed4(w.grid, w.offset + s, best->x, best->y, &w.ctx.grid_profile)) return false;
        w.points[s] = *best;
        return true;
    }
    return false;
}

// Moves one or both stones by the pair of candidates with the smallest total movement. Each list
// is made against the other stone's present position, so distance, clearance and link are tested
// again for the two new positions together.
bool pair_nudge(Work& w, std::size_t a, std::size_t b) {
    const std::vector<NudgeCandidate> ca = nudge_stone_candidates(w.points, w.pinned, w.p, w.shape, w.grid, w.offset,
                                                                  w.neighbours, w.bridge, a, w.points[b]);
    const std::vector<NudgeCandidate> cb = nudge_stone_candidates(w.points, w.pinned, w.p, w.shape, w.grid, w.offset,
                                                                  w.neighbours, w.bridge, b, w.points[a]);
    std::optional<std::pair<OutlinePoint, OutlinePoint>> best;
    double best_total = INFINITY;
    for (const NudgeCandidate& x : ca) {
        for (const NudgeCandidate& y : cb) {
            // Leaving both stones where they are would repair nothing.
            if (x.moved == 0 && y.moved == 0) continue;
            const double total = x.moved + y.moved;
            if (best && !(total < best_total - 1e-6)) continue;
            if (!(point_distance(x.centre, y.centre) <= w.bridge)) continue;
            if (!pair_clear_fixed4(x.centre.x, x.centre.y, y.centre.x, y.centre.y, w.grid.pitch_sq)) continue;
            if (!w.segment_ok(x.centre, y.centre)) continue;
            best = std::make_pair(x.centre, y.centre);
            best_total = total;
        }
    }
    if (!best) return false;
    const OutlinePoint old_a = w.points[a];
    if (!(best->first == old_a)) {
        if (!move_stone_fixed4(w.grid, w.offset + a, best->first.x, best->first.y, &w.ctx.grid_profile)) return false;
    }
    if (!(best->second == w.points[b])) {
        if (!move_stone_fixed4(w.grid, w.offset + b, best->second.x, best->second.y, &w.ctx.grid_profile)) {
            // The second move failed, so the first is taken back; points has not been touched yet
            // and still holds the old positions.
            move_stone_fixed4(w.grid, w.offset + a, old_a.x, old_a.y, &w.ctx.grid_profile);
            return false;
        }
    }
    w.points[a] = best->first;
    w.points[b] = best->second;
    return true;
}

// Lays a chain of one to three stones from a to b. The stones gather in laid and enter the grid
// only when the whole chain fits, so a failed attempt leaves nothing to undo.
bool lay_bridge(Work& w, std::size_t a, std::size_t b, double U) {
    const OutlinePoint A = w.points[a];
    const OutlinePoint Bp = w.points[b];
    const double unit = 2.25 * w.p;
    // Fewest stones that keep the steps of a straight chain within 2.25 pitch. For U = 5 pitch,
    // ceil(2.22) - 1 gives 2, and floor(4.9) capped at 3 gives 3, so chains of 2 and then 3 are
    // tried. U must be above 0, or the unsigned subtraction would wrap; the caller's minimum of
    // 1.65 pitch sees to that.
    const std::size_t first = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(U / unit)) - 1);
    const std::size_t last =
        std::max(first, std::min<std::size_t>(static_cast<std::size_t>(std::floor(U / (1.02 * w.p))), 3));
    const double Dx = Bp.x - A.x;
    const double Dy = Bp.y - A.y;
    const double len = std::max(U, 1e-9);
    const double nx = -Dy / len;
    const double ny = Dx / len;
    const DirectionTable<8>& dirs = direction_table<8>();
    for (std::size_t c = first; c <= last; ++c) {
        for (const double f : kBends) {
            std::vector<OutlinePoint> laid;
            OutlinePoint prev = A;
            bool ok = true;
            for (std::size_t u = 1; u <= c && ok; ++u) {
                const double t = static_cast<double>(u) / static_cast<double>(c + 1);
                // A parabola, 0 at both ends and f pitch in the middle: with two stones, t = 1/3
                // gives 8/9 of f pitch.
                const double bow = 4 * t * (1 - t) * f * w.p;
                const OutlinePoint aim{A.x + t * Dx + bow * nx, A.y + t * Dy + bow * ny};
                std::optional<OutlinePoint> found;
                for (const double r : kSearchRadii) {
                    const std::size_t count = r == 0 ? 1 : 8;
                    for (std::size_t k = 0; k < count && !found; ++k) {
                        const OutlinePoint q = r == 0 ? round_pair_fixed4(aim.x, aim.y)
                                                      : round_pair_fixed4(aim.x + r * w.p * dirs.cos[k],
                                                                          aim.y + r * w.p * dirs.sin[k]);
                        if (!w.inside(q) || !can_place_fixed4(w.grid, q.x, q.y)) continue;
                        bool clear = true;
                        // The grid does not hold this chain's stones yet, so the candidate is
                        // compared with them one by one.
                        for (const OutlinePoint& l : laid) {
                            clear = clear && pair_clear_fixed4(q.x, q.y, l.x, l.y, w.grid.pitch_sq);
                        }
                        if (!clear || !w.joinable(q, prev)) continue;
                        found = q;
                    }
                    if (found) break;
                }
                if (!found) {
                    ok = false;
                    break;
                }
                laid.push_back(*found);
                prev = *found;
            }
            // Each stone was tested against the one before it; this tests the last link, to b.
            if (!ok || !w.joinable(prev, Bp)) continue;
            for (const OutlinePoint& q : laid) {
                insert_stone_fixed4(w.grid, q.x, q.y);
                w.points.push_back(q);
                w.pinned.push_back(0);
            }
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<BridgedRoute> bridge_route_components(OutlineRunContext& ctx, std::span<const OutlinePoint> points,
                                                    std::span<const std::uint8_t> pinned, RingView ring,
                                                    RingsView holes, const OutlineShape& shape,
                                                    const BridgeFrame& frame, std::span<const OutlinePoint> placed) {
    const double p = frame.pitch;
    if (points.size() < 3 || !std::isfinite(p) || !(p > 1e-6)) return std::nullopt;
    Work w{.ctx = ctx,
           .shape = shape,
           .p = p,
           .reach = 2.4 * p,
           .bridge = 2.38 * p,
           .points = {points.begin(), points.end()},
           .pinned = {},
           .grid = shared_prefix_grid(ctx, frame.width, frame.height, frame.hole_diameter, p, placed),
           .offset = 0,
           .neighbours = {}};
    if (pinned.size() == points.size()) {
        w.pinned.assign(pinned.begin(), pinned.end());
    } else {
        w.pinned.assign(points.size(), 0);
    }
    // Must be read before the insertions below, or it would count the route's own stones.
    w.offset = w.grid.stone_count();
    for (const OutlinePoint& q : w.points) insert_stone_fixed4(w.grid, q.x, q.y);

    bool changed = false;
    std::size_t repairs = 0;
    for (;;) {
        if (outline_cancel_requested(ctx)) return std::nullopt;
        const std::size_t n = w.points.size();
        w.neighbours.assign(n, {});
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                if (!(point_distance(w.points[i], w.points[j]) <= w.reach)) continue;
                if (!w.segment_ok(w.points[i], w.points[j])) continue;
                w.neighbours[i].push_back(j);
                w.neighbours[j].push_back(i);
            }
        }
        std::vector<std::vector<std::size_t>> components;
        std::vector<std::uint8_t> seen(n, 0);
        for (std::size_t s = 0; s < n; ++s) {
            if (seen[s]) continue;
            std::vector<std::size_t> comp{s};
            seen[s] = 1;
            // The list is its own queue and grows while k walks along it; the loop goes by index
            // because push_back may move the elements.
            for (std::size_t k = 0; k < comp.size(); ++k) {
                for (const std::size_t nb : w.neighbours[comp[k]]) {
                    if (!seen[nb]) {
                        seen[nb] = 1;
                        comp.push_back(nb);
                    }
                }
            }
            components.push_back(std::move(comp));
        }
        // Puts the largest group at index 0, from which the gaps are measured; groups of equal
        // size stay in the order of their lowest stone index.
        std::stable_sort(components.begin(), components.end(),
                         [](const auto& x, const auto& y) { return x.size() > y.size(); });
        if (components.size() < 2) break;
        double U = INFINITY;
        std::size_t a = 0;
        std::size_t b = 0;
        for (std::size_t k = 1; k < components.size(); ++k) {
            for (const std::size_t x : components[0]) {
                for (const std::size_t y : components[k]) {
                    const double d = point_distance(w.points[x], w.points[y]);
                    if (d < U) {
                        U = d;
                        a = x;
                        b = y;
                    }
                }
            }
        }
        if (!(U <= 7.5 * p)) break;
        bool repaired = false;
        // A step of 0.4 pitch can bring a gap of about 2.78 pitch down to the 2.38 a link may
        // span. Closer stones come here too when their link would leave the shape. An unpinned
        // stone goes before a pinned one; if both are alike, b goes first.
        if (U <= 2.8 * p) {
            const bool b_first = !(w.pinned[b] != 0 && w.pinned[a] == 0);
            const std::size_t s1 = b_first ? b : a;
            const std::size_t s2 = b_first ? a : b;
            repaired = single_move(w, s1, s2) || single_move(w, s2, s1);
        }
        if (!repaired && U <= 3.15 * p) repaired = pair_nudge(w, a, b);
        // A gap of 3 pitch skips the single move, tries the pair, then a bridge of one or two
        // stones.
        if (!repaired && U >= 1.65 * p && U <= 6.8 * p) repaired = lay_bridge(w, a, b, U);
        if (!repaired) break;
        changed = true;
        if (++repairs == 12) break;
    }
    if (!changed) return std::nullopt;
    // Also reached with groups left over, after a failed repair or the twelfth one; a route still
    // in pieces is turned away by the test below.
    LinkGraph g = build_route_links(ctx, w.points, ring, holes, p);
    if (!g.connected || !g.links_verified || !edges_are_valid(w.points.size(), g.links, g.topology_type)) {
        return std::nullopt;
    }
    return BridgedRoute{std::move(w.points), std::move(g)};
}

}  // namespace corv
