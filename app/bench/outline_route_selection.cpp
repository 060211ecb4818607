// The contour route selection over a fixed corpus of 20 generated contours (letter-like polygons,
// with holes and with thin strokes, 150 mm tall), pitch 2.6 mm, hole 2.0 mm, each with 1,000 placed
// stones around it. Reported: median and maximum ms per contour, the time spent in each builder
// (summed over the corpus), beside the anchor: the corner-symmetric base alone (its route layout
// plus its scoring) on the same contours. The selection's labels are compared between runs and
// printed once.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

#include "outline/contour_route.hpp"
#include "outline/outline_fixtures.hpp"
#include "outline/ring_arc.hpp"
#include "outline/route_fixtures.hpp"
#include "outline/route_score.hpp"
#include "outline/run_context.hpp"
#include "outline/trial_grid.hpp"

namespace {

using corv::OutlinePoint;
using corv::Ring;

constexpr double kPitch = 2.6;
constexpr double kHole = 2.0;
constexpr double kFrame = 400;
// A letter that starts at 125 ends at 125 + 150 = 275, as does a shape centred on 200 with a
// radius of 75, so 125 mm of the frame stay free above and below for placed stones.
constexpr double kTall = 150;
const corv::RouteLayoutFrame kLayoutFrame{kFrame, kFrame, kHole, kPitch};

// The corpus first leaves placed empty and fills it in a second pass, because the stones are
// generated from the finished ring.
struct Contour {
    std::string name;
    Ring ring;
    std::vector<Ring> holes;
    std::vector<OutlinePoint> placed;
};

// Polygons of strokes of width w: a T, a cross and an L with a stem of height h.
Ring thin_t(double x, double y, double h, double w) {
    // The bar's thickness is taken out of h, not added to it: with h 150 and w 2.4 the stem ends
    // at y + 147.6 and the bar fills the last 2.4 mm. The bar is 105 mm wide and centred on the
    // stem.
    const double bar = 0.7 * h;
    const double cx = x + bar / 2;
    return {{cx - w / 2, y}, {cx + w / 2, y}, {cx + w / 2, y + h - w}, {x + bar, y + h - w},
            {x + bar, y + h},  {x, y + h},      {x, y + h - w},         {cx - w / 2, y + h - w}};
}

// The twelve corners run in ring order from the foot of the lower arm. w must stay below h, or the
// inner corners pass the outer ones and the outline is no longer a cross.
Ring thin_cross(double cx, double cy, double h, double w) {
    const double a = h / 2;
    const double b = w / 2;
    return {{cx - b, cy - a}, {cx + b, cy - a}, {cx + b, cy - b}, {cx + a, cy - b}, {cx + a, cy + b}, {cx + b, cy + b},
            {cx + b, cy + a}, {cx - b, cy + a}, {cx - b, cy + b}, {cx - a, cy + b}, {cx - a, cy - b}, {cx - b, cy - b}};
}

Ring thin_l(double x, double y, double h, double w) {
    return {{x, y}, {x + 0.6 * h, y}, {x + 0.6 * h, y + w}, {x + w, y + w}, {x + w, y + h}, {x, y + h}};
}

// Three arms point at 90, 210 and 330 degrees. Each adds three points, the inner corner on one
// side and its two end corners; its other inner corner is the first point of the next arm, so nine
// points close the outline.
Ring thin_y(double cx, double cy, double arm, double w) {
    Ring out;
    for (int k = 0; k < 3; ++k) {
        const double a = std::numbers::pi / 2 + 2 * std::numbers::pi * k / 3;
        const double ux = std::cos(a);
        const double uy = std::sin(a);
        const double h = w / 2;
        // Distance from the centre, along an arm, at which its edge meets the edge of the
        // neighbouring arm 120 degrees away. For w 2.2 it is 1.1 / tan(60 degrees), about 0.64 mm.
        const double base = h / std::tan(std::numbers::pi / 3);
        out.push_back({cx + ux * base + uy * h, cy + uy * base - ux * h});
        out.push_back({cx + ux * arm + uy * h, cy + uy * arm - ux * h});
        out.push_back({cx + ux * arm - uy * h, cy + uy * arm + ux * h});
    }
    return out;
}

// cy is the middle of the height, not the centroid. The hole of the "A" (cy 185, h 80) therefore
// runs from 145 to 225 inside an outer triangle from 125 to 275, which leaves 20 mm below it.
Ring triangle(double cx, double cy, double h) {
    return {{cx - 0.55 * h, cy - h / 2}, {cx + 0.55 * h, cy - h / 2}, {cx, cy + h / 2}};
}

// Built on the first call and then shared, so both benchmarks measure the same polygons and the
// same placed stones.
const std::vector<Contour>& corpus() {
    static const std::vector<Contour> c = [] {
        namespace t = corv::test;
        const double x = 125;
        const double y = 125;
        const double cx = 200;
        const double cy = 200;
        std::vector<Contour> out;
        out.push_back({"L", t::letter_l(x, y, kTall), {}, {}});
        out.push_back({"T", t::letter_t(x, y, kTall), {}, {}});
        out.push_back({"E", t::letter_e(x, y, kTall), {}, {}});
        out.push_back({"C", t::letter_c(x, y, kTall, 96), {}, {}});
        out.push_back({"star5", t::star(cx, cy, 75, 30, 5), {}, {}});
        out.push_back({"star7", t::star(cx, cy, 75, 45, 7, 0.2), {}, {}});
        out.push_back({"O", t::circle(cx, cy, 75, 360), {t::circle(cx, cy, 60, 300)}, {}});
        // The wall is the difference of the radii, 75 - 72.6 = 2.4 mm; the thin frame gets the
        // same wall from 55 - 52.6.
        out.push_back({"thin O", t::circle(cx, cy, 75, 360), {t::circle(cx, cy, 72.6, 360)}, {}});
        out.push_back({"thin frame", t::rect(cx - 55, cy - 75, cx + 55, cy + 75), {t::rect(cx - 52.6, cy - 72.6, cx + 52.6, cy + 72.6)}, {}});
        out.push_back({"B", t::rect(cx - 50, cy - 75, cx + 50, cy + 75),
                       {t::rect(cx - 35, cy - 60, cx + 35, cy - 5), t::rect(cx - 35, cy + 5, cx + 35, cy + 60)}, {}});
        out.push_back({"A", triangle(cx, cy, kTall), {triangle(cx, cy - 15, 80)}, {}});
        // Stroke widths of 2.2 and 2.4 lie between the hole diameter 2.0 and the pitch 2.6: one
        // stone fits across the stroke, but two side by side do not.
        out.push_back({"thin L", thin_l(x, y, kTall, 2.4), {}, {}});
        out.push_back({"thin T", thin_t(x, y, kTall, 2.4), {}, {}});
        out.push_back({"thin cross", thin_cross(cx, cy, kTall, 2.2), {}, {}});
        out.push_back({"thin Y", thin_y(cx, cy, 75, 2.2), {}, {}});
        out.push_back({"bar", t::rect(cx - 75, cy - 1.2, cx + 75, cy + 1.2), {}, {}});
        out.push_back({"ellipse", t::ellipse(cx, cy, 50, 75, 360), {}, {}});
        out.push_back({"circle", t::circle(cx, cy, 75, 360), {}, {}});
        const t::Region wob = t::wobbly_region(cx, cy, 75, 360, 2, 24);
        out.push_back({"holed blob", wob.outer, wob.holes, {}});
        // The corners are fractions of the height: a stroke of 0.016 becomes 0.016 * 150 = 2.4 mm,
        // like the other thin shapes.
        out.push_back({"thin E", t::scaled({{0, 0}, {0.7, 0}, {0.7, 0.016}, {0.016, 0.016}, {0.016, 0.492}, {0.6, 0.492},
                                             {0.6, 0.508}, {0.016, 0.508}, {0.016, 0.984}, {0.7, 0.984}, {0.7, 1}, {0, 1}},
                                            x, y, kTall),
                       {}, {}});
        // Seeds run from 31 in list order, so a contour inserted in the middle changes the seeds
        // of all later ones and makes their times incomparable with earlier results. New contours
        // belong at the end.
        std::uint64_t seed = 31;
        for (Contour& k : out) k.placed = t::stones_around(k.ring, 0.6 * kPitch, 12, kPitch, 1000, seed++);
        return out;
    }();
    return c;
}

// The engine's builders, each call timed.
class TimedBuilders : public corv::ContourRouteBuilders {
public:
    // Total per key over every contour and iteration this object serves; nothing clears it, so the
    // reader must divide by the iterations.
    std::map<std::string, double> ms;

