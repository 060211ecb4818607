#include "outline/outline_layout.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/number_text.hpp"
#include "outline/contour_route.hpp"
#include "outline/engine_stop.hpp"
#include "outline/geometry_helpers.hpp"
#include "outline/mask_threshold.hpp"
#include "outline/precision_contract.hpp"
#include "outline/nested_ring_pass.hpp"
#include "outline/precision_finalize.hpp"
#include "outline/precision_stage.hpp"
#include "outline/raw_exact_rescue.hpp"
#include "outline/ring_coverage.hpp"
#include "outline/run_profile.hpp"
#include "outline/small_features.hpp"
#include "outline/spacing_metrics.hpp"
#include "outline/thin_stroke_chain.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kPerimeter = "perimeter";
constexpr std::string_view kSmallFeature = "smallFeature";
// The share of a counter's edge within one pitch of a stone above which it needs no ring of its own.
constexpr double kServedCounterShare = 0.9;

RingsView hole_rings(const PreparedContour& c) {
    if (c.sourceHoles && !c.sourceHoles->empty()) return RingsView(*c.sourceHoles);
    return RingsView(c.holes);
}

RingView source_ring_of(const PreparedContour& c) { return c.sourceRing ? RingView(*c.sourceRing) : RingView(); }

std::uint64_t largest_hole_count(std::span<const PreparedContour> a, std::span<const PreparedContour> b) {
    std::uint64_t most = 0;
    for (const auto list : {a, b}) {
        for (const PreparedContour& c : list) {
            const std::uint64_t shared = c.sourceHoles ? c.sourceHoles->size() : 0;
            most = std::max({most, static_cast<std::uint64_t>(c.holes.size()), shared});
        }
    }
    return most;
}

// The compact text of a JSON value as the project writes it ("null" when it cannot be written).
std::string compact_json(const json& v) {
    auto text = encode_ordered_project_json(v, nullptr);
    return text ? std::move(*text) : std::string("null");
}

std::size_t points_count(const json& value) {
    if (!value.is_object()) return 0;
    const auto it = value.find("points");
    return it != value.end() && it->is_array() ? it->size() : 0;
}

json rings_json(const std::vector<std::vector<OutlinePoint>>& rings) {
    json out = json::array();
    for (const auto& ring : rings) {
        json r = json::array();
        for (const OutlinePoint& p : ring) r.push_back(json::array({finite_or_null(p.x), finite_or_null(p.y)}));
        out.push_back(std::move(r));
    }
    return out;
}

