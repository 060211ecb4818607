// The fit assessment's final verdict at the request limits, in one run:
// - "final" on 96 block capitals A, R, S and T (4 lines of 24) on a 300 x 300 mm frame rastered at
//   1,600 x 1,600 pixels, with 50,000 stone centres on the letters' centre lines, 10,000 counter
//   centres and the pixels that "probes" names as samples; the whole call is timed;
// - the bound: the nearest-stone questions of that call (ink support, counter clearance, letter
//   separation) answered by scanning every centre and every pair, on the same input;
// - letter separation alone on two overlapping glyph boxes holding 25,000 stones each, spread over
//   wide boxes and packed into narrow tall ones, beside the scan of every pair.
// The outputs must be identical. Goals: at least 20 times faster than the scans, and the final call
// under 2 s on 2 cores.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"
#include "lettering/feature_support.hpp"
#include "lettering/fit_assessment.hpp"
#include "lettering/glyph_anatomy.hpp"
#include "lettering/letter_separation.hpp"
#include "lettering/work_budget.hpp"

namespace {

using namespace corv;
using json = nlohmann::json;

// At 1,600 pixels over 300 mm a pixel step is 0.1875 mm, which the raster loop uses to turn
// millimetres into pixel columns and rows.
constexpr std::uint64_t kRaster = 1600;
constexpr double kFrame = 300;
constexpr int kLines = 4;
constexpr int kPerLine = 24;
constexpr std::size_t kCentres = 50'000;
constexpr std::size_t kCounters = 10'000;
constexpr double kColumnMM = 2;  // one bitmap cell
constexpr double kRowMM = 8;

// One letter as a bitmap of 7 rows by 5 columns, where '#' marks ink. With cells of 2 x 8 mm a
// letter is 10 mm wide and 56 mm tall.
struct Capital {
    char ch;
    std::array<const char*, 7> rows;
};
constexpr std::array<Capital, 4> kCapitals = {{
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
}};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Cell {
    double x0, y0;  // top left, mm
};

// The request together with the plain values it was built from. The scans read centres, glyphs and
// counters from here instead of unpacking them from the request's JSON, so these copies must stay
// equal to what the request carries.
struct FinalInput {
    FitRequest request;
    std::vector<std::uint8_t> raster;
    std::vector<FitPoint> centres;
    json glyphs;
    json counters;
};

// The text's anchor is the frame origin, unrotated, so text-local and design coordinates agree.
const FinalInput& final_input() {
    // Built once, on the first call, and then shared by both benchmarks. Callers ask for it before
    // they start their own clocks, so the cost of building it stays out of the reported times.
    static const FinalInput input = [] {
        FinalInput in;
        FitRequest& r = in.request;
        r.schema = 1;
        r.algorithm = std::string(kFitAlgorithm);
        r.operation = "final";
        r.physical.width = kFrame;
        r.physical.height = kFrame;
        r.physical.diameter = 1.5;
        r.physical.hole_extra = 0.2;
        r.physical.gap = 0.3;
        r.physical.density = 100;
        r.region = {0, 0, kFrame, kFrame};
        r.spec = {"fit-bench", "", "block", 56, 0, 0, 1, 0};
        r.original_spec = make_shared_json(json{{"id", "fit-bench"}});

        // cells and glyph_of_cell run in parallel: entry i of the second is the index in in.glyphs
        // of the letter that owns cell i. Push to both or to neither.
        std::vector<Cell> cells;
        std::vector<std::size_t> glyph_of_cell;
        in.glyphs = json::array();
        for (int line = 0; line < kLines; ++line) {
            // Lines start at 10, 82, 154 and 226 mm, so the last one ends at 226 + 56 = 282 mm,
            // inside the 300 mm frame.
            const double top = 10 + line * 72.0;
            std::string text;
            for (int k = 0; k < kPerLine; ++k) {
                // 24 letters per line is a multiple of the 4 capitals, so the lines all read ARST
                // six times over.
                const Capital& cap = kCapitals[static_cast<std::size_t>(line * kPerLine + k) % kCapitals.size()];
                // A pitch of 12.4 mm leaves 2.4 mm between the 10 mm boxes. The last letter starts
                // at 1 + 23 * 12.4 = 286.2 mm and ends at 296.2 mm.
                const double left = 1 + k * 12.4;
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col) {
                        if (cap.rows[static_cast<std::size_t>(row)][col] != '#') continue;
                        cells.push_back({left + col * kColumnMM, top + row * kRowMM});
                        // The glyph itself is appended after its cells, so the current size is
                        // already the index it will get. Moving the append above this loop would
                        // shift the index by one.
                        glyph_of_cell.push_back(in.glyphs.size());
                    }
                text += cap.ch;
                in.glyphs.push_back(json{{"char", std::string(1, cap.ch)},
                                         {"line", line + 1},
                                         {"index", k + 1},
                                         {"box", json{{"left", left}, {"right", left + 5 * kColumnMM},
                                                      {"top", top}, {"bottom", top + 7 * kRowMM}}},
                                         {"advanceMM", 5 * kColumnMM},
                                         {"coverage", 0.95},
                                         {"centers", 0},
                                         {"components", 1}});
            }
            r.boxes.push_back(TextBox{text, 297, 56, 1, 298, top, top + 56});
        }
        r.spec.text = "ARST";

        // The ink: every pixel whose design position lies in an ink cell.
        in.raster.assign(kRaster * kRaster, 0);
        const double mm = kFrame / static_cast<double>(kRaster);
        // ceil on both edges takes the pixels whose position is at or past the left edge and
        // before the right one. A cell from 1 to 3 mm gives 1 / 0.1875 = 5.33, rounded up to 6,
        // and 3 / 0.1875 = 16, so columns 6 to 15 are inked. Rows work the same way.
        for (const Cell& c : cells) {
            const auto c0 = static_cast<std::uint64_t>(std::ceil(c.x0 / mm));
            const auto c1 = static_cast<std::uint64_t>(std::ceil((c.x0 + kColumnMM) / mm));
            const auto r0 = static_cast<std::uint64_t>(std::ceil(c.y0 / mm));
            const auto r1 = static_cast<std::uint64_t>(std::ceil((c.y0 + kRowMM) / mm));
            for (std::uint64_t row = r0; row < r1; ++row)
                for (std::uint64_t col = c0; col < c1; ++col) in.raster[col + row * kRaster] = 255;
        }

        // The centres: evenly down the middle of every ink cell, 50,000 in all.
        const std::size_t per_cell = kCentres / cells.size();
        const std::size_t extra = kCentres % cells.size();
        json points = json::array();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const std::size_t n = per_cell + (i < extra ? 1 : 0);
            for (std::size_t j = 0; j < n; ++j) {
                // The half step centres the row of stones in its cell: with n = 33 they lie 8 / 33
                // = 0.242 mm apart, and the first is 0.121 mm below the cell's top. None falls on
                // a cell edge.
                const FitPoint p{cells[i].x0 + kColumnMM / 2,
                                 cells[i].y0 + kRowMM * (static_cast<double>(j) + 0.5) / static_cast<double>(n)};
                in.centres.push_back(p);
                points.push_back(json{{"x", p.x}, {"y", p.y}});
                // Counts the stones into the owning glyph, which started at 0. The count has to be
                // finished before in.glyphs is copied into the request below.
                auto& centers = in.glyphs[glyph_of_cell[i]]["centers"];
                centers = centers.get<int>() + 1;
            }
        }

