#pragma once
// The table of Scatter effect presets the studio offers: for each, its name, group, description,
// colours and the values the scatter engine starts from (reach, density, falloff, direction).

#include <optional>
#include <string>
#include <vector>

namespace corv {

struct EffectPreset {
    std::string id;
    std::string name;      // display name: the id's words with capital initials
    std::string category;  // "artwork_aware", "atmospheric" or "motif"
    std::string description;
    std::string falloff_mode;  // "gaussian", "sigmoid", "power", "exponential" or "linear"
    double falloff = 0;        // steepness of the falloff, positive
    double band_mm = 0;        // reach: 3..100 mm
    double density = 0;        // chance of a stone at the shape: 0.05..1
    double direction_deg = 0;  // favoured direction (x right, y down); 0 with strength 0 for none
    double direction_strength = 0;
    std::string color1;  // "#rrggbb", lower case
    std::string color2;
    std::optional<std::string> color3;

    bool operator==(const EffectPreset&) const = default;
};

// A new table at every call, always the same 18 presets in the same order.
std::vector<EffectPreset> build_effect_presets();

}  // namespace corv