json optional_bool(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

json write_outline_result(const OutlineAccumulator& acc, const LayoutRunCounters& counters,
                          const std::optional<std::string>& run_error, const PrecisionOutcome& precision,
                          json spacing, double place_ms) {
    json route_counts = json::object();
    for (const auto& [label, count] : acc.routeCounts) route_counts[label] = count;
    json diagnostics = json::object();
    diagnostics["bridgeRescuedStones"] = acc.bridgeRescuedStones;
    diagnostics["fallbackCount"] = acc.fallbackCount;
    diagnostics["hardSymmetryGroupsLocked"] = acc.hardSymmetryGroupsLocked;
    diagnostics["initialBaseFailureRecoveries"] = acc.initialBaseFailureRecoveries;
    diagnostics["invalidEdgesRejected"] = acc.invalidEdgesRejected;
    diagnostics["medialContoursActivated"] = acc.medialContoursActivated;
    diagnostics["prunedUnnecessaryStones"] = acc.prunedUnnecessaryStones;
    diagnostics["routeCounts"] = route_counts;
    diagnostics["smallFeatureBoundaryFallbackCount"] = acc.smallFeatureBoundaryFallbackCount;
    diagnostics["smallFeatureStrictlyInteriorCount"] = acc.smallFeatureStrictlyInteriorCount;
    diagnostics["twinForks"] = acc.twinForks;

    json out = json::object();
    out["error"] = run_error ? json(*run_error) : json(nullptr);
    out["fallbackCount"] = acc.fallbackCount;
    out["filteredSubStoneFragments"] = counters.filteredSubStoneFragments;
    out["finalStoneRingsFixed4"] = rings_json(precision.final_rings);
    out["finalizationAttempted"] = precision.attempted;
    out["finalizationError"] = precision.error ? json(*precision.error) : json(nullptr);
    out["finalizationSucceeded"] = precision.finalised;
    out["interiorCutoutsEligible"] = std::uint64_t{0};
    out["interiorCutoutsPlaced"] = std::uint64_t{0};
    out["medialContoursActivated"] = acc.medialContoursActivated;
    out["nativeFinalizerMovedCount"] = precision.moved_count;
    out["nativePostFinalizationPrecisionPass"] = optional_bool(precision.post_pass);
    out["nativePreFinalizationPrecisionPass"] = optional_bool(precision.pre_pass);
    out["omittedMajorContours"] = counters.omittedMajorContours;
    out["omittedSmallContours"] = counters.omittedSmallContours;
    out["placeMs"] = finite_or_null(place_ms);
    out["postFinInspectSucceeded"] = precision.post_inspected;
    out["ringRoles"] = acc.ringRoles;
    out["ringTopologies"] = acc.ringDiagnostics;
    out["routeCounts"] = std::move(route_counts);
    out["routeDiagnostics"] = std::move(diagnostics);
    out["smallFeaturesRescued"] = counters.smallFeaturesRescued;
    out["spacingMetrics"] = std::move(spacing);
    out["status"] = run_error ? "error" : "completed";
    out["stoneCount"] = static_cast<std::uint64_t>(acc.points.size());
    out["suppressedDecorativeShadows"] = counters.suppressedDecorativeShadows;
    out["twinForks"] = acc.twinForks;
    return out;
}

// The layout run's hold on the context: its own route state, trial profile, cancel token and
// shared prefix cache, with the previous ones put back on every exit.
class LayoutRunScope {
public:
    LayoutRunScope(OutlineRunContext& ctx, const OutlineLayoutInput& input) : ctx_(ctx) {
        const OutlineRunSwitches& sw = ctx.switches;
        saved_route_ = std::exchange(
            ctx.route, RouteState::for_run(sw, largest_hole_count(input.contours, input.sourceContours)));
        TrialGridProfile fresh;
        fresh.on = sw.on(OutlineSwitch::trial_grid_profile_on);
        saved_profile_ = std::exchange(ctx.grid_profile, fresh);
        saved_cancel_ = std::exchange(ctx.cancel, input.cancel);
        saved_cache_ = std::exchange(ctx.prefix_cache,
                                     SharedPrefixCache::fresh(sw.on(OutlineSwitch::shared_prefix_cache_on),
                                                              sw.on(OutlineSwitch::proof_scopes_on)));
    }
    ~LayoutRunScope() {
        ctx_.prefix_cache = std::move(saved_cache_);
        try {
            dump_region_profile(ctx_, std::move(saved_route_));
            dump_grid_profile(ctx_, saved_profile_);
        } catch (...) {
            // A profile line that cannot be written is dropped; the states are back either way.
        }
        ctx_.cancel = std::move(saved_cancel_);
    }
    LayoutRunScope(const LayoutRunScope&) = delete;
    LayoutRunScope& operator=(const LayoutRunScope&) = delete;

private:
    OutlineRunContext& ctx_;
    std::optional<RouteState> saved_route_;
    TrialGridProfile saved_profile_;
    OutlineCancelSlot saved_cancel_;
    std::optional<SharedPrefixCache> saved_cache_;
};

bool cancel_raised(const OutlineLayoutInput& input) { return is_cancelled(input.cancel); }

const PreparedContour* enclosing_contour(std::span<const PreparedContour> source, const PreparedContour& c) {
    if (c.points.empty()) return nullptr;
    const auto at = find_enclosing_contour(source, c);
    return at ? &source[*at] : nullptr;
}

}  // namespace

