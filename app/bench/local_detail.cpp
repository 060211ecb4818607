// The local detail repair's two heavy passes beside their bounds, in one run:
// - the clearance pass (identities, kept holes in a table of cells, every generated centre checked
//   against nine cells) on 50,000 kept stones and 5,000 generated centres, beside a brute-force
//   pass that checks every centre against every kept and placed hole; the placed sets must match;
// - the ink mask over a 1,000,000-pixel preview, beside one plain read of its 4 MB;
// - one bare walk over the kept stones, what reading the input alone costs (no goal).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

#include "artwork/local_detail.hpp"
#include "common/int128.hpp"
#include "common/stone_sizes.hpp"

namespace {

using namespace corv;
using nlohmann::json;

constexpr std::int64_t kLocalRadius = 8'000;  // SS3 with a 0.2 mm allowance
constexpr std::int64_t kGap = 5'000;

struct ClearanceData {
    json kept = json::array();
    json generated = json::array();
    json model;
};

const ClearanceData& clearance_data() {
    static const ClearanceData data = [] {
        ClearanceData d;
        d.model = json::parse(R"({"catalog70s":"nominal70s-v1","objects":{"image":{"kind":"image","size":"SS10",)"
                              R"("diameter70s":2.8,"holeExtra":0.2,"holeDiameter70s":3.0}}})");
        // 50,000 image stones on a 1.3 mm lattice over a 300 x 300 mm frame.
        for (int i = 0; i < 50'000; ++i) {
            // Exact decimals, as the repair requires of every centre.
            const double x = static_cast<double>(15'000 + (i % 224) * 13'000) / 10'000.0;
            const double y = static_cast<double>(15'000 + (i / 224) * 13'000) / 10'000.0;
            d.kept.push_back({{"x", x}, {"y", y}, {"color", 0}, {"owner70a", "image"}, {"id70a", "k" + std::to_string(i)}});
        }
        std::uint32_t seed = 20'261'218;
        auto next = [&] {
            seed = seed * 1'664'525u + 1'013'904'223u;
            return seed >> 8;
        };
        for (int i = 0; i < 5'000; ++i) {
            const double x = static_cast<double>(next() % 3'000'000) / 10'000.0;
            const double y = static_cast<double>(next() % 3'000'000) / 10'000.0;
            d.generated.push_back({{"x", x}, {"y", y}});
        }
        return d;
    }();
    return data;
}

LocalPlacementInput clearance_input(const ClearanceData& d) {
    return LocalPlacementInput{&d.kept, &d.generated, &d.model, kLocalRadius, kGap, "SS3", "s70a-ld02-1", 1};
}

// Every centre against every kept and placed hole, read the plain way.
std::vector<std::pair<std::int64_t, std::int64_t>> brute_force_placed(const ClearanceData& d) {
    struct Disc {
        std::int64_t x, y, r;
    };
    std::vector<Disc> discs;
    discs.reserve(d.kept.size() + d.generated.size());
    for (const json& stone : d.kept) {
        auto size = read_stone_size_catalog(stone, d.model);
        const auto x = *local_detail_units(stone["x"].get<double>());
        const auto y = *local_detail_units(stone["y"].get<double>());
        discs.push_back({x, y, size->cutting_hole_units / 2});
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> placed;
    for (const json& point : d.generated) {
        const auto X = *local_detail_units(point["x"].get<double>());
        const auto Y = *local_detail_units(point["y"].get<double>());
        bool blocked = false;
        for (const Disc& disc : discs) {
            const i128 dx = X - disc.x;
            const i128 dy = Y - disc.y;
            const i128 reach = disc.r + kLocalRadius + kGap;
            if (dx * dx + dy * dy < reach * reach) {
                blocked = true;
                break;
            }
        }
        if (blocked) continue;
        placed.emplace_back(X, Y);
        discs.push_back({X, Y, kLocalRadius});
    }
    return placed;
}

void check_same_placement() {
    const ClearanceData& d = clearance_data();
    auto grid = place_local_stones(clearance_input(d), make_cancel_flag());
    if (!grid) {
        std::fprintf(stderr, "local detail benchmark: %s\n", grid.error().c_str());
        std::abort();
    }
    const auto brute = brute_force_placed(d);
    bool same = grid->stones.size() == brute.size();
    for (std::size_t i = 0; same && i < brute.size(); ++i) {
        same = *local_detail_units(grid->stones[i]["x"].get<double>()) == brute[i].first &&
               *local_detail_units(grid->stones[i]["y"].get<double>()) == brute[i].second;
    }
    if (!same) {
        std::fprintf(stderr, "local detail benchmark: the cell-hash and brute-force placements differ\n");
        std::abort();
    }
}

void BM_LocalClearance(benchmark::State& state) {
    check_same_placement();
    const ClearanceData& d = clearance_data();
    const CancelFlag cancel = make_cancel_flag();
    std::size_t placed = 0;
    for (auto _ : state) {
        auto r = place_local_stones(clearance_input(d), cancel);
        placed = r->stones.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["placed"] = static_cast<double>(placed);
}
BENCHMARK(BM_LocalClearance)->Unit(benchmark::kMillisecond);


void BM_LocalClearanceBruteForce(benchmark::State& state) {
    const ClearanceData& d = clearance_data();
    std::size_t placed = 0;
    for (auto _ : state) {
        auto r = brute_force_placed(d);
        placed = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["placed"] = static_cast<double>(placed);
}
BENCHMARK(BM_LocalClearanceBruteForce)->Unit(benchmark::kMillisecond)->Iterations(3);

// One bare walk over the kept stones' members taking what the clearance pass needs (identity,
// owner, size and the two coordinates), nothing checked or filed: what the input's form alone
// costs. Not a bound of any goal.
void BM_KeptStoneWalk(benchmark::State& state) {
    const ClearanceData& d = clearance_data();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const json& stone : d.kept) {
            for (auto it = stone.begin(); it != stone.end(); ++it) {
                const std::string& key = it.key();
                if (key.size() == 1) {
                    sum += static_cast<std::uint64_t>(it->get<double>());
                } else if (it->is_string()) {
                    sum += it->get_ref<const std::string&>().size();
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_KeptStoneWalk)->Unit(benchmark::kMillisecond);

// A 1000 x 1000 preview of a 300 mm frame: white with dark strokes every 40 pixels.
const std::vector<std::uint8_t>& mask_preview() {
    static const std::vector<std::uint8_t> pixels = [] {
        std::vector<std::uint8_t> p(1000 * 1000 * 4, 255);
        for (std::size_t row = 0; row < 1000; ++row)
            for (std::size_t col = 0; col < 1000; ++col)
                if (col % 40 < 6 || row % 40 < 6) {
                    std::uint8_t* px = p.data() + (row * 1000 + col) * 4;
                    px[0] = px[1] = px[2] = 20;
                }
        return p;
    }();
    return pixels;
}

void BM_LocalInkMask(benchmark::State& state) {
    const auto& pixels = mask_preview();
    // The whole frame enlarged 1.5 times about its centre and read back: every pixel is visited.
    LocalMaskGeometry g{1000, 1000, 300, 300, {50, 50, 200, 200}, {0, 0, 300, 300}, 1.5};
    const CancelFlag cancel = make_cancel_flag();
    for (auto _ : state) {
        auto mask = build_local_ink_mask(g, pixels, cancel);
        benchmark::DoNotOptimize(mask);
    }
}
BENCHMARK(BM_LocalInkMask)->Unit(benchmark::kMillisecond);

void BM_PlainReadOfPreview(benchmark::State& state) {
    const auto& pixels = mask_preview();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::uint8_t b : pixels) sum += b;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PlainReadOfPreview)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
