/*
 * Lays one route of stones along a ring and turns it into a graph record. A ring without a sharp
 * convex corner goes to the uniform solver first; otherwise, or when that gives nothing, corners
 * are pinned, the spans are filled and further passes adjust the result. The passes work on one
 * RouteLayoutState, whose route columns hold grid indices, so positions are read from the grid.
 * Their order matters, and assembly comes last because it reads the finished route, the spines and
 * the counters.
 */
#include "outline/route_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "outline/exact_pair_tests.hpp"
#include "outline/geometry_helpers.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_profile.hpp"
#include "outline/route_bridging.hpp"
#include "outline/route_graph.hpp"
#include "outline/segment_containment.hpp"
#include "outline/uniform_smooth.hpp"

namespace corv {

namespace {

OutlinePoint rounded_mid(OutlinePoint a, OutlinePoint b) { return round_pair_fixed4((a.x + b.x) / 2, (a.y + b.y) / 2); }

}  // namespace

// Moves stones of narrow strokes to the middle of the stroke, smooths the moved ones, then adds
// stones at boundary samples that have none near. Does nothing when the narrow fraction is below
// 0.08 or NaN. Its count of moved stones also switches on the shortcut test in
// assemble_route_graph.
void medial_bar_pass(RouteLayoutState& st) {
    const double p = st.frame.pitch;
    const double P = st.length;
    const RingWidthProfile profile = build_width_profile(st.ctx, st.route_ring, st.cumulative, P, st.holes, p);
    const OutlineShape region = build_shape_index(st.ctx, st.route_ring, st.holes);
    const OutlineShape holes_only = build_shape_index(st.ctx, RingView{}, st.holes);
    if (!(profile.narrow_fraction >= 0.08)) return;
    const RingSamples samples = profile.samples();
    const auto probe = [&](double s, OutlinePoint q) {
        return probe_stroke_width(st.ctx, s, q, P, p - 0.05, st.route_ring, st.holes.size(), region, holes_only, samples);
    };
    std::vector<std::size_t> moved;
    const std::size_t n = st.route.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (st.route.angle[i] > 0) continue;
        const OutlinePoint C = st.grid.point(st.route.stone[i]);
        const std::optional<StrokeWidth> w = probe(st.route.s[i], C);
        if (!w) continue;
        const OutlinePoint Q = w->opposite;
        // When the scan at the opposite point finds a stone, the far side has its own, and this
        // one stays on its side.
        if (nearest_stone_scan(0, n, i, Q.x, Q.y, st.route.stone, st.grid, p)) continue;
        const OutlinePoint N = rounded_mid(C, Q);
        if (!st.inside_contour(N)) continue;
        if (move_stone_fixed4(st.grid, st.route.stone[i], N.x, N.y, &st.ctx.grid_profile)) {
            moved.push_back(i);
            ++st.counters.medial_bar_stones;
        }
    }
    if (moved.size() >= 2) {
        std::sort(moved.begin(), moved.end());
        // Each step reads the positions left by the steps before it, so the smoothing spreads
        // along a run of moved stones. A stone at height 1 between two neighbours at height 0
        // first goes to 0.5. Neighbours are taken by index modulo n, so no stone may be appended
        // to the route before this loop is done.
        for (int pass = 0; pass < 18; ++pass) {
            for (const std::size_t i : moved) {
                const OutlinePoint A = st.grid.point(st.route.stone[(i + n - 1) % n]);
                const OutlinePoint C = st.grid.point(st.route.stone[i]);
                const OutlinePoint B = st.grid.point(st.route.stone[(i + 1) % n]);
                // With a neighbour farther off than 1.9 pitch, averaging would pull the stone
                // towards a gap.
                if (!(point_distance(C, A) <= 1.9 * p) || !(point_distance(B, C) <= 1.9 * p)) continue;
                const OutlinePoint N = round_pair_fixed4(0.5 * C.x + 0.25 * (A.x + B.x), 0.5 * C.y + 0.25 * (A.y + B.y));
                if (st.inside_contour(N)) move_stone_fixed4(st.grid, st.route.stone[i], N.x, N.y, &st.ctx.grid_profile);
            }
        }
    }
    for (std::size_t k = 0; k < profile.sample_arcs.size(); ++k) {
        const double a = profile.sample_arcs[k];
        const OutlinePoint S = profile.sample_points[k];
        bool covered = false;
        for (const std::size_t stone : st.route.stone) {
            // Written so that a NaN distance counts as covered and adds no stone. At pitch 2 a
            // stone within 1.52 covers the sample; stones added for earlier samples count too.
            if (!(point_distance(st.grid.point(stone), S) > 0.76 * p)) {
                covered = true;
                break;
            }
        }
        if (covered) continue;
        OutlinePoint N = round_pair_fixed4(S.x, S.y);
        // The middle of the stroke is preferred; the sample's own point is used when no width is
        // found or the middle lies outside the contour.
        if (const std::optional<StrokeWidth> w = probe(a, S)) {
            const OutlinePoint mid = rounded_mid(S, w->opposite);
            if (st.inside_contour(mid)) N = mid;
        }
        if (!st.free(N)) continue;
        // Appended out of arc order, which assemble_route_graph puts right by sorting on the arc
        // position.
        st.route.push({a, st.place(N), a, 0, 0});
        ++st.counters.medial_rescued;
    }
}