OutlineSolverCalls shipped_outline_solvers() {
    OutlineSolverCalls s;
    s.route = [](OutlineRunContext& ctx, const ContourSolveArgs& a) {
        const std::optional<RingView> boundary =
            a.source_ring.empty() ? std::nullopt : std::optional<RingView>(a.source_ring);
        return solve_contour_v26(ctx, a.ring, boundary, a.holes, a.frame, a.placed);
    };
    s.small_feature = [](OutlineRunContext& ctx, const ContourSolveArgs& a) {
        return solve_small_feature_v26(ctx, a.ring, a.holes, a.frame, a.placed);
    };
    s.raw_rescue = [](OutlineRunContext&, RingView ring, double hole_diameter, double pitch, const ExactStoneGrid& grid) {
        return solve_raw_exact_rescue(ring, hole_diameter, pitch, grid);
    };
    s.p5 = [](OutlineRunContext& ctx, const NestedPassArgs& a) {
        const DesignMask mask{a.mask, a.mask_width, a.mask_height};
        return run_p5_passes(ctx, a.contour->points, a.contour->holes, a.enclosing->points, a.frame, a.placed, mask);
    };
    s.p8 = [](OutlineRunContext& ctx, const NestedPassArgs& a) {
        return run_p8_p5d4_passes(ctx, a.contour->points, a.enclosing->points, a.frame, a.placed, *a.labels);
    };
    return s;
}

PrecisionCalls shipped_precision_calls() {
    PrecisionCalls p;
    p.read = [](const json& request) { return read_outline_request(request); };
    p.inspect = [](PrecisionRequest r, const CancelFlag& cancel) { return inspect_outline_precision(std::move(r), cancel); };
    p.finalize = [](PrecisionRequest r, const CancelFlag& cancel) { return finalize_outline_layout(std::move(r), cancel); };
    return p;
}

const std::vector<std::uint8_t>& threshold_mask_cached(std::optional<std::vector<std::uint8_t>>& cache,
                                                       std::span<const std::uint8_t> image, std::uint64_t width,
                                                       std::uint64_t height, bool threshold_switch) {
    if (!cache) {
        cache = threshold_switch ? binarize_outline_mask(image, width, height, 220, true)
                                 : binarize_outline_mask(image, width, height, 180, false);
    }
    return *cache;
}

json select_route_v26(OutlineRunContext& ctx, const OutlineSolverCalls& solvers, const ContourSolveArgs& args) {
    return solvers.route(ctx, args);
}

json run_p5_passes_guarded(OutlineRunContext& ctx, const OutlineSolverCalls& solvers, const NestedPassArgs& args) {
    ProofScope scope(ctx, args.placed);
    return solvers.p5(ctx, args);
}

json run_p8_p5d4_passes_guarded(OutlineRunContext& ctx, const OutlineSolverCalls& solvers,
                                const NestedPassArgs& args) {
    ProofScope scope(ctx, args.placed);
    return solvers.p8(ctx, args);
}

bool route_outline_contours(OutlineRunContext& ctx, const OutlineSolverCalls& solvers,
                            std::span<const PreparedContour> contours, const OutlineRunFrame& frame,
                            OutlineAccumulator& acc, LayoutRunCounters& counters) {
    // A route, or else the small-feature placement; false when the contour took no stone.
    const auto route_or_small_feature = [&](const PreparedContour& c) {
        const auto args = [&] {
            return ContourSolveArgs{c.points, source_ring_of(c), hole_rings(c), frame, acc.points};
        };
        json route;
        {
            ProofScope scope(ctx, acc.points);
            route = select_route_v26(ctx, solvers, args());
        }
        if (!route.is_null()) {
            record_route_result(acc, route, kPerimeter);
            return true;
        }
        json rescued;
        {
            ProofScope scope(ctx, acc.points);
            rescued = solvers.small_feature(ctx, args());
        }
        if (rescued.is_null()) return false;
        record_route_result(acc, rescued, kSmallFeature);
        ++counters.smallFeaturesRescued;
        return true;
    };
    std::vector<const PreparedContour*> counters_of_letters;
    for (const PreparedContour& c : contours) {
        if (outline_cancel_requested(ctx)) return false;
        const auto args = [&] {
            return ContourSolveArgs{c.points, source_ring_of(c), hole_rings(c), frame, acc.points};
        };
        const auto small_feature = [&] {
            ProofScope scope(ctx, acc.points);
            return solvers.small_feature(ctx, args());
        };
        switch (c.contourClass) {
            case ContourClass::MajorOuter:
                if (!route_or_small_feature(c)) ++counters.omittedMajorContours;
                break;
            case ContourClass::SmallLegitimate: {
                const json placed = small_feature();
                if (placed.is_null()) {
                    ++counters.omittedSmallContours;
                } else {
                    record_route_result(acc, placed, kSmallFeature);
                    ++counters.smallFeaturesRescued;
                }
                break;
            }
            case ContourClass::SubStoneFragment:
                ++counters.filteredSubStoneFragments;
                break;
            case ContourClass::DecorativeNestedShadow:
                ++counters.suppressedDecorativeShadows;
                break;
            case ContourClass::PrimaryHole:
                counters_of_letters.push_back(&c);
                break;
        }
    }
    // Counters last, so that every clearance rule holds against the outer stones already laid. A
    // counter whose edge those stones already reach (a thin letter's closed medial ring runs between
    // its two edges) keeps that result rather than a second ring.
    for (const PreparedContour* c : counters_of_letters) {
        if (outline_cancel_requested(ctx)) return false;
        const RingView edge = c->sourceRing ? RingView(*c->sourceRing) : RingView(c->points);
        if (ring_coverage_share_within(edge, acc.points, frame.pitch) >= kServedCounterShare) continue;
        if (!route_or_small_feature(*c)) ++counters.omittedSmallContours;
    }
    return true;
}

