// The repair passes on about 20,000 stones in concentric closed rows of a disc region: a 1000 x 1000
// mask on a 600 mm frame with SS3 settings (hole 1.6 mm, gap 0.6 mm: disc radius 8,000 units, pitch
// 22,000), rows 6 mm apart, stones about 1.04 pitch apart along each row, 5 % of them displaced by
// 0.4 pitch and some removed; small background specks inside the disc give links that leave the
// shape. Each pass runs on a fresh copy of the same layout and reports its repairs. `Anchor` is one
// classification pass over every link (exact segment test and the length test), the least any pass
// does, in the same run.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "contour/contour_path.hpp"
#include "contour/disc_tests.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/open_arcs.hpp"
#include "contour/repair_passes.hpp"
#include "contour/segment_walk.hpp"

namespace {

// Times repair passes over one synthetic layout that is built once and then shared. The scene
// builder paints a speckled disc, derives its distance field and lays stones along concentric
// circles, keeping a stone only if it fits the mask and clears the stones already laid. The
// benchmarks read that layout through a const reference. Since a pass edits its stone list in
// place, the common runner gives it a new copy in each iteration, while the anchor only reads.
constexpr std::uint64_t kSide = 1000;
constexpr std::int64_t kFrame = 6'000'000;
constexpr std::int64_t kHole = 8'000;
constexpr std::int64_t kPitch = 22'000;

struct Scene {
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(kSide * kSide, 0);
    corv::LatticeDistanceField field;
    std::vector<std::vector<corv::ContourPath>> rows;
    std::vector<corv::RegionView> views;
    std::vector<corv::ResearchStone> stones;
    corv::RepairInputs inputs() const {
        return corv::RepairInputs{{kSide, kSide, kFrame, kFrame, kHole, kPitch}, views, nullptr};
    }
};

// The first call builds the layout and later calls return the same object. Callers fetch it before
// their timing loop, so the construction is not measured.
const Scene& scene() {
    static const Scene s = [] {
        Scene sc;
        const double c = static_cast<double>(kSide) / 2;
        for (std::uint64_t y = 0; y < kSide; ++y)
            for (std::uint64_t x = 0; x < kSide; ++x) {
                const double dx = static_cast<double>(x) + 0.5 - c, dy = static_cast<double>(y) + 0.5 - c;
                // The radius of 492 pixels is 2,952,000 units at 6,000 units a pixel. A displaced
                // stone of the outermost row reaches at most 2,900,000 + 8,800 + 8,000 =
                // 2,916,800, so the disc's edge rejects no stone; only the specks can.
                if (dx * dx + dy * dy <= 492.0 * 492.0) sc.mask[y * kSide + x] = 1;
            }
        // The fixed seed gives the same specks, gaps and displacements on every run with the same
        // standard library, so timings and repair counts can be compared.
        std::mt19937 rng(7);
        // The range is a square whose corners lie outside the disc, and a spot can repeat, so
        // fewer than 400 pixels may actually change.
        std::uniform_int_distribution<std::uint64_t> spot(100, kSide - 100);
        for (int k = 0; k < 400; ++k) {
            const std::uint64_t x = spot(rng), y = spot(rng);
            sc.mask[y * kSide + x] = 0;
        }
        // The field has to be computed after the specks are cut, or its distances would not know
        // about them.
        sc.field = corv::compute_distance_field_serial(sc.mask, kSide, kSide);
        const double centre = static_cast<double>(kFrame) / 2;
        std::uniform_real_distribution<double> unit(0, 1);
        corv::StoneGrid grid = corv::new_stone_grid(kPitch, kFrame, kFrame, 32'000);
        const corv::i128 p_sq = static_cast<corv::i128>(kPitch) * kPitch;
        std::int32_t row = 0;
        // The radii run from 2,900,000 down to 140,000, which gives 47 rows. Rows stay apart even
        // when two stones are displaced towards each other: 60,000 - 2 * 8,800 = 42,400, above the
        // pitch of 22,000.
        for (double radius = 2'900'000; radius > 100'000; radius -= 60'000, ++row) {
            std::vector<corv::PathPoint> pts;
            for (int i = 0; i <= 2000; ++i) {
                // The modulo makes point 2000 repeat point 0 exactly, so the path closes without
                // the rounding error of the sine of a full turn.
                const double a = 2 * std::numbers::pi * (i % 2000) / 2000;
                pts.push_back({centre + radius * std::cos(a), centre + radius * std::sin(a)});
            }
            sc.rows.push_back({corv::contour_path_from_vertices(pts)});
            // Rounding down keeps the spacing along the circle at 1.04 pitch or more. The
            // outermost row has 18,221,237 / 22,880 = 796 positions.
            const int n = static_cast<int>(std::floor(2 * std::numbers::pi * radius / (1.04 * kPitch)));
            for (int i = 0; i < n; ++i) {
                // A skipped position keeps its angle, so its neighbours end up about 2.08 pitches
                // apart, which the anchor counts as a long link.
                if (unit(rng) < 0.02) continue;
                const double a = 2 * std::numbers::pi * i / n;
                double x = centre + radius * std::cos(a), y = centre + radius * std::sin(a);
                if (unit(rng) < 0.05) {
                    const double d = unit(rng) * 2 * std::numbers::pi;
                    x += 0.4 * kPitch * std::cos(d);
                    y += 0.4 * kPitch * std::sin(d);
                }
                const corv::UnitPoint p{corv::round_to_units(x), corv::round_to_units(y)};
                if (!corv::disc_fits_distance_field(sc.mask, sc.field.values, kSide, kSide, kFrame, kFrame, p.x, p.y,
                                                    kHole)) {
                    continue;
                }
                if (!corv::stone_grid_is_clear(grid, p.x, p.y, std::nullopt, std::nullopt)) continue;
                (void)p_sq;
                // Inserted only after both tests pass, so a rejected stone never blocks a later
                // one, and of two stones in conflict the earlier stays.
                corv::stone_grid_insert(grid, p.x, p.y);
                corv::ResearchStone stone;
                stone.x = p.x;
                stone.y = p.y;
                stone.row = row;
                stone.region = 1;
                stone.label = 1;
                sc.stones.push_back(stone);
            }
        }
        return sc;
    }();
    static bool viewed = false;
    if (!viewed) {
        Scene& m = const_cast<Scene&>(s);
        m.views = {corv::RegionView{m.mask, m.field.values, m.rows, 1}};
        viewed = true;
    }
    return s;
}

void Anchor(benchmark::State& state) {
    const Scene& s = scene();
    const auto chains = corv::group_chains(s.stones, false);
    const corv::i128 p_sq = static_cast<corv::i128>(kPitch) * kPitch;
    std::uint64_t bad = 0;
    for (auto _ : state) {
        // Reset in each iteration so that the counter holds the bad links of one pass, not a
        // running sum.
        bad = 0;
        for (const auto& [key, members] : chains) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                const auto& a = s.stones[members[i]];
                // The modulo links the last stone back to the first, as the rows are closed. A
                // chain of one links to itself with length zero.
                const auto& b = s.stones[members[(i + 1) % members.size()]];
                const bool leaves =
                    !corv::segment_in_mask(s.mask, kSide, kSide, kFrame, kFrame, a.x, a.y, b.x, b.y);
                // Tests for more than 1.5 pitches (33,000 units) in whole numbers, without a
                // square root. Exactly 33,000 gives 4,356,000,000 on both sides and is not long.
                const bool is_long = 4 * corv::squared_distance({a.x, a.y}, {b.x, b.y}) > 9 * p_sq;
                bad += (leaves || is_long) ? 1 : 0;
            }
        }
        benchmark::DoNotOptimize(bad);
    }
    state.counters["stones"] = static_cast<double>(s.stones.size());
    state.counters["bad_links"] = static_cast<double>(bad);
}

