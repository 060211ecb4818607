#pragma once
// The Smart Repair benchmarks' shared layout: 50,000 stones on a hex lattice of 221 stones per row
// at the nominal pitch (diameter 2, hole allowance 0.2, gap 0.5 raised to 0.51, pitch 2.71) inside
// a 600 x 600 mm frame, with one closed outline of 20,000 points around the lattice; some stones
// removed at random (fixed seed) to leave pockets, and some moved 1 mm towards their right-hand
// neighbour to make collisions. With the timing the benchmarks share and their anchor, one
// assessment of the layout.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv::bench {

inline constexpr int kRepairLatticePerRow = 221;
inline constexpr int kRepairLatticeStones = 50000;
inline constexpr int kRepairLatticeOutlinePoints = 20000;
inline constexpr double kRepairLatticePitch = 2.71;

struct RepairLattice {
    std::vector<nlohmann::json> stones;
    SmartRepairSettings settings;
};

// `options` adds to (or replaces) the physical options of the frame.
inline RepairLattice repair_hex_lattice(int removed, int collisions, const nlohmann::json& options = nlohmann::json::object()) {
    using nlohmann::json;
    RepairLattice out;
    const double row_height = kRepairLatticePitch * std::sqrt(3.0) / 2.0;
    std::vector<json> all;
    double x_max = 0.0, y_max = 0.0;
    for (int i = 0; i < kRepairLatticeStones; ++i) {
        const int row = i / kRepairLatticePerRow;
        const int column = i % kRepairLatticePerRow;
        const double x = 1.2 + column * kRepairLatticePitch + (row % 2 == 1 ? kRepairLatticePitch / 2.0 : 0.0);
        const double y = 1.2 + row * row_height;
        x_max = std::max(x_max, x);
        y_max = std::max(y_max, y);
        all.push_back(json{{"x", x}, {"y", y}});
    }
    std::mt19937_64 random(86);
    std::vector<std::uint8_t> gone(all.size(), 0);
    for (int n = 0; n < removed;) {
        const std::size_t at = random() % all.size();
        if (!gone[at]) gone[at] = 1, ++n;
    }
    // A moved stone keeps a right-hand neighbour in its row, which it then overlaps.
    std::vector<std::uint8_t> moved(all.size(), 0);
    for (int n = 0; n < collisions;) {
        const std::size_t at = random() % all.size();
        const bool row_end = at % kRepairLatticePerRow == kRepairLatticePerRow - 1;
        if (row_end || gone[at] || gone[at + 1] || moved[at] || moved[at + 1]) continue;
        moved[at] = 1, ++n;
        all[at]["x"] = all[at]["x"].get<double>() + 1.0;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!gone[i]) out.stones.push_back(std::move(all[i]));
    }
    const double x0 = 0.7, y0 = 0.7, x1 = x_max + 0.5, y1 = y_max + 0.5;
    json ring = json::array();
    const int side = kRepairLatticeOutlinePoints / 4;
    for (int k = 0; k < side; ++k) ring.push_back({{"x", x0 + (x1 - x0) * k / side}, {"y", y0}});
    for (int k = 0; k < side; ++k) ring.push_back({{"x", x1}, {"y", y0 + (y1 - y0) * k / side}});
    for (int k = 0; k < side; ++k) ring.push_back({{"x", x1 - (x1 - x0) * k / side}, {"y", y1}});
    for (int k = 0; k < side; ++k) ring.push_back({{"x", x0}, {"y", y1 - (y1 - y0) * k / side}});
    SmartRepairSource source;
    source.model = std::make_shared<const json>(json{{"paths", json::array({ring})}});
    json physical = {{"width", 600}, {"height", 600}, {"diameter", 2}, {"holeExtra", 0.2}, {"gap", 0.5}};
    physical.update(options);
    auto settings = read_smart_repair_settings(physical, source, make_cancel_flag());
    if (!settings) throw std::runtime_error(settings.error());
    out.settings = std::move(*settings);
    return out;
}

template <class Run>
double timed_ms(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The anchor: one assessment of the layout per iteration; counter "ms" is its mean.
inline void time_repair_assessment(benchmark::State& state, std::span<const nlohmann::json> stones,
                                   const SmartRepairSettings& settings, const nlohmann::json& run_settings) {
    double total_ms = 0.0;
    for (auto _ : state) {
        std::expected<nlohmann::json, std::string> reply;
        total_ms += timed_ms([&] { reply = assess_repair_layout(stones, settings, run_settings); });
        if (!reply) return state.SkipWithError(reply.error().c_str());
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}

}  // namespace corv::bench
