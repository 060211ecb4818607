#pragma once
// The complete input of one scatter run. Every member holds the value a run takes when the recipe
// leaves it out; the negative taper strength and relaxation count, and the solver "auto", stand for
// the preset's own values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corv {

// One stone size of a custom size mix: its hole radius and its share of the mix.
struct ScatterCustomSize {
    std::string label;
    double radius_mm = 0;
    double weight = 0;

    bool operator==(const ScatterCustomSize&) const = default;
};

struct ScatterRecipe {
    std::string id;
    std::string preset;
    std::uint64_t seed = 17;
    std::uint64_t color_seed = 101;
    std::string color1 = "#ec4899";
    std::string color2 = "#8b5cf6";
    std::optional<std::string> color3;
    std::vector<std::string> palette;
    std::string size_mode = "mixed";
    std::vector<ScatterCustomSize> custom_sizes;
    std::uint64_t target_count = 0;
    double density = 0.72;
    double band_mm = 28.0;
    double standoff_mm = 0;
    double falloff = 1.6;
    std::string falloff_mode = "auto";
    bool exterior_only = true;
    double gap_mm = 0.6;
    double curvature_gain = 0.25;
    bool use_optical_clearance = true;
    double direction_deg = 0;
    double direction_strength = 0;
    double taper_strength = -1.0;
    double homophily_penalty = 1.42;
    std::int32_t relax_iters = -1;
    std::string solver = "auto";
    bool text_mode = false;
    bool delicate_text = false;
    double cx_mm = 127.0;
    double cy_mm = 127.0;
    double motif_size_mm = 90.0;
    double angle_deg = 0;
    bool auto_place = false;
    double accent_quiet_mm = 0.6;
    bool outer_whisper = true;
    bool ring_suppression = true;
    bool protect_large_anchors = true;

    bool operator==(const ScatterRecipe&) const = default;
};

}  // namespace corv