    // The interval ends before the map is touched, because the right side of += is evaluated
    // first, so the lookup is not charged to this key. The result is held in a variable, so f must
    // return a value.
    template <class F>
    auto timed(const std::string& key, F&& f) {
        const auto start = std::chrono::steady_clock::now();
        auto out = f();
        ms[key] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return out;
    }

    // The call names the base class explicitly, here and in the other overrides; an unqualified
    // call would dispatch back to the override and recurse without end.
    corv::RingWidthProfile width_profile(corv::OutlineRunContext& ctx, const corv::ContourRouteContext& c) override {
        return timed("profile", [&] { return ContourRouteBuilders::width_profile(ctx, c); });
    }
    std::optional<corv::RouteRecord> route_layout(corv::OutlineRunContext& ctx, const corv::ContourRouteContext& c,
                                                  bool tips, bool bar, std::string_view name) override {
        // Only this exact name counts as the base layout. If the engine's label changes, its time
        // moves silently into "specialized", the sum of all other layouts.
        return timed(name == "p2_v26_corner_sym" ? "corner_sym" : "specialized",
                     [&] { return ContourRouteBuilders::route_layout(ctx, c, tips, bar, name); });
    }
    std::optional<corv::RouteRecord> v25_control(corv::OutlineRunContext& ctx, const corv::ContourRouteContext& c) override {
        return timed("v25_control", [&] { return ContourRouteBuilders::v25_control(ctx, c); });
    }
    std::optional<corv::RouteRecord> uniform_smooth(corv::OutlineRunContext& ctx,
                                                    const corv::ContourRouteContext& c) override {
        return timed("uniform_smooth", [&] { return ContourRouteBuilders::uniform_smooth(ctx, c); });
    }
    std::optional<corv::RouteRecord> closed_medial_ring(corv::OutlineRunContext& ctx,
                                                        const corv::ContourRouteContext& c) override {
        return timed("closed_medial_ring", [&] { return ContourRouteBuilders::closed_medial_ring(ctx, c); });
    }
    std::optional<corv::RouteRecord> open_medial_chain(corv::OutlineRunContext& ctx, const corv::ContourRouteContext& c,
                                                       const corv::RingWidthProfile& p) override {
        return timed("open_medial_chain", [&] { return ContourRouteBuilders::open_medial_chain(ctx, c, p); });
    }
    std::optional<corv::RouteRecord> branched_medial_graph(corv::OutlineRunContext& ctx,
                                                           const corv::ContourRouteContext& c,
                                                           const corv::RingWidthProfile& p) override {
        return timed("branched_medial_graph", [&] { return ContourRouteBuilders::branched_medial_graph(ctx, c, p); });
    }
    std::optional<corv::RouteScore> score(corv::OutlineRunContext& ctx, const corv::ContourRouteContext& c,
                                          const corv::RouteRecord& r, const corv::ScoreBound& b) override {
        return timed("score", [&] { return ContourRouteBuilders::score(ctx, c, r, b); });
    }

};

corv::OutlineRunContext run_context() {
    corv::OutlineRunContext ctx;
    ctx.switches = corv::OutlineRunSwitches::entry_values();
    ctx.prefix_cache = corv::SharedPrefixCache::fresh(true, true);
    // The switches must be set before this line, since the route state is derived from them.
    ctx.route = corv::RouteState::for_run(ctx.switches, 0);
    return ctx;
}

// Takes a copy, so the caller's list keeps its corpus order for the printed table. An even count
// gives the upper middle value, not a mean: of 20 times, the 11th smallest. The list must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<std::string> labels_of_run(TimedBuilders& builders, std::vector<double>& per_contour) {
    std::vector<std::string> labels;
    for (const Contour& k : corpus()) {
        // A fresh context per contour keeps one contour's cached grids from speeding up the next.
        // It is made before the clock starts, so its setup is not counted.
        corv::OutlineRunContext ctx = run_context();
        const auto start = std::chrono::steady_clock::now();
        const nlohmann::json route =
            corv::solve_contour_v26(ctx, builders, k.ring, std::nullopt, k.holes, kLayoutFrame, k.placed);
        per_contour.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // A result that is not an object means no route was found and still gets a label, so
        // labels and times stay aligned with the corpus. The json is const, so both keys must
        // exist in an object result.
        labels.push_back(route.is_object() ? route["meta"]["selectedRoute"].get<std::string>() : "unresolved");
    }
    return labels;
}

