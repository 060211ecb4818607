// The studio's use of the scatter engine end to end: the recipe object the Scatter stage writes for
// each preset, read back by the studio's reader, run around ordinary artwork.

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "scatter/effect_presets.hpp"
#include "scatter/scatter_fixtures.hpp"
#include "scatter/scatter_run.hpp"
#include "studio/scatter_recipe_reader.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Placement "preset", no overrides, size "mixed", seed 17, the working gap 0.6 mm: every preset
// leaves at least one stone around a 100 mm disc of SS10 stones in a 254 mm square design.
TEST(ScatterEngineStudio, EveryPresetPlacesStonesAroundArtwork) {
    const auto disc = scatter_test::disc_stones(127, 127, 50, 1.5, 0.6);
    const ScatterField field = scatter_test::artwork_field(disc, 254, 254);
    for (const EffectPreset& preset : build_effect_presets()) {
        SCOPED_TRACE(preset.id);
        json palette = json::array({preset.color1, preset.color2});
        if (preset.color3) palette.push_back(*preset.color3);
        // The motif offset is 0 for placement "preset": the motif centre is the field's centre.
        const json object{{"id", "layer-1"},
                          {"preset", preset.id},
                          {"seed", 17},
                          {"density", preset.density},
                          {"band_mm", preset.band_mm},
                          {"falloff", preset.falloff},
                          {"falloff_mode", preset.falloff_mode},
                          {"size_mode", "mixed"},
                          {"gap_mm", 0.6},
                          {"text_mode", false},
                          {"palette", palette},
                          {"direction_deg", preset.direction_deg},
                          {"direction_strength", preset.direction_strength},
                          {"cx_mm", std::clamp(field.cx, 0.0, field.width)},
                          {"cy_mm", std::clamp(field.cy, 0.0, field.height)},
                          {"auto_place", true}};
        const auto recipe = read_scatter_recipe(object);
        ASSERT_TRUE(recipe.has_value());
        const auto run = run_scatter(field, *recipe, disc, {}, nullptr);
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_FALSE(run->stones.empty());
    }
}

}  // namespace
}  // namespace corv
