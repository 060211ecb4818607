/*
 * Tries to add a ring of stones to a region that has a hole and lies within an enclosing ring.
 * After the checks for size, distance and stones already there, solvers run in a fixed order. Each
 * result goes through accept_p5_candidate against the same shape and placed stones, and the first
 * one accepted ends the search. The caller receives the route as JSON, or a JSON null when nothing
 * was added.
 */
#include "outline/nested_ring_pass.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/json.hpp"

#include "outline/closed_medial_ring.hpp"
#include "outline/contour_route.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"

namespace corv {

namespace {

bool eligible(RingView outer, RingsView holes, RingView enclosing, const P5Frame& frame) {
    const double p = frame.pitch;
    const double d = frame.hole_diameter;
    if (outer.size() < 3 || enclosing.size() < 3) return false;
    if (!(d > 0) || holes.empty() || !(p > 0)) return false;
    const std::vector<double> cumulative = cumulative_ring_lengths(outer);
    const double L = cumulative.back();
    // Conditions are written as negated comparisons so that NaN is rejected too. At pitch 4 the
    // outer ring needs a length of 40 and a box diagonal of 24.
    if (!(L >= 10 * p)) return false;
    const RingBox box = ring_box(outer);
    if (!(safe_hypot(box.max_x - box.min_x, box.max_y - box.min_y) >= 6 * p)) return false;
    bool large_hole = false;
    for (const Ring& h : holes) {
        if (h.size() < 3) continue;
        // One hole is enough, and at pitch 4 it needs an area of 64 and a perimeter of 32.
        if (std::fabs(polygon_signed_area(h)) >= 4 * p * p && cumulative_ring_lengths(h).back() >= 8 * p) {
            large_hole = true;
            break;
        }
    }
    if (!large_hole) return false;
    std::vector<double> distances;
    for (int i = 0; i < 96; ++i) {
        const OutlinePoint q = point_at_ring_length(outer, cumulative, L * (i + 0.5) / 96);
        distances.push_back(distance_to_polyline(q.x, q.y, enclosing));
    }
    std::sort(distances.begin(), distances.end());
    // Of the 96 sorted distances, index 48 is the upper median and index 9 the tenth smallest, so
    // up to nine samples may lie closer. With pitch 4 and a 3 mm hole the limits are 6 and 2.25.
    return distances[48] >= 1.5 * p && distances[9] >= 0.75 * d;
}

bool already_present(RingView outer, RingsView holes, std::span<const OutlinePoint> placed, double p) {
    for (const OutlinePoint& s : placed) {
        if (!ring_contains(outer, s.x, s.y)) continue;
        bool in_hole = false;
        for (const Ring& h : holes) {
            if (h.size() >= 3 && ring_contains(h, s.x, s.y)) {
                in_hole = true;
                break;
            }
        }
        if (!in_hole) return true;
    }
    // Stones outside the region can still lie along its outer ring, so covering more than a tenth
    // of it also counts as present.
    return ring_coverage_share(outer, placed, p) > 0.1;
}

}  // namespace

nlohmann::json run_p5_passes(OutlineRunContext& ctx, RingView outer, RingsView holes, RingView enclosing,
                             const P5Frame& frame, std::span<const OutlinePoint> placed,
                             std::optional<DesignMask> mask) {
    const SmallRegionScope scope(ctx);
    if (!eligible(outer, holes, enclosing, frame)) {
        ctx.progress_line("KV_P5_SKIP eligibility");
        return nullptr;
    }
    const double p = frame.pitch;
    // This runs after eligibility, which guarantees the positive pitch that the coverage measure
    // divides by.
    if (already_present(outer, holes, placed, p)) {
        ctx.progress_line("KV_P5_SKIP already_present");
        return nullptr;
    }
    const OutlineShape shape = build_shape_index(ctx, outer, holes);
    const P5Context acceptance{frame, placed, shape, outer, holes};
    const RouteLayoutFrame layout_frame{frame.width, frame.height, frame.hole_diameter, p};

    std::optional<RouteRecord> accepted =
        accept_p5_candidate(ctx, solve_closed_medial_ring(ctx, outer, holes, layout_frame, placed), acceptance);
    if (!accepted) {
        const nlohmann::json v26 = solve_contour_v26(ctx, outer, outer, holes, layout_frame, placed);
        // The JSON result is turned back into a record so that the same acceptance test can judge
        // it.
        accepted = accept_p5_candidate(ctx, route_record_from_json(v26, "p5a_compound_nested"), acceptance);
    }
    if (!accepted) {
        ctx.progress_line("KV_P5_TRY_GUIDE");
        accepted = accept_p5_candidate(ctx, try_local_guide(ctx, outer, holes, frame, placed), acceptance);
    }
    if (!accepted && mask) {
        ctx.progress_line("KV_P5_TRY_PIXEL_CYCLE");
        accepted = accept_p5_candidate(ctx, try_pixel_cycle(ctx, outer, holes, frame, placed, *mask), acceptance);
    }
    if (!accepted) {
        ctx.progress_line("KV_P5_SKIP no_valid_layout");
        return nullptr;
    }
    // The first two solvers share one source label, while the guide and the pixel cycle keep their
    // own.
    if (accepted->source != "p5b_local_guide" && accepted->source != "p5c_pixel_cycle") {
        accepted->source = "p5a_compound_nested_recovery";
        // Assigning by key throws on a JSON array or string, so any meta that is not an object is
        // replaced first.
        if (!accepted->meta.is_object()) accepted->meta = nlohmann::json::object();
        accepted->meta["selectedRoute"] = "p5a_compound_nested_recovery";
    }
    return write_route_result_v26(*accepted, cumulative_ring_lengths(outer).back());
}

RouteRecord closed_ring_candidate(std::vector<OutlinePoint> points, std::string_view source) {
    RouteRecord r;
    // The count is read before the move, which leaves `points` without its contents.
    const std::size_t q = points.size();
    r.points = std::move(points);
    // The modulo closes the ring: four points give the edges 0-1, 1-2, 2-3 and 3-0.
    for (std::size_t i = 0; i < q; ++i) r.edges.emplace_back(i, (i + 1) % q);
    r.topologyType = "closed_medial_ring";
    r.source = source;
    r.meta = nlohmann::json::object();
    r.meta["selectedRoute"] = std::string(source);
    r.meta["medialActivated"] = true;
    r.perimeterCount = q;
    return r;
}

}  // namespace corv