void BM_ContourRouteSelection(benchmark::State& state) {
    std::vector<std::string> first;
    std::vector<double> per_contour;
    TimedBuilders builders;
    bool stable = true;
    for (auto _ : state) {
        std::vector<double> times;
        const auto labels = labels_of_run(builders, times);
        // An empty list marks the first iteration; this works because the corpus is never empty.
        if (first.empty()) {
            first = labels;
            per_contour = times;
        } else {
            stable = stable && labels == first;
            // Keeps the fastest run of each contour: times of 12, 9 and 10 ms leave 9.
            for (std::size_t i = 0; i < times.size(); ++i) per_contour[i] = std::min(per_contour[i], times[i]);
        }
    }
    if (!stable) {
        state.SkipWithError("the labels changed between runs");
        return;
    }
    state.counters["median_ms"] = median(per_contour);
    state.counters["max_ms"] = *std::max_element(per_contour.begin(), per_contour.end());
    // These are means over the iterations, whereas the median and maximum above come from the
    // fastest runs, so the builder times need not add up to them.
    for (const auto& [name, ms] : builders.ms) state.counters[name + "_ms"] = ms / static_cast<double>(state.iterations());
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Goes to stderr so that the table does not mix with the benchmark report on stdout.
        std::fprintf(stderr, "%-12s %-26s %8.2f ms\n", corpus()[i].name.c_str(), first[i].c_str(), per_contour[i]);
    }
}
// A fixed count avoids the library's trial calls, each of which would solve the whole corpus and
// print the table again.
BENCHMARK(BM_ContourRouteSelection)->Unit(benchmark::kMillisecond)->Iterations(3);