// Numbers the stones as graph nodes, ring stones first in arc order and spine stones after them,
// links them and tests the links against the shape. The links are built anew, or the route
// bridged, only when a link leaves the shape or a shortcut is found.
std::optional<RouteRecord> assemble_route_graph(RouteLayoutState& st, std::string_view label) {
    const double p = st.frame.pitch;
    std::size_t spine_total = 0;
    for (const TipSpine& t : st.spines) spine_total += t.spine.size();
    const std::size_t columns = std::min({st.route.s.size(), st.route.stone.size()});
    if (columns + spine_total < 3) return std::nullopt;

    std::unordered_set<std::size_t> locked_stones;
    const std::size_t lock_rows = std::min({st.route.angle.size(), st.route.locked.size(), st.route.stone.size()});
    for (std::size_t i = 0; i < lock_rows; ++i) {
        // These stones are handed on as pinned if the route has to be bridged, which limits how
        // far they may move.
        if (st.route.angle[i] >= 105 || st.route.locked[i] != 0) locked_stones.insert(st.route.stone[i]);
    }
    std::vector<std::pair<double, std::size_t>> ring_nodes;
    for (std::size_t i = 0; i < columns; ++i) ring_nodes.emplace_back(st.route.s[i], st.route.stone[i]);
    std::stable_sort(ring_nodes.begin(), ring_nodes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t r = ring_nodes.size();
    std::vector<OutlinePoint> nodes;
    std::vector<std::uint8_t> node_locked;
    std::unordered_map<std::size_t, std::size_t> node_of;
    for (std::size_t k = 0; k < r; ++k) {
        node_of[ring_nodes[k].second] = k;
        nodes.push_back(st.grid.point(ring_nodes[k].second));
        node_locked.push_back(locked_stones.contains(ring_nodes[k].second) ? 1 : 0);
    }
    std::vector<RouteLink> extra;
    std::set<RouteLink> cut;
    // Each spine hangs as a chain on its tip; a forked one also joins its far end to both forks
    // and cuts the direct links from tip to fork. With 10 ring nodes, tip 4, forks 3 and 5 and two
    // spine stones, the new links are 4-10, 10-11, 11-3 and 11-5, while 3-4 and 4-5 are left out.
    for (const TipSpine& t : st.spines) {
        const auto tip = node_of.find(t.tip);
        if (tip == node_of.end()) continue;
        const std::size_t tip_node = tip->second;
        std::size_t last = tip_node;
        for (const std::size_t stone : t.spine) {
            const std::size_t k = nodes.size();
            nodes.push_back(st.grid.point(stone));
            node_locked.push_back(0);
            node_of[stone] = k;
            extra.emplace_back(last, k);
            last = k;
        }
        if (t.forked) {
            for (const std::size_t fork : {t.fork1, t.fork2}) {
                const auto f = node_of.find(fork);
                if (f == node_of.end()) continue;
                extra.emplace_back(last, f->second);
                cut.insert({std::min(tip_node, f->second), std::max(tip_node, f->second)});
            }
        }
    }
    std::vector<RouteLink> links;
    std::size_t invalid = 0;
    bool shortcut = false;
    for (std::size_t k = 0; k < r; ++k) {
        const std::size_t j = (k + 1) % r;
        if (cut.contains({std::min(k, j), std::max(k, j)})) continue;
        links.emplace_back(k, j);
        const OutlinePoint a = nodes[k];
        const OutlinePoint b = nodes[j];
        // A link that leaves the shape stays in the list; the count decides below whether the list
        // is to be replaced.
        if (!segment_inside_shape(st.shape, a.x, a.y, b.x, b.y, p)) {
            ++invalid;
        } else if (point_distance(a, b) > 2.35 * p && st.counters.medial_bar_stones > 0) {
            // The closing link runs from the last node to the first, so its difference is not
            // positive until wrapped.
            const double arc = st.wrap(ring_nodes[j].first - ring_nodes[k].first);
            const double mc = std::ceil(arc / (0.45 * p));
            // About one probe per 0.45 pitch of arc, from 4 to 48, and 4 for NaN. An arc of 5
            // pitch gives ceil(11.1) = 12 probes, of which 11 must be covered to reach 85 percent.
            const std::size_t m = static_cast<std::size_t>(std::clamp(std::isnan(mc) ? 4.0 : mc, 4.0, 48.0));
            std::size_t covered = 0;
            for (std::size_t q = 0; q < m; ++q) {
                const OutlinePoint sp =
                    st.ring_point(ring_nodes[k].first + arc * (static_cast<double>(q) + 0.5) / static_cast<double>(m));
                for (const OutlinePoint& node : nodes) {
                    if (point_distance(node, sp) <= 0.9 * p) {
                        ++covered;
                        break;
                    }
                }
            }
            // Nodes lie along nearly the whole arc that this long link passes over, so the link
            // skips stones that belong between its ends.
            if (static_cast<double>(covered) >= 0.85 * static_cast<double>(m)) shortcut = true;
        }
    }
    for (const RouteLink& e : extra) {
        if (e.first >= nodes.size() || e.second >= nodes.size()) continue;
        const OutlinePoint a = nodes[e.first];
        const OutlinePoint b = nodes[e.second];
        if (!segment_inside_shape(st.shape, a.x, a.y, b.x, b.y, p)) ++invalid;
    }
    links.insert(links.end(), extra.begin(), extra.end());

    RouteRecord rec;
    rec.points = nodes;
    rec.edges = links;
    rec.topologyType = extra.empty() ? "closed_loop" : "hybrid_branched_graph";
    std::size_t rejected = 0;
    bool bridged = false;
    if (invalid == 0 && !shortcut) {
        // the links as built
    } else if (invalid == 0 && shortcut && !extra.empty()) {
        rec.topologyType = "hybrid_branched_graph";
    } else {
        // Plain relinking comes first because it leaves the stones where they are; bridging may
        // move or add some. If neither gives a valid graph, the record keeps the links and
        // topology set above.
        LinkGraph g = build_route_links(st.ctx, nodes, st.shape_ring, st.holes, p);
        if (g.connected && g.links_verified && edges_are_valid(nodes.size(), g.links, g.topology_type)) {
            rec.edges = std::move(g.links);
            rec.topologyType = std::move(g.topology_type);
            rejected = g.rejected_links;
        } else if (std::optional<BridgedRoute> b = bridge_route_components(
                       st.ctx, nodes, node_locked, st.shape_ring, st.holes, st.shape,
                       {st.frame.width, st.frame.height, st.frame.hole_diameter, p}, st.placed)) {
            // The new links index the bridged points, so both must be replaced together.
            rec.points = std::move(b->points);
            rec.edges = std::move(b->graph.links);
            rec.topologyType = std::move(b->graph.topology_type);
            rejected = b->graph.rejected_links;
            bridged = true;
        }
    }
    rec.source = std::string(label);
    // Still holds after bridging, which keeps the input order and appends its own stones at the
    // end.
    rec.perimeterCount = r;
    const RouteLayoutCounters& c = st.counters;
    nlohmann::json meta = nlohmann::json::object();
    meta["pinnedTips"] = c.corner_pins;
    meta["hardSymmetryGroupsLocked"] = c.symmetry_groups;
    meta["twinForks"] = c.twin_forks;
    meta["prunedUnnecessary"] = c.pruned;
    meta["bridgeRescued"] = c.bridges;
    meta["cornerRedistributedPasses"] = c.redistribution_passes;
    meta["medialSpineStones"] = c.spine_stones;
    meta["medialBarStones"] = c.medial_bar_stones;
    meta["medialRescuedStones"] = c.medial_rescued;
    meta["invalidEdgesRejected"] = static_cast<std::uint64_t>(rejected);
    meta["medialActivated"] = c.spine_stones + c.medial_bar_stones + c.medial_rescued > 0;
    if (bridged) meta["p8_2PinchRepaired"] = true;
    rec.meta = std::move(meta);
    return rec;
}

std::optional<RouteRecord> build_route_layout(OutlineRunContext& ctx, const RouteLayoutRequest& request) {
    const RingView ring = request.route_ring;
    const double p = request.frame.pitch;
    if (ring.size() < 3) return std::nullopt;
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double P = cumulative.back();
    // At pitch 2 a ring shorter than 4.5 gets no route.
    if (!std::isfinite(P) || 2.25 * p > P) return std::nullopt;
    const RingView shape_ring = request.shape_ring ? *request.shape_ring : ring;
    const std::vector<RingCorner> corners = find_ring_corners(ring, cumulative, P, kRouteCornerArm, 42);
    bool sharp = false;
    // Corners are collected from 42 degrees, but only a convex one of 50 or more rules out the
    // smooth solver. A 45 degree corner still goes to place_corner_pins when the solver gives
    // nothing.
    for (const RingCorner& c : corners) sharp = sharp || (c.convex && c.turn_deg >= 50);
    if (!sharp) {
        std::optional<RouteRecord> smooth = solve_uniform_smooth(
            ctx, ring, cumulative, P,
            {request.frame.width, request.frame.height, request.frame.hole_diameter, p}, request.placed, request.label);
        if (smooth) return smooth;
    }
    RouteLayoutState st = new_route_layout_state(ctx, ring, shape_ring, request.holes, request.frame, request.placed);
    // Has to come before the span plan, which is worked out from st.pins and st.twin_pins.
    if (!place_corner_pins(st, corners)) return std::nullopt;
    if (request.tips) lay_tip_spines(st);
    const SpanPlan plan = plan_span_counts(st.pins, st.twin_pins, st.length, p);
    st.counters.symmetry_groups = plan.hard_groups;
    fill_spans(st, plan);
    relax_route(st, 60, true);
    // Pruning is left out when spines exist or the medial bar pass is asked for.
    if (st.route.size() >= 6 && !request.medial_bar && st.spines.empty()) prune_route(st);
    if (st.route.size() >= 3) bridge_route(st);
    redistribute_route(st);
    // Runs after redistribution, so that no later pass shifts the stones it has centred in the
    // stroke.
    if (request.medial_bar && st.route.size() >= 4) medial_bar_pass(st);
    return assemble_route_graph(st, request.label);
}

}  // namespace corv