// The pass must take the stone vector by reference, together with the inputs, and return a count
// that converts to an integer. The counters show the last iteration.
template <class Pass>
void run_pass(benchmark::State& state, Pass pass) {
    const Scene& s = scene();
    std::uint64_t repairs = 0;
    std::size_t after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Copied while the clock is paused. Reusing one vector would hand later iterations a
        // layout that is already repaired.
        std::vector<corv::ResearchStone> stones = s.stones;
        state.ResumeTiming();
        repairs = pass(stones, s.inputs());
        after = stones.size();
        benchmark::DoNotOptimize(stones.data());
    }
    state.counters["stones"] = static_cast<double>(s.stones.size());
    state.counters["stones_after"] = static_cast<double>(after);
    state.counters["repairs"] = static_cast<double>(repairs);
}

void RingSearch(benchmark::State& state) { run_pass(state, corv::repair_by_ring_search); }
void GradientMoves(benchmark::State& state) { run_pass(state, corv::repair_by_gradient_moves); }
void AlongPaths(benchmark::State& state) { run_pass(state, corv::repair_along_paths); }
void OpenArcs(benchmark::State& state) {
    // This pass returns a struct of counts, so the lambda picks the number of arcs created as its
    // repair count.
    run_pass(state, [](std::vector<corv::ResearchStone>& stones, const corv::RepairInputs& in) {
        const corv::OpenArcCounts c = corv::split_open_arcs(stones, in);
        return c.arcs_created;
    });
}

}  // namespace

BENCHMARK(Anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(RingSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(GradientMoves)->Unit(benchmark::kMillisecond);
BENCHMARK(AlongPaths)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenArcs)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
