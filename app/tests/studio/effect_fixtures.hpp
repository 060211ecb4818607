#pragma once
// Bases, geometries and recipes for the radial Scatter effect tests and benchmark: holes on the
// 0.0001 mm grid built from whole units, and the exact pairwise check every composed design must pass.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/int128.hpp"
#include "common/json.hpp"
#include "studio/studio_records.hpp"

namespace corv::effect_test {

using json = nlohmann::json;

// A millimetre value from whole 0.0001 mm units, the way the composition reads it back.
inline double mm(std::int64_t units) { return static_cast<double>(units) / 10000; }

inline json geometry(double width, double height, double diameter = 1.0, double hole_extra = 0.2, double gap = 0.6,
                     double space_x = 0, double space_y = 0) {
    return json{{"width", width},       {"height", height}, {"diameter", diameter}, {"holeExtra", hole_extra},
                {"gap", gap},           {"spaceX", space_x}, {"spaceY", space_y}};
}

inline json stone(double x, double y) { return json{{"x", x}, {"y", y}, {"color", 0}}; }

inline json validated_base(json stones) {
    return json{{"stones", std::move(stones)}, {"precision57b", {{"final", {{"pass", true}}}}}};
}

// A block of columns x rows holes at `pitch_units`, its first hole at (x0, y0) in units.
inline json block(std::int64_t x0, std::int64_t y0, int columns, int rows, std::int64_t pitch_units,
                  std::size_t limit = SIZE_MAX) {
    json stones = json::array();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns && stones.size() < limit; ++c) {
            stones.push_back(stone(mm(x0 + c * pitch_units), mm(y0 + r * pitch_units)));
        }
    }
    return stones;
}

inline EffectLayer recipe(std::string id, std::uint32_t seed, double density = 1, double band = 30,
                          bool mixed = false, std::string color = "#aa0000", std::string secondary = "#00AA00") {
    EffectLayer r;
    r.id = std::move(id);
    r.seed = seed;
    r.color = std::move(color);
    r.secondary = std::move(secondary);
    r.density = density;
    r.band = band;
    r.direction = 0;
    r.bias = 0;
    r.mixed = mixed;
    r.visible = true;
    return r;
}

struct Hole {
    std::int64_t x, y, r;
    bool effect;
};

inline std::int64_t units(double v) { return static_cast<std::int64_t>(std::llround(v * 10000)); }

// The first pair of holes closer than the clearance (base-base at `base_clearance`, any pair with an
// effect hole at `effect_clearance`), as a message; empty when every pair keeps it.
inline std::string first_conflict(const std::vector<Hole>& holes, std::int64_t base_clearance,
                                  std::int64_t effect_clearance) {
    for (std::size_t i = 0; i < holes.size(); ++i) {
        for (std::size_t j = i + 1; j < holes.size(); ++j) {
            const Hole& a = holes[i];
            const Hole& b = holes[j];
            const std::int64_t clearance = a.effect || b.effect ? effect_clearance : base_clearance;
            const i128 dx = a.x - b.x;
            const i128 dy = a.y - b.y;
            const i128 reach = static_cast<i128>(a.r) + b.r + clearance;
            if (dx * dx + dy * dy < reach * reach) {
                return "holes " + std::to_string(i) + " and " + std::to_string(j) + " are too close";
            }
        }
    }
    return {};
}

// The holes of a base (all of radius `base_radius`) and of every composed layer.
inline std::vector<Hole> holes_of(const json& base_stones, double base_radius, const json& layers) {
    std::vector<Hole> holes;
    for (const json& s : base_stones) {
        holes.push_back({units(s["x"].get<double>()), units(s["y"].get<double>()), units(base_radius), false});
    }
    for (const json& layer : layers) {
        for (const json& s : layer["stones"]) {
            holes.push_back({units(s["x"].get<double>()), units(s["y"].get<double>()),
                             units(s["radius"].get<double>()), true});
        }
    }
    return holes;
}

}  // namespace corv::effect_test
