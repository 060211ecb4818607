/*
 * Builds an open chain of stones inside a thin contour by a label search over a graph that runs
 * one way. Cheap tests on the contour come first; then candidate centres are sampled in the cells
 * of its medial path and given an arc position t along that path. The rest depends on their being
 * sorted by t: links run from a lower index to a higher one, so one pass in index order settles
 * reachability and another the costs. A failed test or a cancelled run ends the pass with JSON
 * null.
 */
#include "outline/thin_stroke_chain.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/fixed4.hpp"
#include "outline/labelled_paths.hpp"
#include "outline/placement_helpers.hpp"
#include "outline/ring_arc.hpp"
#include "outline/route_graph.hpp"
#include "outline/segment_containment.hpp"
#include "outline/stroke_skeleton.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

struct ChainCandidate {
    double x = 0;
    double y = 0;
    double t = 0;
    double off = 0;  // distance from the medial path
    // Integer form of x and y from fixed4; spacing and equality are decided on these, not on the
    // doubles.
    i128 ex = 0;
    i128 ey = 0;
};

using ChainLabel = PathLabel;
using ChainLink = PathLink;

// Exact in integers, so a pair at exactly the pitch compares equal to grid.pitch_sq and is
// accepted, with no rounding to tip it either way.
i128 squared(const ChainCandidate& a, const ChainCandidate& b) {
    const i128 dx = a.ex - b.ex;
    const i128 dy = a.ey - b.ey;
    return dx * dx + dy * dy;
}

// Ties in cost go to the lexicographically smaller index path. Without that, std::sort could order
// equal costs freely and the cuts to 24 labels could keep different chains.
void sort_labels(std::vector<ChainLabel>& labels) {
    std::sort(labels.begin(), labels.end(), [](const ChainLabel& a, const ChainLabel& b) {
        if (a.cost != b.cost) return a.cost < b.cost;
        return a.path < b.path;
    });
}

// Segment a-b as (dx, dy) and the parameter u in [0, 1] of its point nearest to q (0 on a segment
// shorter than 1e-6).
struct SegmentFoot {
    double dx = 0;
    double dy = 0;
    double u = 0;
};
SegmentFoot segment_foot(OutlinePoint a, OutlinePoint b, OutlinePoint q) {
    SegmentFoot f{b.x - a.x, b.y - a.y, 0};
    const double l2 = f.dx * f.dx + f.dy * f.dy;
    // The clamp holds the foot on the segment: for a = (0, 0), b = (2, 0), q = (3, 1) the raw
    // value is 6 / 4 = 1.5 and u becomes 1.
    if (l2 > 1e-12) f.u = std::clamp(((q.x - a.x) * f.dx + (q.y - a.y) * f.dy) / l2, 0.0, 1.0);
    return f;
}

// The medial segments that can hold the nearest medial point of some point within `radius` of c, in
// path order: every segment not much farther from c than the nearest one. A segment left out lies
// more than 2 radius (and a margin) farther from c than the nearest, so for every such point it is
// strictly farther than that one and never the nearest, nor tied with it.
std::vector<std::size_t> medial_segments_near(const StrokeMedialPath& m, OutlinePoint c, double radius) {
    // Testing for an empty path first keeps size() - 1 from wrapping round.
    std::vector<double> d(m.points.size() > 0 ? m.points.size() - 1 : 0);
    double nearest = INFINITY;
    for (std::size_t i = 0; i + 1 < m.points.size(); ++i) {
        const OutlinePoint a = m.points[i];
        const SegmentFoot f = segment_foot(a, m.points[i + 1], c);
        d[i] = std::hypot(a.x + f.u * f.dx - c.x, a.y + f.u * f.dy - c.y);
        nearest = std::min(nearest, d[i]);
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Moving from c by up to radius changes any distance by at most radius, so the gap between
        // two segments can close by 2 radius at most. With nearest 0.10 and radius 0.14, segments
        // up to 0.38 away stay.
        if (!(d[i] > nearest + 2 * radius + 1e-6)) out.push_back(i);
    }
    return out;
}

struct MedialFoot {
    double t = 0;    // arc position of the nearest medial point
    double off = 0;  // distance to it
};

