// The typography refinement on large lettering, in one run:
// - the whole refinement (study, eight alternatives, up to 800 per-glyph trials with their audits
//   and exact checks) on a 300 x 300 mm frame and a 1,600 x 1,600 raster of 4 lines of 24 bold
//   block capitals (96 glyphs), with a baseline laid on them; the shares of the study, the audits
//   and the exact inspects are reported;
// - the bound: the embedded study alone on the same request;
// - the audit with its indexed searches, and with the skeleton found once per glyph, beside the
//   scan of every stone, on the baseline and the eight alternatives; the outputs must be identical.
// Goals: the refinement within 10 times the study, and below a quarter of the 121 s work limit.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

#include "lettering/typography_refinement.hpp"

namespace {

using namespace corv;

// Drawing below uses fixed pixel offsets (8, 40, 400, 12, 44) that fit this raster: the last
// letter's ink ends before column 1591 and the last line before row 1548. A smaller raster, more
// lines or more letters per line need those offsets changed too, since the pixel writes have no
// bounds check.
constexpr std::uint64_t kRaster = 1600;
constexpr double kFrame = 300;
constexpr int kLines = 4;
constexpr int kPerLine = 24;

// 5 x 7 block capitals, one string of five cells per row.
struct Capital {
    char ch;
    // Each string must hold at least five characters, because the drawing loop reads columns 0 to
    // 4 without checking the length.
    std::array<const char*, 7> rows;
};
// Letters are taken from this table in turn, modulo its size, and the count runs on across lines:
// line two starts at index 24 % 10 = 4, an E, and line three at 48 % 10 = 8, an A. Over 96 glyphs
// the first six capitals appear ten times and the last four nine times.
constexpr std::array<Capital, 10> kCapitals = {{
    {'C', {".####", "#....", "#....", "#....", "#....", "#....", ".####"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'V', {"#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'N', {"#...#", "##..#", "##..#", "#.#.#", "#..##", "#..##", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
}};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Built once, on the first call, and shared read-only by both benchmarks, so they measure the same
// input. Each calls it before its timed loop, which keeps the drawing out of the figures.
const TypographyRequest& lettering() {
    static const TypographyRequest request = [] {
        TypographyRequest r;
        r.schema = 1;
        r.algorithm = std::string(kTypographyAlgorithm);
        GlyphStudyRequest& s = r.study;
        s.schema = 1;
        s.algorithm = std::string(kGlyphStudyAlgorithm);
        s.width = kRaster;
        s.height = kRaster;
        // Row-major, one byte per pixel: pixel (x, y) is at y * kRaster + x, and 0 means no ink.
        s.alpha.assign(kRaster * kRaster, 0);
        s.physical.width = kFrame;
        s.physical.height = kFrame;
        s.physical.diameter = 2.8;
        s.physical.hole_extra = 0.2;
        s.physical.gap = 0.5;
        // 300 / 1,600 = 0.1875 mm. It turns pixel edges into glyph boxes in mm, and baseline
        // positions in mm back into pixels.
        const double mm = kFrame / static_cast<double>(kRaster);  // per pixel
        // Integer division drops the remainder of 1,600 / 24, so the 24 cells take 1,584 pixels
        // and the left offset of 8 fits in the rest.
        const std::uint64_t cell_w = kRaster / kPerLine;             // 66 pixels a letter
        const std::uint64_t col_w = 12;                               // a bitmap column
        const std::uint64_t row_h = 44;                               // a bitmap row
        const std::uint64_t bold = 5;                                 // strokes widened each side
        // Must come before the loop, which appends the letters to this spec's text; assigning it
        // later would wipe them.
        r.spec = {"t65-bench", "", "sansbold", 60, 0, 0, 1, 0};
        for (int line = 0; line < kLines; ++line) {
            const std::uint64_t top = 40 + static_cast<std::uint64_t>(line) * 400;
            for (int k = 0; k < kPerLine; ++k) {
                // Text, glyph list and ink all grow in this one pass, so glyph order follows
                // reading order. Line breaks enter the text but have no glyph: 99 characters for
                // 96 glyphs.
                const Capital& cap = kCapitals[static_cast<std::size_t>(line * kPerLine + k) % kCapitals.size()];
                const std::uint64_t left = 8 + static_cast<std::uint64_t>(k) * cell_w;
                for (std::uint64_t row = 0; row < 7; ++row)
                    for (std::uint64_t col = 0; col < 5; ++col) {
                        if (cap.rows[row][col] != '#') continue;
                        // The coordinates are unsigned, so the comparison keeps the subtraction
                        // from wrapping below zero. Widened cells overlap their neighbours, which
                        // does no harm because ink is set to 255, not added up.
                        const std::uint64_t x0 = left + col * col_w > bold ? left + col * col_w - bold : 0;
                        for (std::uint64_t y = top + row * row_h; y < top + (row + 1) * row_h; ++y)
                            for (std::uint64_t x = x0; x < left + (col + 1) * col_w + bold; ++x)
                                s.alpha[y * kRaster + x] = 255;
                    }
                r.spec.text += cap.ch;
                // The box spans the full 5 x 7 grid plus the widening, which is horizontal only.
                // For the first letter, columns 3 to 73 and rows 40 to 348 give 0.5625 to 13.6875
                // mm across and 7.5 to 65.25 mm down.
                const double box_left = static_cast<double>(left - bold) * mm;
                const double box_right = static_cast<double>(left + 5 * col_w + bold) * mm;
                const double box_top = static_cast<double>(top) * mm;
                const double box_bottom = static_cast<double>(top + 7 * row_h) * mm;
                r.glyphs.push_back(Glyph{std::string(1, cap.ch), static_cast<std::uint64_t>(line + 1),
                                         static_cast<std::uint64_t>(k + 1),
                                         {box_left, box_right, box_top, box_bottom}, box_right - box_left,
                                         box_bottom - box_top});
            }
            if (line + 1 < kLines) r.spec.text += '\n';
        }
        // The baseline: a square lattice at the pitch plus a little, on ink, offset from every
        // study phase.
        const double step = 3.5 + 0.05;
        // Starting beyond 1.5 mm and stopping short of 298.5 mm keeps a 3 mm hole inside the
        // frame. It also bounds the pixel lookup: 298.5 / 0.1875 = 1,592, below 1,600.
        for (double y = 1.9; y < kFrame - 1.5; y += step)
            for (double x = 1.7; x < kFrame - 1.5; x += step) {
                const auto px = static_cast<std::uint64_t>(x / mm);
                const auto py = static_cast<std::uint64_t>(y / mm);
                // Only the pixel under the centre is tested, so a stone near a stroke's edge may
                // reach past the ink.
                if (s.alpha[py * kRaster + px] != 0)
                    s.baseline.push_back({std::round(x * 10'000) / 10'000, std::round(y * 10'000) / 10'000});
            }
        return r;
    }();
    return request;
}

void BM_TypographyRefine(benchmark::State& state) {
    const TypographyRequest& request = lettering();
    double refine_total = 0;
    double study_total = 0;
    TypographyTimings timings;
    std::uint64_t points = 0;
    bool refused = false;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // This separate run supplies the denominator of ratio_to_study. The refinement does its
        // own study again, reported through timings.study_ms.
        auto study = run_glyph_study(request.study, make_cancel_flag());
        study_total += elapsed_ms(start);
        if (!study) {
            state.SkipWithError(study.error().c_str());
            return;
        }
        timings = {};
        start = std::chrono::steady_clock::now();
        auto result = refine_typography_timed(request, make_cancel_flag(), timings);
        refine_total += elapsed_ms(start);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        points = (*result)["points"].size();
        // A refusal is a valid result, so it becomes a counter and does not fail the run.
        refused = !(*result)["refusal"].is_null();
    }
    const double iterations = static_cast<double>(state.iterations());
    const double refine_ms = refine_total / iterations;
    const double study_ms = study_total / iterations;
    state.counters["refine_ms"] = refine_ms;
    state.counters["study_ms"] = study_ms;
    state.counters["ratio_to_study"] = refine_ms / study_ms;
    state.counters["share_of_121s"] = refine_ms / 121'000;
    // The shares divide the last iteration's timings by the mean refinement time, which describe
    // the same run only while the benchmark is registered with one iteration.
    state.counters["study_share"] = timings.study_ms / refine_ms;
    state.counters["audit_share"] = timings.audit_ms / refine_ms;
    state.counters["inspect_share"] = timings.inspect_ms / refine_ms;
    state.counters["audits"] = static_cast<double>(timings.audits);
    state.counters["inspects"] = static_cast<double>(timings.inspects);
    state.counters["glyphs"] = static_cast<double>(request.glyphs.size());
    state.counters["baseline"] = static_cast<double>(request.study.baseline.size());
    state.counters["points"] = static_cast<double>(points);
    state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_TypographyRefine)->Unit(benchmark::kMillisecond)->Iterations(1);

// The indexed audit and the scan of every stone on the same nine layouts.
void BM_AuditIndexedBesideScan(benchmark::State& state) {
    const TypographyRequest& request = lettering();
    auto study = run_glyph_study(request.study, make_cancel_flag());
    if (!study) {
        state.SkipWithError(study.error().c_str());
        return;
    }
    std::vector<std::vector<PlanePoint>> layouts;
    // The baseline goes first, then the study's alternatives in their order.
    layouts.push_back(request.study.baseline);
    for (const GlyphCandidate& c : study->alternatives) layouts.push_back(c.points);
    double indexed_ms = 0;
    double slotted_ms = 0;
    double scan_ms = 0;
    bool identical = true;
    // Computed once, outside the clock, because it depends on the skeleton and glyphs but not on
    // the stones; slotted_ms therefore leaves out its cost.
    const GlyphSkeletonSlots slots = slot_glyph_skeleton(request.spec, study->skeleton, request.glyphs);
    for (auto _ : state) {
        for (const auto& stones : layouts) {
            // Each variant gets a fresh budget per layout, so work charged by one audit cannot use
            // up another's allowance.
            WorkBudget a(kTypographyBudget, make_cancel_flag(), steady_monotonic_clock());
            WorkBudget b(kTypographyBudget, make_cancel_flag(), steady_monotonic_clock());
            WorkBudget c(kTypographyBudget, make_cancel_flag(), steady_monotonic_clock());
            auto start = std::chrono::steady_clock::now();
            auto indexed = build_glyph_fit_audit(request.spec, request.study.physical, stones, study->skeleton,
                                                 request.glyphs, a);
            indexed_ms += elapsed_ms(start);
            start = std::chrono::steady_clock::now();
            auto slotted = build_glyph_fit_audit(request.spec, request.study.physical, stones, study->skeleton,
                                                 request.glyphs, slots, c);
            slotted_ms += elapsed_ms(start);
            start = std::chrono::steady_clock::now();
            auto scanned = build_glyph_fit_audit_by_scan(request.spec, request.study.physical, stones,
                                                         study->skeleton, request.glyphs, b);
            scan_ms += elapsed_ms(start);
            // Runs after the three clocks have been read, so serialising is not timed. The order
            // of the conditions matters: a failed audit makes the result false before it is
            // dereferenced, and after one mismatch the later comparisons are skipped.
            identical = identical && indexed && scanned && slotted &&
                        write_glyph_audit(*indexed).dump() == write_glyph_audit(*scanned).dump() &&
                        write_glyph_audit(*slotted).dump() == write_glyph_audit(*scanned).dump();
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["indexed_ms"] = indexed_ms / iterations;
    state.counters["slotted_ms"] = slotted_ms / iterations;
    state.counters["scan_ms"] = scan_ms / iterations;
    state.counters["identical"] = identical ? 1 : 0;
    state.counters["skeleton"] = static_cast<double>(study->skeleton.size());
    // A mismatch or a failed audit marks the benchmark as an error, so timings of differing
    // outputs are not taken for a valid comparison.
    if (!identical) state.SkipWithError("the indexed audit differs from the scan");
}
BENCHMARK(BM_AuditIndexedBesideScan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