        // The counters: random points inside the glyph boxes.
        std::mt19937_64 random(20261218);
        // The engine has a fixed seed, so repeated runs of the same build measure the same
        // counters.
        std::uniform_real_distribution<double> unit(0, 1);
        in.counters = json::array();
        for (std::size_t i = 0; i < kCounters; ++i) {
            // Counters go round the 96 glyphs in turn, so a box gets 104 or 105 of them.
            const json& box = in.glyphs[i % in.glyphs.size()]["box"];
            const double x = box["left"].get<double>() + unit(random) * 5 * kColumnMM;
            const double y = box["top"].get<double>() + unit(random) * 7 * kRowMM;
            in.counters.push_back(json{{"x", x}, {"y", y}});
        }
        // The glyphs and counters travel on the first point. This copies them, so it must come
        // after both are complete and before points is moved away on the next statement.
        points[0]["audit66"] = json{{"after", in.glyphs}, {"counterCenters", in.counters}};
        r.generated = make_shared_json(json{{"points", std::move(points)}, {"hex", "#000000"}});
        r.width = kRaster;
        r.height = kRaster;

        // The samples the page would send: the probed pixels' alpha, in the order named.
        FitRequest probes = r;
        probes.operation = "probes";
        auto named = assess_fit(probes, make_cancel_flag());
        if (named) {
            for (const json& index : (*named)["indices"]) {
                const auto i = index.get<std::uint64_t>();
                // Pairs the pixel's index with its alpha, 255 on ink and 0 elsewhere.
                r.samples.push_back({i, in.raster[i]});
            }
        }
        return in;
    }();
    return input;
}

// The nearest-stone answers of one final call, by scanning every centre and every pair.
struct ScanAnswers {
    std::vector<json> support;    // per feature: samples and support
    std::vector<json> clearance;  // per counter
    std::vector<json> gaps;       // per neighbouring pair
};