// The stones of a nested pass over contour `contour`: the progress line "<tag><contour> <stones>",
// then the route's record.
void record_nested_recovery(const OutlineRunContext& ctx, OutlineAccumulator& acc, std::string_view tag,
                            std::size_t contour, const json& value) {
    std::string recovery(tag);
    append_decimal(recovery, static_cast<std::uint64_t>(contour));
    recovery += ' ';
    append_decimal(recovery, static_cast<std::uint64_t>(points_count(value)));
    ctx.progress_line(recovery);
    record_route_result(acc, value, kPerimeter);
}

void run_outline_rescue_stages(OutlineRunContext& ctx, const OutlineSolverCalls& solvers,
                               const OutlineLayoutInput& input, const OutlineRunFrame& frame,
                               std::optional<std::vector<std::uint8_t>>& mask_cache, OutlineAccumulator& acc) {
    const std::span<const PreparedContour> source = input.sourceContours;
    const OutlineRunSwitches& sw = ctx.switches;

    // P4: an exact placement along every plain top-level source contour, clear of every stone so far.
    if (!sw.on(OutlineSwitch::skip_raw_exact_rescue)) {
        if (cancel_raised(input)) return;
        ExactStoneGrid grid = new_exact_grid(frame.width, frame.height, frame.hole_diameter, frame.pitch);
        for (const OutlinePoint& p : acc.points) insert_stone_fixed4(grid, p.x, p.y);
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (cancel_raised(input)) return;
            const PreparedContour& c = source[i];
            const bool eligible = c.depth == 0 && c.holes.empty() &&
                                  (c.contourClass == ContourClass::MajorOuter ||
                                   c.contourClass == ContourClass::SmallLegitimate);
            if (!eligible) continue;
            const json value = solvers.raw_rescue(ctx, c.points, frame.hole_diameter, frame.pitch, grid);
            if (value.is_null()) continue;
            const std::size_t before = acc.points.size();
            record_route_result(acc, value, kSmallFeature);
            for (std::size_t k = before; k < acc.points.size(); ++k)
                insert_stone_fixed4(grid, acc.points[k].x, acc.points[k].y);
            const auto points = value.is_object() ? value.find("points") : value.end();
            std::string line = "KV_P4_RESCUE ";
            append_decimal(line, static_cast<std::uint64_t>(i));
            line += ' ';
            line += contour_class_text(c.contourClass);
            line += ' ';
            line += value.is_object() && points != value.end() ? compact_json(*points) : std::string("null");
            ctx.progress_line(line);
        }
    }

    const auto nested = [](const PreparedContour& c, bool with_holes) {
        return c.contourClass == ContourClass::DecorativeNestedShadow && c.depth >= 2 && c.depth % 2 == 0 &&
               c.holes.empty() != with_holes;
    };

    // P5: nested filled shapes with holes inside a hole of another shape.
    if (sw.on(OutlineSwitch::compound_nesting_on)) {
        if (cancel_raised(input)) return;
        std::optional<std::vector<std::uint8_t>> p5_mask;
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (cancel_raised(input)) return;
            const PreparedContour& c = source[i];
            if (!nested(c, true)) continue;
            const PreparedContour* enclosing = enclosing_contour(source, c);
            if (enclosing == nullptr) continue;
            std::string line = "KV_P5_TRY ";
            append_decimal(line, static_cast<std::uint64_t>(i));
            line += " depth=";
            append_decimal(line, c.depth);
            line += " perimeter=";
            line += std::isfinite(c.perimeter) ? plain_decimal_text(c.perimeter) : plain_shortest_double_text(c.perimeter);
            line += " holes=";
            append_decimal(line, static_cast<std::uint64_t>(c.holes.size()));
            ctx.progress_line(line);
            if (!p5_mask) p5_mask = binarize_outline_mask(input.image, input.width, input.height, 180, false);
            NestedPassArgs args{&c, enclosing, frame, *p5_mask, input.width, input.height, nullptr, acc.points};
            const json value = run_p5_passes_guarded(ctx, solvers, args);
            if (value.is_null()) continue;
            record_nested_recovery(ctx, acc, "KV_P5_RECOVERY ", i, value);
        }
    }

    // P8/P5D4: nested filled shapes without holes.
    if (sw.on(OutlineSwitch::p8_p5d4_on)) {
        if (cancel_raised(input)) return;
        std::optional<MaskComponentLabels> labels;
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (cancel_raised(input)) return;
            const PreparedContour& c = source[i];
            if (!nested(c, false)) continue;
            const PreparedContour* enclosing = enclosing_contour(source, c);
            if (enclosing == nullptr) continue;
            if (!labels) {
                const std::vector<std::uint8_t>& mask =
                    threshold_mask_cached(mask_cache, input.image, input.width, input.height, input.threshold_switch);
                labels = label_mask_components(mask, input.width, input.height, frame.width, frame.height);
            }
            NestedPassArgs args{&c, enclosing, frame, labels->mask, input.width, input.height, &*labels, acc.points};
            const json value = run_p8_p5d4_passes_guarded(ctx, solvers, args);
            if (value.is_null()) continue;
            record_nested_recovery(ctx, acc, "KV_P5D4_RECOVERY ", i, value);
        }
    }
}

