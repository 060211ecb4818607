#pragma once
// The Scatter layer stage: the user's Scatter settings merged with the effect preset they chose,
// checked, written as a recipe for the scatter engine, run over a field, and thinned by direction
// for the presets whose look depends on it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "scatter/scatter_field.hpp"
#include "scatter/scatter_recipe.hpp"
#include "scatter/scatter_stone.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kChooseScatterPreset = "Choose a Scatter preset.";
inline constexpr std::string_view kCheckScatterSizeDensitySpread = "Check the Scatter size, density and spread.";
inline constexpr std::string_view kScatterAngleRange =
    "Use a Scatter angle between \u2212" "360 and 360 degrees and strength between 0 and 1.";
inline constexpr std::string_view kInvalidScatterSettings = "Invalid Scatter settings.";

// The stones of one Scatter layer, in the engine's order less the ones thinned away, each keeping
// clear of `existing`. `gap` is the working gap in mm; `lettering` tells that the field is a
// lettering layer's. The engine's own sentences (among them "cancelled") pass through unchanged.
std::expected<std::vector<ScatterStone>, std::string> run_scatter_layer(const Effect& settings,
                                                                        std::string_view layer_id,
                                                                        const ScatterField& field,
                                                                        std::span<const ScatterStone> existing,
                                                                        double gap, bool lettering,
                                                                        const CancelFlag& cancel);

// Steps of the stage before the run, on their own so that what the engine is asked for can be read:
// the recipe object as written (`recipe_object`), the recipe read back from it, and the direction the
// stones are thinned by.
struct ScatterLayerPlan {
    SharedJson recipe_object;
    ScatterRecipe recipe;
    double cos_phi = 1;
    double sin_phi = 0;
    double strength = 0;
    bool thinned = false;  // a directional preset, a placement other than "preset" and a strength above 0
};
std::expected<ScatterLayerPlan, std::string> plan_scatter_layer(const Effect& settings, std::string_view layer_id,
                                                                const ScatterField& field, double gap, bool lettering);

// The chance that a stone at (x, y) stays when the layer is thinned towards `direction_deg` with
// `strength` around the field centre (cx, cy): 1 straight along the direction, 1 - 0.9 strength
// straight against it.
double directional_keep_probability(double x, double y, double cx, double cy, double cos_phi, double sin_phi,
                                    double strength);

// The stone's draw in [0, 1) for the thinning: a hash of its centre on the 0.0001 mm grid and the seed.
double directional_thinning_draw(double x, double y, std::uint32_t seed);

}  // namespace corv