// Distance from p to the nearest of the points listed in among, or infinity when none is left to
// compare. exclude is an index, not a position: another stone at the very same place still counts,
// at distance 0. An index past the end excludes nothing.
double scan_nearest(std::span<const FitPoint> points, std::span<const std::size_t> among, const FitPoint& p,
                    std::size_t exclude) {
    double best = INFINITY;
    for (std::size_t j : among) {
        if (j == exclude) continue;
        best = std::fmin(best, safe_hypot(p.x - points[j].x, p.y - points[j].y));
    }
    return best;
}

// Indices of the points inside the glyph's box, in ascending order. A search that returns
// local.size() ends the loop. Groups may overlap: a stone in two boxes appears in both.
std::vector<std::size_t> scan_group(std::span<const FitPoint> local, const json& glyph) {
    const json& b = glyph["box"];
    const GlyphBox box{b["left"].get<double>(), b["right"].get<double>(), b["top"].get<double>(),
                       b["bottom"].get<double>()};
    std::vector<std::size_t> group;
    for (std::size_t i = next_point_in_glyph_box(local, box, 0); i < local.size();
         i = next_point_in_glyph_box(local, box, i + 1))
        group.push_back(i);
    return group;
}

// Compares each glyph with the one before it in the array, so glyphs must come in reading order.
// Groups are collected first because a glyph can belong to two pairs.
json scan_gaps(const FitRequest& r, std::span<const FitPoint> centres, const json& glyphs) {
    const std::vector<FitPoint> local = text_local_points(r.spec, centres);
    json gaps = json::array();
    std::vector<std::vector<std::size_t>> groups;
    for (const json& g : glyphs) groups.push_back(scan_group(local, g));
    for (std::size_t i = 1; i < glyphs.size(); ++i) {
        // The last letter of one line and the first of the next are not neighbours: 4 lines of 24
        // letters give 4 * 23 = 92 gaps.
        if (glyphs[i - 1]["line"] != glyphs[i]["line"]) continue;
        double best = INFINITY;
        // Passing a as the excluded index keeps a stone that lies in both boxes from being its own
        // nearest neighbour, which would force the distance to 0 and the gap to -1.7 mm.
        for (std::size_t a : groups[i - 1]) best = std::fmin(best, scan_nearest(local, groups[i], local[a], a));
        // Centre distance less one hole diameter, which is half a hole at either end: centres 2 mm
        // apart with 1.5 + 0.2 mm holes leave 0.3 mm.
        gaps.push_back(finite_or_null(best - r.physical.diameter - r.physical.hole_extra));
    }
    return gaps;
}

ScanAnswers scan_final(const FinalInput& in) {
    const FitRequest& r = in.request;
    ScanAnswers out;
    // Alpha by pixel index, so that a sample's ink can be looked up directly. Sampling below must
    // stay within the pixels the probes call named, since at() throws for an index that is absent.
    std::unordered_map<std::uint64_t, std::uint8_t> samples;
    for (const FitAlphaSample& s : r.samples) samples.emplace(s.index, s.alpha);
    std::vector<std::size_t> all(in.centres.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const double reach = feature_reach(r.physical);
    // One budget serves the sampling of all glyphs together.
    WorkBudget work(kFitWork, make_cancel_flag(), steady_monotonic_clock());
    for (const json& glyph : in.glyphs) {
        auto parts = sample_glyph_anatomy(glyph, r.spec, r.physical.width, r.physical.height, r.width, r.height, work);
        for (const PartSamples& part : *parts) {
            std::uint64_t ink = 0;
            std::uint64_t supported = 0;
            for (const AnatomySample& s : part.samples) {
                if (samples.at(s.index) < kInkAlpha) continue;
                ++ink;
                // One stone within reach is enough, so the scan stops there and a sample counts
                // once however many stones surround it. An unsupported sample costs the full
                // 50,000 distances.
                for (const FitPoint& c : in.centres) {
                    if (safe_hypot(s.x - c.x, s.y - c.y) <= reach) {
                        ++supported;
                        break;
                    }
                }
            }
            // Makes a two-element array of ink samples and supported share, for example [40, 0.75]
            // when 30 of 40 are supported. A part without ink gets null instead of a division by
            // zero.
            out.support.push_back(json{ink, ink == 0 ? json(nullptr)
                                                     : json(static_cast<double>(supported) / static_cast<double>(ink))});
        }
    }
    // Half the hole, (1.5 + 0.2) / 2 = 0.85 mm. A counter nearer than that to a stone's centre
    // gets a negative clearance.
    const double radius = (r.physical.diameter + r.physical.hole_extra) / 2;
    for (const json& counter : in.counters) {
        const FitPoint p{counter["x"].get<double>(), counter["y"].get<double>()};
        // all.size() is no valid index, so no stone is excluded here: a counter is not itself a
        // stone. With 10,000 counters this makes 500 million distances.
        out.clearance.push_back(finite_or_null(scan_nearest(in.centres, all, p, all.size()) - radius));
    }
    const json gaps = scan_gaps(r, in.centres, in.glyphs);
    out.gaps.assign(gaps.begin(), gaps.end());
    return out;
}

// Sizes are compared first, so the loops can index both sides by the same i. Numbers must be
// exactly equal, with no tolerance, so the two sides have to do the same arithmetic in the same
// order.
bool same_answers(const json& result, const ScanAnswers& scan) {
    const json& features = result["features"];
    const json& counters = result["counters"];
    const json& pairs = result["letterSeparation"];
    if (features.size() != scan.support.size() || counters.size() != scan.clearance.size() ||
        pairs.size() != scan.gaps.size()) {
        return false;
    }
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (json{features[i]["samples"], features[i]["support"]} != scan.support[i]) return false;
    }
    for (std::size_t i = 0; i < counters.size(); ++i) {
        if (counters[i]["remainingCenterClearanceMM"] != scan.clearance[i]) return false;
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i]["minimumHoleGapMM"] != scan.gaps[i]) return false;
    }
    return true;
}