json solve_outline_layout(OutlineRunContext& ctx, const OutlineSolverCalls& solvers, const PrecisionCalls& precision,
                          const OutlineLayoutInput& input) {
    OutlineRunFrame frame;
    frame.width = input.frame_width;
    frame.height = input.frame_height;
    frame.hole_diameter = input.diameter + input.hole_extra;
    frame.pitch = (frame.hole_diameter + input.gap) / std::sqrt(input.density / 100.0);

    LayoutRunScope scope(ctx, input);
    const auto started = std::chrono::steady_clock::now();
    OutlineAccumulator acc;
    LayoutRunCounters counters;
    std::optional<std::string> run_error;
    std::optional<std::vector<std::uint8_t>> mask_cache;

    if (route_outline_contours(ctx, solvers, input.contours, frame, acc, counters)) {
        run_outline_rescue_stages(ctx, solvers, input, frame, mask_cache, acc);
    } else {
        run_error = "cancelled";
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    const double ms = elapsed.count();
    const double place_ms = std::isfinite(ms) && ms >= 0 ? std::round(ms * 1000.0) / 1000.0 : 0.0;

    const PrecisionOutcome outcome = !run_error && !acc.stones.empty()
                                         ? run_outline_precision_stage(precision, acc, input)
                                         : precision_not_attempted(acc);
    json spacing = outline_spacing_metrics(outcome.final_rings, acc.ringDiagnostics, frame.pitch);
    return write_outline_result(acc, counters, run_error, outcome, std::move(spacing), place_ms);
}

}  // namespace corv
