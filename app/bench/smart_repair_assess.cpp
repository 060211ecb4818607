// The Smart Repair layout assessment on its shared benchmark fixture: 50,000 stones on a hex lattice
// of 221 stones per row at the nominal pitch (diameter 2, hole allowance 0.2, gap 0.5 raised to
// 0.51, pitch 2.71) inside a 600 x 600 mm frame, with one closed outline of 20,000 points around
// the lattice. The anchor is a plain neighbour count over flat coordinate arrays with the same
// cell grid and reach: what finding the neighbours costs at the least.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/json.hpp"
#include "repair/layout_assessment.hpp"
#include "repair_lattice.hpp"

namespace {

using nlohmann::json;
using namespace corv;

// The nominal pitch: two hole radii of 1.1 (diameter 2 plus allowance 0.2, halved) and the raised
// gap 0.51 add up to 2.71.
constexpr double kCell = 2.71;  // (2 x 1.1 + 0.51) / 1
// 2.5 cells is 6.775 mm. The anchor's search window of three cells each way depends on this
// factor, so a larger one needs a wider window.
constexpr double kReach = 2.5 * kCell;

// Holds the layout twice: as JSON stones for the assessment and as flat coordinates for the
// anchor. Index i must mean the same stone in both, or the two benchmarks would measure different
// layouts.
struct Fixture {
    std::vector<json> stones;
    std::vector<double> xs;
    std::vector<double> ys;
    json settings = {{"width", 600}, {"height", 600}, {"diameter", 2}, {"holeExtra", 0.2}, {"gap", 0.5}};
    json source;
};

// Built on the first call and shared by both benchmarks, which fetch it before their timed loops,
// so building the lattice is not measured.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        bench::RepairLattice lattice = bench::repair_hex_lattice(0, 0);
        out.stones = std::move(lattice.stones);
        // Reads out.stones because lattice.stones has just been moved from.
        for (const json& stone : out.stones) {
            out.xs.push_back(stone["x"].get<double>());
            out.ys.push_back(stone["y"].get<double>());
        }
        out.source = *lattice.settings.source.model;
        return out;
    }();
    return f;
}

// The request is filled once and reused, so only the assessment call lies between the two clock
// readings. Moving the reply out and checking for errors happen after the time is taken.
void BM_assess(benchmark::State& state) {
    const Fixture& f = fixture();
    RepairAssessRequest request;
    request.stones = f.stones;
    request.settings = f.settings;
    request.source = f.source;
    request.protection = json{{"protectManual", true}};
    request.cancel = make_cancel_flag();
    json reply;
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = assess_smart_repair(request);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        reply = std::move(*result);
    }
    // The counters below come from the last iteration's reply, while the time is a mean over all
    // of them.
    if (!reply["complete"].get<bool>()) state.SkipWithError("assessment incomplete");
    const double tests = reply["neighborTests"].get<double>();
    const double ms = total_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["neighborTests"] = tests;
    state.counters["ns_per_test"] = ms * 1e6 / tests;
}

// The same neighbours from a dense cell table over flat arrays, counted only.
void BM_anchor_neighbour_count(benchmark::State& state) {
    // The cell table is rebuilt in every iteration, so the anchor's time covers building the grid
    // as well as searching it.
    const Fixture& f = fixture();
    double total_ms = 0.0;
    std::uint64_t tests = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t n = f.xs.size();
        std::int64_t columns = 0, rows = 0;
        std::vector<std::int64_t> cx(n), cy(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Coordinates must not be negative, since the cell numbers become array indexes. For
            // example, x = 10 gives floor(3.69) = 3, so at least four columns are needed.
            cx[i] = static_cast<std::int64_t>(std::floor(f.xs[i] / kCell));
            cy[i] = static_cast<std::int64_t>(std::floor(f.ys[i] / kCell));
            columns = std::max(columns, cx[i] + 1);
            rows = std::max(rows, cy[i] + 1);
        }
        std::vector<std::uint32_t> start_of(static_cast<std::size_t>(columns * rows) + 1, 0);
        // Counts go one slot late so that the running sum leaves each cell's first position at its
        // own index and its end at the next. Cells with 2, 0 and 3 stones give 0, 2, 0, 3 and then
        // 0, 2, 2, 5.
        for (std::size_t i = 0; i < n; ++i) ++start_of[static_cast<std::size_t>(cy[i] * columns + cx[i]) + 1];
        for (std::size_t c = 1; c < start_of.size(); ++c) start_of[c] += start_of[c - 1];
        std::vector<std::uint32_t> items(n);
        // A second copy of the starts serves as write positions, because start_of must stay
        // unchanged for the search.
        std::vector<std::uint32_t> fill(start_of.begin(), start_of.end() - 1);
        for (std::size_t i = 0; i < n; ++i) items[fill[static_cast<std::size_t>(cy[i] * columns + cx[i])]++] = static_cast<std::uint32_t>(i);
        // Reset here so that the count describes one pass, not the sum of all iterations.
        tests = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Three cells are enough: a stone 0.9 into its cell reaches at most 0.9 + 2.5 = 3.4
            // cells on. The limits keep the window inside the table at the edges.
            for (std::int64_t row = std::max<std::int64_t>(cy[i] - 3, 0); row <= std::min(cy[i] + 3, rows - 1); ++row) {
                const std::int64_t c0 = std::max<std::int64_t>(cx[i] - 3, 0);
                const std::int64_t c1 = std::min(cx[i] + 3, columns - 1);
                // Cells of one row lie side by side in items, so the whole span c0 to c1 is read
                // as a single run.
                for (std::uint32_t at = start_of[row * columns + c0]; at < start_of[row * columns + c1 + 1]; ++at) {
                    const std::uint32_t j = items[at];
                    if (j == i) continue;
                    // Counts neighbours found within reach, so each pair counts twice, once from
                    // either stone.
                    if (std::hypot(f.xs[i] - f.xs[j], f.ys[i] - f.ys[j]) <= kReach) ++tests;
                }
            }
        }
        benchmark::DoNotOptimize(tests);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double ms = total_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["neighborTests"] = static_cast<double>(tests);
    state.counters["ns_per_test"] = ms * 1e6 / static_cast<double>(tests);
}

BENCHMARK(BM_anchor_neighbour_count)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_assess)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