// Times the call inside the benchmark loop, then runs the scans once after it, so their time goes
// into scan_ms and not into the time the framework reports.
void BM_FitFinal(benchmark::State& state) {
    const FinalInput& in = final_input();
    double final_ms = 0;
    json result;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = assess_fit(in.request, make_cancel_flag());
        final_ms += elapsed_ms(start);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        result = std::move(*answer);
    }
    const auto start = std::chrono::steady_clock::now();
    const ScanAnswers scan = scan_final(in);
    const double scan_ms = elapsed_ms(start);
    const bool identical = same_answers(result, scan);
    const double ms = final_ms / static_cast<double>(state.iterations());
    state.counters["final_ms"] = ms;
    state.counters["scan_ms"] = scan_ms;
    state.counters["scan_ratio"] = scan_ms / ms;
    state.counters["centres"] = static_cast<double>(in.centres.size());
    state.counters["samples"] = static_cast<double>(in.request.samples.size());
    state.counters["features"] = static_cast<double>(result["features"].size());
    state.counters["counters"] = static_cast<double>(result["counters"].size());
    state.counters["identical"] = identical ? 1 : 0;
    // Differing answers turn the run into an error, so a fast but different result cannot pass as
    // a speedup.
    if (!identical) state.SkipWithError("the final call's nearest-stone answers differ from the scans");
}
BENCHMARK(BM_FitFinal)->Unit(benchmark::kMillisecond)->Iterations(1);

// Two neighbouring glyphs whose boxes overlap by half, 25,000 stones in each: spread over boxes
// 40 x 40 mm (argument 0) or packed into boxes 2 mm wide and 300 mm tall (argument 1).
void BM_SeparationWorstCase(benchmark::State& state) {
    const bool narrow = state.range(0) == 1;
    const double width = narrow ? 2 : 40;
    const double height = narrow ? 300 : 40;
    // Borrows the text spec and the stone sizes from the shared request. The stones and glyphs it
    // carries are not used here.
    FitRequest r = final_input().request;
    const json glyphs = json::array(
        {json{{"char", "M"}, {"line", 1}, {"index", 1},
              {"box", json{{"left", 0}, {"right", width}, {"top", 0}, {"bottom", height}}}},
         json{{"char", "W"}, {"line", 1}, {"index", 2},
              {"box", json{{"left", width / 2}, {"right", 1.5 * width}, {"top", 0}, {"bottom", height}}}}});
    // 37,500 stones over 1.5 box widths: 25,000 in each box, 12,500 of them in both.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<FitPoint> centres(37'500);
    // In the wide case x runs from 0 to just under 60 mm over boxes at 0 to 40 and 20 to 60, so
    // about a third of the stones fall in both. The factor 0.9999 keeps x short of the second
    // box's right edge, 59.994 mm at most.
    for (FitPoint& p : centres) p = {unit(random) * 1.5 * width * 0.9999, unit(random) * height};
    double ms = 0;
    json pairs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pairs = measure_letter_separation(r.spec, r.physical.diameter, r.physical.hole_extra, centres, glyphs);
        ms += elapsed_ms(start);
    }
    const auto start = std::chrono::steady_clock::now();
    // With about 25,000 stones in either group this compares some 625 million pairs.
    const json scanned = scan_gaps(r, centres, glyphs);
    const double scan_ms = elapsed_ms(start);
    const bool identical = pairs.size() == 1 && pairs[0]["minimumHoleGapMM"] == scanned[0];
    ms /= static_cast<double>(state.iterations());
    state.counters["separation_ms"] = ms;
    state.counters["scan_ms"] = scan_ms;
    state.counters["scan_ratio"] = scan_ms / ms;
    state.counters["identical"] = identical ? 1 : 0;
    if (!identical) state.SkipWithError("the separation differs from the scan of every pair");
}
BENCHMARK(BM_SeparationWorstCase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