// The arc position on the medial path of its point nearest to q (the strictly nearest segment, the
// first on ties), over the given segments in path order, and the distance to that point.
MedialFoot medial_arc(const StrokeMedialPath& m, std::span<const std::size_t> segments, OutlinePoint q) {
    double best = INFINITY;
    double t = 0;
    for (const std::size_t i : segments) {
        const OutlinePoint a = m.points[i];
        const SegmentFoot f = segment_foot(a, m.points[i + 1], q);
        const double dx = f.dx, dy = f.dy, u = f.u;
        const double px = a.x + u * dx - q.x;
        const double py = a.y + u * dy - q.y;
        const double d2 = px * px + py * py;
        // Squared distances are enough to compare, and the strict test leaves a tie with the
        // earlier segment.
        if (d2 < best) {
            best = d2;
            // With 3 mm of path before the segment, a 2 mm segment and u = 0.25, t is 3.5 mm.
            t = u * safe_hypot(dx, dy) + m.cumulative[i];
        }
    }
    return {t, std::sqrt(best)};
}

}  // namespace

// Null stands for every refusal, and stats may be partly filled by then. The candidate count is
// overwritten, while links and labels_expanded are added to, so a caller wanting one pass's
// figures starts from zeros.
nlohmann::json run_p8_p5d4_passes(OutlineRunContext& ctx, RingView ring, RingView parent_ring,
                                  const ThinStrokeFrame& frame, std::span<const OutlinePoint> placed,
                                  const MaskComponentLabels& raster, ThinStrokeStats* stats) {
    const double p = frame.pitch;
    const double d = frame.hole_diameter;
    if (outline_cancel_requested(ctx)) return nullptr;
    // The negated comparisons also refuse NaN, here and in the tests on L, the box and the parent
    // distances.
    if (ring.size() < 3 || parent_ring.size() < 3 || !std::isfinite(p) || !(p > 0) || !(d > 0)) return nullptr;
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double L = cumulative.back();
    const RingBox box = ring_box(ring);
    if (!(L >= 8 * p) || !(safe_hypot(box.max_x - box.min_x, box.max_y - box.min_y) >= 4 * p)) return nullptr;
    std::vector<double> to_parent;
    for (int i = 0; i < 64; ++i) {
        // Samples sit at the middles of 64 equal arcs, so the ring's start point is not counted
        // twice.
        const OutlinePoint q = point_at_ring_length(ring, cumulative, (i + 0.5) * L / 64);
        to_parent.push_back(distance_to_polyline(q.x, q.y, parent_ring));
    }
    std::sort(to_parent.begin(), to_parent.end());
    // On the sorted distances this asks that at least 32 samples lie 1.5 pitches or more from the
    // parent, and that at most 6 lie nearer to it than one hole diameter.
    if (!(to_parent[32] >= 1.5 * p) || !(to_parent[6] >= d)) return nullptr;
    for (const OutlinePoint& s : placed) {
        if (ring_contains(ring, s.x, s.y)) return nullptr;
    }
    if (ring_coverage_share_within(ring, placed, 0.78 * p) > 0.1) return nullptr;

    const std::optional<StrokeMedialPath> medial = extract_stroke_medial_path(ring, raster);
    if (!medial) return nullptr;
    const double Lm = medial->length;
    if (Lm < 2.2 * p) return nullptr;

    // Holds the stones placed before this pass and is not changed below, so spacing between the
    // chain's own stones has to be tested separately with squared().
    const ExactStoneGrid grid = shared_prefix_grid(ctx, frame.width, frame.height, d, p, placed);
    const double cw = raster.pixelWidthMm;
    const double ch = raster.pixelHeightMm;
    std::vector<ChainCandidate> cands;
    cands.reserve(medial->interior_cells.size() * 25);
    // Bounds how far a sample can lie from its cell's centre, which makes the segment list chosen
    // once per cell valid for all 25 samples.
    const double cell_radius = 0.5 * std::hypot(cw, ch) + 1e-4;  // rounding moves a point by 0.00005 at most
    for (const auto& [col, row] : medial->interior_cells) {
        const OutlinePoint centre{(static_cast<double>(col) + 0.5) * cw, (static_cast<double>(row) + 0.5) * ch};
        const std::vector<std::size_t> segments = medial_segments_near(*medial, centre, cell_radius);
        for (int a = 0; a < 5; ++a) {
            for (int b = 0; b < 5; ++b) {
                // Samples fall at 0.1, 0.3, 0.5, 0.7 and 0.9 of the cell: column 10 of 0.2 mm
                // cells gives 2.02, 2.06, 2.10, 2.14 and 2.18.
                const double x = round_to_4_decimals((static_cast<double>(col) + (b + 0.5) / 5) * cw);
                const double y = round_to_4_decimals((static_cast<double>(row) + (a + 0.5) / 5) * ch);
                // The cell is worked out again from the rounded position, since that is the point
                // a stone would get. The range is tested on doubles before the conversion to
                // unsigned.
                const double fc = std::floor(x / cw);
                const double fr = std::floor(y / ch);
                if (!(fc >= 0) || !(fr >= 0) || fc >= static_cast<double>(raster.width) ||
                    fr >= static_cast<double>(raster.height)) {
                    continue;
                }
                const std::uint64_t k = static_cast<std::uint64_t>(fr) * raster.width + static_cast<std::uint64_t>(fc);
                if (k >= raster.labels.size() || raster.labels[k] == 0) continue;
                if (!ring_contains(ring, x, y) || !can_place_fixed4(grid, x, y)) continue;
                const MedialFoot foot = medial_arc(*medial, segments, {x, y});
                cands.push_back({x, y, foot.t, foot.off, fixed4(x), fixed4(y)});
            }
        }
    }
    // A position is kept once: equal positions have equal t, x and y, so after the sort they are
    // neighbours and the first of them stays (the same set as dropping repeats as they come).
    std::sort(cands.begin(), cands.end(), [](const ChainCandidate& a, const ChainCandidate& b) {
        const auto ka = std::make_tuple(signed_order_key(a.t), signed_order_key(a.x), signed_order_key(a.y));
        const auto kb = std::make_tuple(signed_order_key(b.t), signed_order_key(b.x), signed_order_key(b.y));
        return ka < kb;
    });
    cands.erase(std::unique(cands.begin(), cands.end(),
                            [](const ChainCandidate& a, const ChainCandidate& b) { return a.ex == b.ex && a.ey == b.ey; }),
                cands.end());
    if (cands.size() < 3) return nullptr;
    if (cands.size() > 900) {
        // Whole-number division: 2000 candidates give step 2 and leave 1000, while 1799 give step
        // 1 and all stay, so n can exceed 900. Taking every step-th in t order keeps the rest
        // spread along the stroke.
        const std::size_t step = cands.size() / 900;
        std::vector<ChainCandidate> thinned;
        for (std::size_t i = 0; i < cands.size(); i += step) thinned.push_back(cands[i]);
        cands = std::move(thinned);
    }
    const std::size_t n = cands.size();
    if (stats != nullptr) stats->candidates = n;
    // The link cost alone rewards links of 1.12 pitches however they cross the stroke, so a chain
    // zig-zags from edge to edge. Every stone also pays for its distance from the medial path, in
    // quarters of the stroke's mean width (its area over its length), which keeps it near the middle.
    const double quarter_width =
        std::max(0.25 * static_cast<double>(medial->interior_cells.size()) * cw * ch / Lm, 1e-9);
    const auto off_cost = [&](std::size_t k) {
        const double q = cands[k].off / quarter_width;
        return q * q;
    };

    // The indexed form of the ring's segment test: the same verdicts, without scanning every edge.
    const OutlineShape shape = build_shape_index(ctx, ring, {});
    std::vector<std::vector<ChainLink>> links(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 32 == 0 && outline_cancel_requested(ctx)) return nullptr;
        // Ascending t allows the early stop. The limit along the path also keeps a link from
        // jumping between two arms of a bend that are close in a straight line.
        for (std::size_t j = i + 1; j < n && cands[j].t - cands[i].t <= 2 * p; ++j) {
            // Candidates side by side across the stroke share a t; skipping them makes every link
            // advance along the path.
            if (cands[j].t <= cands[i].t + 1e-9) continue;
            const OutlinePoint a{cands[i].x, cands[i].y};
            const OutlinePoint b{cands[j].x, cands[j].y};
            const double dist = point_distance(a, b);
            if (dist > 1.65 * p) continue;
            if (squared(cands[i], cands[j]) < grid.pitch_sq) continue;
            if (!segment_inside_shape(shape, a.x, a.y, b.x, b.y, p)) continue;
            if (!verify_lattice_link(raster, a, b)) continue;
            // A link of 1.12 pitches costs nothing, one of exactly a pitch 0.0144, and the longest
            // allowed, 1.65 pitches, about 0.28.
            const double c = dist / p - 1.12;
            // The link carries the offset cost of its target; the first stone's is in its starting
            // label, so each stone pays once.
            links[i].push_back({j, c * c + off_cost(j)});
            if (stats != nullptr) ++stats->links;
        }
    }
    // Marks what can be reached from the start zone, to give up before the costly label search.
    // One forward sweep is enough because targets have higher indices.
    std::vector<std::uint8_t> marked(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (cands[i].t <= 0.7 * p) marked[i] = 1;
        if (!marked[i]) continue;
        for (const ChainLink& l : links[i]) marked[l.target] = 1;
    }
    bool reachable_end = false;
    for (std::size_t i = 0; i < n && !reachable_end; ++i) reachable_end = marked[i] && Lm - cands[i].t <= 0.7 * p;
    if (!reachable_end) return nullptr;

    std::vector<std::vector<ChainLabel>> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Starting late is charged by the square of the distance missed: half a pitch from the
        // path's start costs 0.25.
        if (cands[i].t <= 0.7 * p) labels[i].push_back({(cands[i].t / p) * (cands[i].t / p) + off_cost(i), {i}});
    }
    // Share of the medial points with a chain stone within 0.78 pitch; the break counts a point
    // once however many stones are near.
    const auto medial_share = [&](const std::vector<std::size_t>& path) {
        std::size_t near = 0;
        for (const OutlinePoint& q : medial->points) {
            for (const std::size_t k : path) {
                if (point_distance(q, {cands[k].x, cands[k].y}) <= 0.78 * p) {
                    ++near;
                    break;
                }
            }
        }
        return static_cast<double>(near) / static_cast<double>(medial->points.size());
    };
    std::optional<ChainLabel> best;
    double best_total = INFINITY;
    // All links into m come from lower indices, so its labels are complete when its turn comes.
    for (std::size_t m = 0; m < n; ++m) {
        if (m % 32 == 0 && outline_cancel_requested(ctx)) return nullptr;
        std::vector<ChainLabel>& here = labels[m];
        sort_labels(here);
        // Bounds the work: the winner is the cheapest among the labels kept, and chains beyond the
        // 24 cheapest at a candidate are not followed.
        if (here.size() > 24) here.resize(24);
        if (stats != nullptr) stats->labels_expanded += here.size();
        if (Lm - cands[m].t <= 0.7 * p) {
            const double end = ((Lm - cands[m].t) / p) * ((Lm - cands[m].t) / p);
            for (const ChainLabel& label : here) {
                if (label.path.size() < 3) continue;
                const double total = label.cost + end;
                // A later chain must be cheaper by more than 1e-9, so near ties stay with the
                // first found. Testing cost first spares the two coverage scans for chains that
                // could not win.
                if (best && !(total < best_total - 1e-9)) continue;
                if (medial_share(label.path) < 0.9) continue;
                std::vector<OutlinePoint> stones;
                for (const std::size_t k : label.path) stones.push_back({cands[k].x, cands[k].y});
                if (ring_coverage_share_within(ring, stones, 0.78 * p) < 0.7) continue;
                best = label;
                best_total = total;
            }
        }
        // Labels in the end zone are extended too, as a longer chain may still end nearer the tip
        // or cover more.
        for (const ChainLabel& label : here) {
            for (const ChainLink& l : links[m]) {
                bool clear = true;
                // The link test covered just the last stone; on a curved stroke the new one may
                // come too close to an earlier stone.
                for (const std::size_t k : label.path) {
                    if (squared(cands[k], cands[l.target]) < grid.pitch_sq) {
                        clear = false;
                        break;
                    }
                }
                if (!clear) continue;
                ChainLabel next{label.cost + l.cost, {}};
                next.path.reserve(label.path.size() + 1);
                next.path.assign(label.path.begin(), label.path.end());
                next.path.push_back(l.target);
                std::vector<ChainLabel>& there = labels[l.target];
                there.push_back(std::move(next));
                // Limits memory without changing the result: a label dropped here already has 24
                // better ones at the same candidate, so the later cut would drop it as well.
                if (there.size() > 96) {
                    sort_labels(there);
                    there.resize(24);
                }
            }
        }
        // Frees labels no longer needed. This cannot disturb the links' targets, which are other
        // elements of labels, and best holds its own copy of the path.
        here.clear();
        here.shrink_to_fit();
    }
    if (!best) return nullptr;
    std::vector<OutlinePoint> chain;
    for (const std::size_t k : best->path) chain.push_back({cands[k].x, cands[k].y});
    std::vector<RouteLink> edges;
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) edges.emplace_back(i, i + 1);
    if (!edges_are_valid(chain.size(), edges, "open_medial_chain")) return nullptr;
    // Each stone is inserted after its check, so the next one is tested against the placed stones
    // and the chain so far.
    ExactStoneGrid fresh = shared_prefix_grid(ctx, frame.width, frame.height, d, p, placed);
    for (const OutlinePoint& q : chain) {
        if (!can_place_fixed4(fresh, q.x, q.y)) return nullptr;
        insert_stone_fixed4(fresh, q.x, q.y);
    }

    std::vector<double> gaps;
    // A kept chain has at least three stones, hence two gaps or more, which the divisions and
    // sorted.front() below rely on.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        gaps.push_back(round_to_4_decimals(point_distance(chain[i], chain[i + 1])));
    }
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    for (const double g : gaps) mean += g;
    mean /= static_cast<double>(gaps.size());
    double var = 0;
    for (const double g : gaps) var += (g - mean) * (g - mean);
    var /= static_cast<double>(gaps.size());
    // Spread relative to the mean, with the variance over the full count: gaps 3.0 and 3.4 give
    // mean 3.2, deviation 0.2 and cv 0.0625.
    const double cv = mean > 1e-9 ? std::sqrt(var) / mean : 0.0;

    nlohmann::json out = nlohmann::json::object();
    nlohmann::json points = nlohmann::json::array();
    for (const OutlinePoint& q : chain) {
        nlohmann::json pt = nlohmann::json::object();
        pt["x"] = finite_or_null(round_to_4_decimals(q.x));
        pt["y"] = finite_or_null(round_to_4_decimals(q.y));
        points.push_back(std::move(pt));
    }
    nlohmann::json gap_list = nlohmann::json::array();
    for (const double g : gaps) gap_list.push_back(finite_or_null(g));
    nlohmann::json edge_list = nlohmann::json::array();
    for (const RouteLink& e : edges) {
        edge_list.push_back(nlohmann::json::array({static_cast<std::uint64_t>(e.first), static_cast<std::uint64_t>(e.second)}));
    }
    out["points"] = std::move(points);
    out["gaps"] = std::move(gap_list);
    out["count"] = static_cast<std::uint64_t>(chain.size());
    out["perimeterCount"] = static_cast<std::uint64_t>(chain.size());
    out["explicitGraphEdges"] = std::move(edge_list);
    out["topologyType"] = "open_medial_chain";
    out["source"] = "p5d4_m5b_thin_stroke";
    // The medial path's length, not the sum of the gaps; the chain may stop up to 0.7 pitch short
    // at either end.
    out["pathLength"] = finite_or_null(Lm);
    out["minGap"] = finite_or_null(sorted.front());
    out["maxGap"] = finite_or_null(sorted.back());
    out["meanGap"] = finite_or_null(mean);
    out["cv"] = finite_or_null(cv);
    nlohmann::json meta = nlohmann::json::object();
    meta["selectedRoute"] = "p5d4_m5b_thin_stroke";
    meta["medialActivated"] = true;
    meta["m5bGeodesicVerified"] = true;
    out["meta"] = std::move(meta);
    return out;
}

}  // namespace corv