// The anchor: the corner-symmetric base and its unbounded score, nothing else.
void BM_CornerSymmetricBaseAlone(benchmark::State& state) {
    // Starts at infinity so that the first measured time always replaces it.
    std::vector<double> per_contour(corpus().size(), INFINITY);
    for (auto _ : state) {
        for (std::size_t i = 0; i < corpus().size(); ++i) {
            const Contour& k = corpus()[i];
            corv::OutlineRunContext ctx = run_context();
            const auto start = std::chrono::steady_clock::now();
            // Declared after ctx and alive to the end of the loop body, so it covers both layout
            // and scoring and ends before the context does.
            const corv::SmallRegionScope scope(ctx);
            const std::vector<double> cum = corv::cumulative_ring_lengths(k.ring);
            std::vector<corv::RingCorner> corners;
            for (const corv::RingCorner& c : corv::find_ring_corners(k.ring, cum, cum.back(), 2.2, 42)) {
                // Only convex corners that turn by at least 50 degrees are passed on; one of 49 is
                // dropped.
                if (c.convex && c.turn_deg >= 50) corners.push_back(c);
            }
            // The plain builders, not the timed ones, so no per-call clock or map work enters the
            // anchor.
            corv::ContourRouteBuilders builders;
            corv::ContourRouteContext c;
            c.ring = k.ring;
            c.cumulative = cum;
            c.length = cum.back();
            // The route ring is the contour itself, so the ring and boundary fields get the same
            // points and lengths.
            c.boundary = k.ring;
            c.boundary_cumulative = cum;
            c.boundary_length = cum.back();
            c.holes = k.holes;
            c.frame = kLayoutFrame;
            c.placed = k.placed;
            c.corners = corners;
            // Without a layout there is nothing to score, and the time then covers the failed
            // attempt alone.
            if (const auto r = builders.route_layout(ctx, c, false, false, "p2_v26_corner_sym")) {
                benchmark::DoNotOptimize(builders.score(ctx, c, *r, corv::NoBound{}));
            }
            per_contour[i] = std::min(
                per_contour[i], std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.counters["median_ms"] = median(per_contour);
    state.counters["max_ms"] = *std::max_element(per_contour.begin(), per_contour.end());
}
BENCHMARK(BM_CornerSymmetricBaseAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
