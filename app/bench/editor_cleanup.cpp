// The editor clean-ups at their limit: 50,000 stones, a hexagonal lattice at a 3.6 mm pitch whose
// 1 % near-duplicates sit within 0.5 mm of a lattice stone (2.8 mm stones, 0.2 mm hole allowance,
// 0.5 mm gap: spacing 3.5 mm, so every near-duplicate overlaps and nothing is isolated).
//
// Anchors of the same run: one pass that puts all 50,000 stones into the cell grid each clean-up
// uses (cells of one spacing for remove_overlap, of 2.5 spacings for remove_isolated). Before the
// clock starts, both clean-ups of a 5,000-stone part of the layout are compared with an all-pairs
// reference; a difference stops the program.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "common/safe_hypot.hpp"
#include "editing/editor_cleanup.hpp"

namespace {

using namespace corv;

constexpr int kStones = 50'000;
constexpr int kNearDuplicates = kStones / 100;
constexpr double kPitch = 3.6;
constexpr double kDiameter = 2.8;
constexpr double kHoleExtra = 0.2;
constexpr double kGap = 0.5;
constexpr double kSpacing = kDiameter + kHoleExtra + kGap;

std::vector<CleanupStone> layout(int count) {
    std::vector<CleanupStone> stones;
    const int lattice = count - count / 100;
    const int columns = static_cast<int>(std::sqrt(static_cast<double>(lattice)));
    const double row_step = kPitch * std::sqrt(3.0) / 2;
    for (int i = 0; i < lattice; ++i) {
        const int row = i / columns, column = i % columns;
        // Centred on the origin so that cells on both sides of the zero lines are used.
        stones.push_back({(column - columns / 2) * kPitch + (row % 2 ? kPitch / 2 : 0),
                          (row - lattice / columns / 2) * row_step});
    }
    std::mt19937_64 random(76);
    std::uniform_int_distribution<int> pick(0, lattice - 1);
    std::uniform_real_distribution<double> jitter(-0.5, 0.5);
    std::uniform_int_distribution<int> place(0, lattice);
    for (int i = 0; i < count / 100; ++i) {
        const CleanupStone& near = stones[static_cast<std::size_t>(pick(random))];
        const CleanupStone copy{near.x + jitter(random), near.y + jitter(random)};
        stones.insert(stones.begin() + place(random), copy);
    }
    return stones;
}

const std::vector<CleanupStone>& full_layout() {
    static const std::vector<CleanupStone> stones = layout(kStones);
    return stones;
}

CleanupRequest request(const char* operation, std::vector<CleanupStone> stones) {
    CleanupRequest r;
    r.operation = operation;
    r.stones = std::move(stones);
    r.diameter = kDiameter;
    r.hole_extra = kHoleExtra;
    r.gap = kGap;
    return r;
}

// Both passes as specified, every pair.
std::vector<std::uint32_t> all_pairs(const CleanupRequest& r) {
    const double spacing = r.diameter + r.hole_extra + r.gap;
    const double limit = (spacing + (-0.0002)) * (spacing + (-0.0002));
    const auto& s = r.stones;
    std::vector<std::uint32_t> kept;
    for (std::uint32_t i = 0; i < s.size(); ++i) {
        bool keep = r.operation == "remove_overlap";
        if (keep) {
            for (std::uint32_t k : kept) {
                if ((s[i].x - s[k].x) * (s[i].x - s[k].x) + (s[i].y - s[k].y) * (s[i].y - s[k].y) < limit) keep = false;
            }
        } else {
            for (std::uint32_t k = 0; k < s.size() && !keep; ++k) {
                keep = k != i && safe_hypot(s[i].x - s[k].x, s[i].y - s[k].y) <= 2.5 * spacing;
            }
        }
        if (keep) kept.push_back(i);
    }
    return kept;
}

void check_against_all_pairs() {
    for (const char* operation : {"remove_overlap", "remove_isolated"}) {
        const CleanupRequest r = request(operation, layout(5'000));
        auto kept = editor_cleanup_kept(r);
        if (!kept || *kept != all_pairs(r)) {
            std::fprintf(stderr, "%s of 5,000 stones differs from the all-pairs reference\n", operation);
            std::exit(1);
        }
        std::printf("%s of 5,000 stones equals the all-pairs reference (%zu kept)\n", operation, kept->size());
    }
}

void BM_InsertAnchor(benchmark::State& state) {
    const double cell = state.range(0) == 0 ? kSpacing : 2.5 * kSpacing;
    const auto& stones = full_layout();
    bench::run_timed_with_peak(state, [&] { benchmark::DoNotOptimize(fill_editor_cell_grid(stones, cell)); });
}

void run_cleanup(benchmark::State& state, const char* operation) {
    const CleanupRequest r = request(operation, full_layout());
    std::size_t kept = 0;
    bench::run_timed_with_peak(state, [&] {
        auto answer = editor_cleanup_kept(r);
        if (!answer) state.SkipWithError(answer.error().c_str());
        kept = answer ? answer->size() : 0;
    });
    state.counters["removed"] = static_cast<double>(r.stones.size() - kept);
}

void BM_RemoveOverlap(benchmark::State& state) { run_cleanup(state, "remove_overlap"); }
void BM_RemoveIsolated(benchmark::State& state) { run_cleanup(state, "remove_isolated"); }

BENCHMARK(BM_InsertAnchor)->Arg(0)->Arg(1)->ArgNames({"isolation_cells"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveOverlap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveIsolated)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    check_against_all_pairs();
    full_layout();
    return corv::bench::run_benchmarks(argc, argv);
}
