/*
 * Tries several route builders on one contour and keeps a single winner, a lower score being
 * better. Two base routes are compared first; then a smooth ring, a medial route, a branched graph
 * and a specialised layout each get a turn when the shape calls for them, and each has to meet its
 * own margin against the best so far. The order matters, because later stages look at the label
 * and score of the current winner. The winner is written as JSON with notes on how it was chosen.
 */
#include "outline/contour_route.hpp"

#include <cmath>
#include <string>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "outline/branched_medial_graph.hpp"
#include "outline/closed_loop_route.hpp"
#include "outline/closed_medial_ring.hpp"
#include "outline/engine_stop.hpp"
#include "outline/open_medial_chain.hpp"
#include "outline/ring_arc.hpp"
#include "outline/route_bridging.hpp"
#include "outline/route_graph.hpp"
#include "outline/route_layout.hpp"
#include "outline/segment_containment.hpp"
#include "outline/shape_index.hpp"
#include "outline/uniform_smooth.hpp"

namespace corv {

RingWidthProfile ContourRouteBuilders::width_profile(OutlineRunContext& ctx, const ContourRouteContext& c) {
    return build_width_profile(ctx, c.ring, c.cumulative, c.length, c.holes, c.frame.pitch);
}

// The route runs along the ring, but its shape is the boundary, which may be a different ring.
std::optional<RouteRecord> ContourRouteBuilders::route_layout(OutlineRunContext& ctx, const ContourRouteContext& c,
                                                              bool tips, bool medial_bar, std::string_view name) {
    return build_route_layout(ctx, {.route_ring = c.ring,
                                    .shape_ring = c.boundary,
                                    .holes = c.holes,
                                    .frame = c.frame,
                                    .placed = c.placed,
                                    .tips = tips,
                                    .medial_bar = medial_bar,
                                    .label = name});
}

// The solver answers in JSON, so its result is converted to a record to compete with the other
// routes.
std::optional<RouteRecord> ContourRouteBuilders::v25_control(OutlineRunContext& ctx, const ContourRouteContext& c) {
    const nlohmann::json route = solve_closed_loop_v25(ctx, c.ring, c.frame.width, c.frame.height,
                                                       c.frame.hole_diameter, c.frame.pitch, c.placed, true,
                                                       c.tip_depth);
    return route_record_from_json(route, "p2_b_corner_dp");
}

std::optional<RouteRecord> ContourRouteBuilders::uniform_smooth(OutlineRunContext& ctx, const ContourRouteContext& c) {
    return solve_uniform_smooth(ctx, c.ring, c.cumulative, c.length,
                                {c.frame.width, c.frame.height, c.frame.hole_diameter, c.frame.pitch}, c.placed,
                                "p2_v26_uniform_smooth");
}

// Takes the contour's ring as both the path to follow and the outer shape; the separate boundary
// is not passed on.
std::optional<RouteRecord> ContourRouteBuilders::closed_medial_ring(OutlineRunContext& ctx,
                                                                    const ContourRouteContext& c) {
    return solve_closed_medial_ring(ctx, c.ring, c.holes, c.frame, c.placed);
}

std::optional<RouteRecord> ContourRouteBuilders::open_medial_chain(OutlineRunContext& ctx, const ContourRouteContext& c,
                                                                   const RingWidthProfile& profile) {
    return build_open_medial_chain(ctx, c.ring, c.cumulative, c.length, profile, c.frame, c.placed);
}

std::optional<RouteRecord> ContourRouteBuilders::branched_medial_graph(OutlineRunContext& ctx,
                                                                       const ContourRouteContext& c,
                                                                       const RingWidthProfile& profile) {
    return solve_branched_medial_graph(ctx, c.ring, c.cumulative, c.length, c.boundary, c.holes, c.frame, c.placed,
                                       profile);
}

// Candidates are scored against the boundary and its corners' list, whatever ring or loop they
// were laid along, so their scores can be compared. Under a bound the result may be empty, which
// callers treat as a refusal.
std::optional<RouteScore> ContourRouteBuilders::score(OutlineRunContext& ctx, const ContourRouteContext& c,
                                                      const RouteRecord& candidate, const ScoreBound& bound) {
    return score_route_candidate(ctx, candidate, c.boundary, c.holes, c.boundary_cumulative, c.boundary_length,
                                 c.corners, c.frame.pitch, bound);
}

namespace {

// The label is more than a name for the output: later stages compare it to decide whether they
// run, and it becomes part of the route's source.
struct RouteCandidate {
    RouteRecord route;
    RouteScore score;
    std::string label;
};

// A scale of 1000 keeps three decimals, so 0.12345 becomes 0.123. The result is checked again
// because v * scale can overflow.
nlohmann::json rounded_or_null(double v, double scale) {
    if (!std::isfinite(v)) return nullptr;
    const double r = std::round(v * scale) / scale;
    return finite_or_null(r);
}

// For places where the score is needed as a value: with no bound an empty score is not a valid
// refusal, so it stops the engine.
RouteScore unbounded_score(OutlineRunContext& ctx, ContourRouteBuilders& b, const ContourRouteContext& c,
                           const RouteRecord& r) {
    const std::optional<RouteScore> s = b.score(ctx, c, r, NoBound{});
    if (!s) throw OutlineEngineStop("unbounded score");
    return *s;
}

// A bound relative to the best so far, or none without a best.
ScoreBound ceiling_over(const std::optional<RouteCandidate>& best, double slack) {
    // Lets a newcomer be worse by up to the slack: a best of 0.30 with slack 0.1 gives a ceiling
    // of 0.40.
    if (!best) return NoBound{};
    return Ceiling{best->score.score + slack};
}

// Asks the opposite of a ceiling: the newcomer has to be better than the best by the margin.
ScoreBound undercut_of(const std::optional<RouteCandidate>& best, double margin) {
    if (!best) return NoBound{};
    return Undercut{best->score.score, margin};
}

// The v2.5 control's links, checked against the shape: relinked, or bridged, at the first link
// that leaves it.
void check_control_links(OutlineRunContext& ctx, const ContourRouteContext& c, const OutlineShape& shape,
                         RouteRecord& b) {
    const double p = c.frame.pitch;
    const std::size_t n = b.points.size();
    bool leaves = false;
    for (const RouteLink& l : b.edges) {
        // A link naming a point that does not exist is passed over here; it does not trigger a
        // relink.
        if (l.first >= n || l.second >= n) continue;
        const OutlinePoint a = b.points[l.first];
        const OutlinePoint z = b.points[l.second];
        if (!segment_inside_shape(shape, a.x, a.y, z.x, z.y, p)) {
            leaves = true;
            break;
        }
    }
    if (!leaves) return;
    // Relinking keeps the stones where they are, so it is tried before bridging, which may change
    // them.
    const LinkGraph g = build_route_links(ctx, b.points, c.boundary, c.holes, p);
    if (g.connected && g.links_verified && edges_are_valid(n, g.links, g.topology_type)) {
        b.edges = g.links;
        b.topologyType = g.topology_type;
        return;
    }
    const auto bridged = bridge_route_components(ctx, b.points, {}, c.boundary, c.holes, shape,
                                                 {c.frame.width, c.frame.height, c.frame.hole_diameter, p}, c.placed);
    if (bridged) {
        // Links are indices into the points, so points, links and topology are replaced together.
        // Without a bridge the record stays as it came.
        b.points = bridged->points;
        b.edges = bridged->graph.links;
        b.topologyType = bridged->graph.topology_type;
    }
}

}  // namespace

nlohmann::json solve_contour_v26(OutlineRunContext& ctx, RingView ring, std::optional<RingView> boundary,
                                 RingsView holes, const RouteLayoutFrame& frame, std::span<const OutlinePoint> placed) {
    ContourRouteBuilders builders;
    return solve_contour_v26(ctx, builders, ring, boundary, holes, frame, placed);
}

nlohmann::json solve_contour_v26(OutlineRunContext& ctx, ContourRouteBuilders& builders, RingView ring,
                                 std::optional<RingView> boundary_in, RingsView holes, const RouteLayoutFrame& frame,
                                 std::span<const OutlinePoint> placed) {
    const double p = frame.pitch;
    if (ring.size() < 3) return nullptr;
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double L = cumulative.back();
    if (!std::isfinite(L) || 1.9 * p > L) return nullptr;

    // Regions built for this contour are cached for this contour only.
    const SmallRegionScope scope(ctx);
    const RingView boundary = boundary_in ? *boundary_in : ring;
    const std::vector<double> boundary_cumulative = cumulative_ring_lengths(boundary);
    const OutlineShape shape = build_shape_index(ctx, boundary, holes);
    std::vector<RingCorner> corners;
    std::size_t strong = 0;
    for (const RingCorner& k : find_ring_corners(ring, cumulative, L, 2.2, 42)) {
        // Of the corners found, only convex ones turning by 50 degrees or more are kept, and those
        // from 128 count as strong. A right angle is kept but not strong; a spike turning by 150
        // is both.
        if (!k.convex || !(k.turn_deg >= 50)) continue;
        corners.push_back(k);
        if (k.turn_deg >= 128) ++strong;
    }
    ContourRouteContext c;
    c.ring = ring;
    c.cumulative = cumulative;
    c.length = L;
    c.boundary = boundary;
    c.boundary_cumulative = boundary_cumulative;
    c.boundary_length = boundary_cumulative.back();
    c.holes = holes;
    c.frame = frame;
    c.placed = placed;
    c.corners = corners;
    c.tip_depth = tip_depth_for(shape, ring, boundary, frame.hole_diameter);
    const RingWidthProfile profile = builders.width_profile(ctx, c);
    const double narrow = profile.narrow_fraction;
    // A pitch that is not finite and positive switches off the two shortcuts below, so the
    // costlier builders are still run.
    const bool pitch_ok = std::isfinite(p) && p > 0;

    std::optional<RouteCandidate> best;
    // True only when both bases are missing. It opens the smooth route to any contour and is
    // reported in the meta.
    bool initial_failed = false;
    bool fallback = false;
    std::optional<double> base_score;

    // The two bases.
    std::optional<RouteCandidate> a;
    if (auto r = builders.route_layout(ctx, c, false, false, "p2_v26_corner_sym")) {
        const RouteScore s = unbounded_score(ctx, builders, c, *r);
        a = RouteCandidate{std::move(*r), s, "corner_sym_base"};
    }
    std::optional<RouteRecord> b;
    // The control replaces this base only if it is better by more than 0.15. From a score of 0.15
    // or less it would have to score below 0, so it is not built.
    if (pitch_ok && a && std::isfinite(a->score.score) && a->score.score <= 0.15) {
        count_route_profile(ctx, &RouteProfileCounters::v231_skipped);
    } else {
        b = builders.v25_control(ctx, c);
        // Done before scoring, so that the control is judged with its repaired links.
        if (b) check_control_links(ctx, c, shape, *b);
    }
    if (!a && !b) {
        initial_failed = true;
    } else if (!b) {
        best = std::move(a);
    } else if (!a) {
        const RouteScore s = unbounded_score(ctx, builders, c, *b);
        best = RouteCandidate{std::move(*b), s, "v231_control_fallback"};
    } else {
        // With a base at 0.50, a control at 0.36 loses and one at 0.30 wins, provided it has no
        // more links outside the shape. The condition below repeats the margin, so the choice does
        // not rest on the bound alone.
        const auto s = builders.score(ctx, c, *b, Undercut{a->score.score, 0.15});
        if (s && a->score.score > s->score + 0.15 && s->outsideLinks <= a->score.outsideLinks) {
            best = RouteCandidate{std::move(*b), *s, "v231_control_fallback"};
        } else {
            best = std::move(a);
        }
    }
    // Taken before the later stages replace best, so the meta can show what they started from.
    if (best) base_score = std::round(best->score.score * 1000) / 1000;

    // Uniform smoothing of a plain round contour.
    if (initial_failed || (corners.empty() && holes.empty() && narrow < 0.25)) {
        if (auto r = builders.uniform_smooth(ctx, c)) {
            const auto s = builders.score(ctx, c, *r, ceiling_over(best, 0.1));
            // The smooth ring is preferred even when slightly worse: against 0.20 it is taken up
            // to 0.30. Without a best any scored route is taken.
            if (s && (!best || s->score <= best->score.score + 0.1)) {
                best = RouteCandidate{std::move(*r), *s, "uniform_smooth_24"};
            }
        }
    }

    // A medial route: the ring of a holed stroke, or the chain of a thin one.
    if (!holes.empty()) {
        if (auto r = builders.closed_medial_ring(ctx, c)) {
            // A wider slack than for the smooth ring: the medial ring may score up to 0.25 worse
            // and still win.
            const auto s = builders.score(ctx, c, *r, ceiling_over(best, 0.25));
            if (s && (!best || s->score <= best->score.score + 0.25)) {
                best = RouteCandidate{std::move(*r), *s, "closed_medial_ring"};
            }
        }
    } else if ((narrow >= 0.58 && 1.18 * p > profile.width_p90) || (!best && narrow >= 0.35)) {
        // Reached without holes only, for a mostly narrow ring whose width_p90 is below 1.18
        // pitches (3.54 for a pitch of 3), or from a narrow fraction of 0.35 when nothing has been
        // found yet.
        if (auto r = builders.open_medial_chain(ctx, c, profile)) {
            const auto s = builders.score(ctx, c, *r, ceiling_over(best, 0.4));
            // The score may be up to 0.4 worse, but raw coverage may fall by at most 1.5: against
            // 90 the chain needs 88.5.
            if (s && (!best || (s->score <= best->score.score + 0.4 && s->rawCovPct + 1.5 >= best->score.rawCovPct))) {
                best = RouteCandidate{std::move(*r), *s, "open_medial_chain"};
            }
        }
    }

    // The branched medial graph of a forking stroke.
    const bool open_chain_won = best && best->label == "open_medial_chain";
    // A winning open chain rules the graph out. With holes a narrow fraction of 0.28 is enough,
    // without them it takes 0.42.
    if (!open_chain_won && narrow >= (holes.empty() ? 0.42 : 0.28)) {
        // The graph has to win by more than 0.05, so against a best of 0.05 or less it would need
        // a score below 0 and is not built.
        if (pitch_ok && best && std::isfinite(best->score.score) && best->score.score <= 0.05) {
            count_route_profile(ctx, &RouteProfileCounters::route_d_skipped);
        } else if (auto r = builders.branched_medial_graph(ctx, c, profile)) {
            const auto s = builders.score(ctx, c, *r, undercut_of(best, 0.05));
            // A better score is not enough: mstRatio may grow by at most 0.14 and the links
            // outside the shape may not increase.
            if (s && (!best || (best->score.score > s->score + 0.05 && s->mstRatio <= best->score.mstRatio + 0.14 &&
                                s->outsideLinks <= best->score.outsideLinks))) {
                best = RouteCandidate{std::move(*r), *s, "branched_medial_graph"};
            }
        }
    }

    // The specialized hybrid with tip spines and the medial bar pass.
    const bool medial_won = best && (best->label == "open_medial_chain" || best->label == "closed_medial_ring");
    if (!medial_won && (strong > 0 || narrow >= 0.08)) {
        const bool tips = strong > 0;
        const bool bar = narrow >= 0.08;
        // The condition above makes sure that tips or bar is set, so without tips the bar pass is
        // on.
        const char* label = !tips ? "hybrid_selective_medial" : bar ? "hybrid_fork_and_medial" : "hybrid_selective_fork";
        if (auto r = builders.route_layout(ctx, c, tips, bar, "p2_v26_specialized")) {
            const auto s = builders.score(ctx, c, *r, undercut_of(best, 0.05));
            bool accept = s.has_value();
            if (accept && best) {
                accept = best->score.score > s->score + 0.05 && s->outsideLinks <= best->score.outsideLinks;
                // More than 0.12 of extra mstRatio has to be paid for with at least 2.0 more raw
                // coverage.
                if (accept && s->mstRatio > best->score.mstRatio + 0.12) {
                    accept = s->rawCovPct >= best->score.rawCovPct + 2.0;
                }
            }
            if (accept) {
                best = RouteCandidate{std::move(*r), *s, label};
            } else {
                // Set only when a specialised route was built and then refused; it stays false
                // when the stage was skipped or gave no route.
                fallback = true;
            }
        }
    }

    if (!best) return nullptr;
    RouteRecord& r = best->route;
    // The outcome is reported in the meta and does not refuse the route. It is taken on the final
    // points and links.
    const bool invariants = edges_are_valid(r.points.size(), r.edges, r.topologyType);
    r.source = "p2_v26_" + best->label;
    if (!r.meta.is_object()) r.meta = nlohmann::json::object();
    r.meta["selectedRoute"] = best->label;
    r.meta["fallbackTriggered"] = fallback;
    r.meta["initialBasesFailed"] = initial_failed;
    // A route exists at this point, so a failure of both bases means that a later stage recovered
    // from it.
    r.meta["recoveredAfterBaseFailure"] = initial_failed;
    r.meta["topologyInvariantsVerified"] = invariants;
    r.meta["baseScore"] = initial_failed || !base_score ? nlohmann::json(nullptr) : rounded_or_null(*base_score, 1000);
    r.meta["selectedScore"] = rounded_or_null(best->score.score, 1000);
    r.meta["selectedRawCovPct"] = rounded_or_null(best->score.rawCovPct, 100);
    r.meta["selectedMstRatio"] = rounded_or_null(best->score.mstRatio, 1000);
    // L is the length of the contour's ring, also when the route runs along a medial line.
    return write_route_result_v26(r, L);
}

}  // namespace corv
