/*
 * Holds the table from build_effect_presets to its published order and to the limits on its
 * values. The first test fixes ids, names and categories row by row, the second checks the numbers
 * and colours of each preset, and the third shows that a caller may change its copy without
 * touching anyone else's.
 */
#include "scatter/effect_presets.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

bool is_lower_hex_colour(const std::string& text) {
    // The length is tested first, so text[0] and the six digits are there to read. "#12ab34"
    // passes; "#12AB34" and "#fff" do not.
    if (text.size() != 7 || text[0] != '#') return false;
    for (std::size_t i = 1; i < 7; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(ScatterEnginePresets, OrderCategoriesAndNames) {
    struct Expected {
        const char* id;
        const char* name;
        const char* category;
    };
    // The order counts as well: two presets that trade places fail even though both are still
    // present.
    const std::vector<Expected> expected{
        {"soft_halo", "Soft Halo", "artwork_aware"},
        {"bold_halo", "Bold Halo", "artwork_aware"},
        {"ombre", "Ombre", "artwork_aware"},
        {"motion_sweep", "Motion Sweep", "artwork_aware"},
        {"starburst_energy", "Starburst Energy", "artwork_aware"},
        {"waterfall_drip", "Waterfall Drip", "artwork_aware"},
        {"luxury_sparkle", "Luxury Sparkle", "artwork_aware"},
        {"diamond_rain", "Diamond Rain", "atmospheric"},
        {"rising_sparkles", "Rising Sparkles", "atmospheric"},
        {"cosmic_scatter", "Cosmic Scatter", "atmospheric"},
        {"glitter_fade", "Glitter Fade", "atmospheric"},
        {"comet_trail", "Comet Trail", "motif"},
        {"crescent_aura", "Crescent Aura", "motif"},
        {"tapered_swirl", "Tapered Swirl", "motif"},
        {"heart_flourish", "Heart Flourish", "motif"},
        {"firework", "Firework", "motif"},
        {"luxury_sparkle_motif", "Luxury Sparkle Motif", "motif"},
        {"decorative_vines", "Decorative Vines", "motif"},
    };
    const std::vector<EffectPreset> presets = build_effect_presets();
    // Stops the test on a different count, since the loop indexes both lists by the same i.
    ASSERT_EQ(presets.size(), expected.size());
    for (std::size_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(presets[i].id, expected[i].id);
        EXPECT_EQ(presets[i].name, expected[i].name);
        EXPECT_EQ(presets[i].category, expected[i].category);
    }
}

// Every preset passes the studio's own checks of density, spread, angle and strength with no user
// override, and carries colours the studio can write.
TEST(ScatterEnginePresets, ValuesTheStudioAccepts) {
    const std::vector<std::string> modes{"gaussian", "sigmoid", "power", "exponential", "linear"};
    for (const EffectPreset& p : build_effect_presets()) {
        SCOPED_TRACE(p.id);
        EXPECT_GE(p.density, 0.05);
        EXPECT_LE(p.density, 1.0);
        EXPECT_GE(p.band_mm, 3.0);
        EXPECT_LE(p.band_mm, 100.0);
        EXPECT_LE(std::abs(p.direction_deg), 360.0);
        EXPECT_GE(p.direction_strength, 0.0);
        EXPECT_LE(p.direction_strength, 1.0);
        // The one preset with a direction of its own; the others must leave angle and strength at
        // zero.
        if (p.id == "motion_sweep") {
            EXPECT_EQ(p.direction_deg, -25.0);
            EXPECT_EQ(p.direction_strength, 0.9);
        } else {
            EXPECT_EQ(p.direction_deg, 0.0);
            EXPECT_EQ(p.direction_strength, 0.0);
        }
        EXPECT_NE(std::find(modes.begin(), modes.end(), p.falloff_mode), modes.end()) << p.falloff_mode;
        EXPECT_GT(p.falloff, 0.0);
        EXPECT_TRUE(is_lower_hex_colour(p.color1)) << p.color1;
        EXPECT_TRUE(is_lower_hex_colour(p.color2)) << p.color2;
        // The third colour is optional and is checked where there is one.
        if (p.color3) {
            EXPECT_TRUE(is_lower_hex_colour(*p.color3)) << *p.color3;
        }
        EXPECT_FALSE(p.description.empty());
        if (p.category == "motif") {
            // Motif presets must say "radial scatter" in their description.
            EXPECT_NE(p.description.find("radial scatter"), std::string::npos);
        }
    }
}

TEST(ScatterEnginePresets, EachCallBuildsItsOwnTable) {
    std::vector<EffectPreset> first = build_effect_presets();
    const std::vector<EffectPreset> second = build_effect_presets();
    EXPECT_EQ(first, second);
    // Both changes go to the first table. A fresh build must still give the old name, and the
    // table built earlier must still have no third colour.
    first[0].name = "changed";
    first[0].color3 = "#123456";
    EXPECT_EQ(build_effect_presets()[0].name, "Soft Halo");
    EXPECT_FALSE(second[0].color3.has_value());
}

}  // namespace
}  // namespace corv
