/*
 * Keeps the preset rows as compile-time constants and turns them into self-contained EffectPreset
 * records on request. build_effect_presets walks the rows in table order, takes each label from
 * the id through display_name and copies the other columns unchanged. Nothing here is written
 * after compilation, so calls share no changing state. Values are not checked on the way through,
 * so each row itself must keep to the ranges and spellings that EffectPreset documents.
 */
#include "scatter/effect_presets.hpp"

#include <array>
#include <string_view>

namespace corv {
namespace {

// One row of the table. Every preset must leave a visible effect around ordinary artwork with no
// user overrides, so the bands of the motif presets reach past a large centred artwork (they
// scatter around the motif centre, which sits on the artwork's centre unless the user moves it).
struct PresetRow {
    // Also the source of the display name, so renaming an id changes the label too. Words are
    // lower case and joined by single underscores.
    std::string_view id;
    std::string_view category;
    std::string_view description;
    // Read together with falloff: the sigmoid rows carry 5.0 and 6.0, the others 0.8 to 3.0, so
    // changing the mode alone leaves a steepness chosen on another scale.
    std::string_view falloff_mode;
    // Rows are filled by position, and five doubles in a row start here, so two swapped numbers
    // still compile. In soft_halo, 2.2, 18.0, 0.55, 0, 0 means falloff 2.2, reach 18 mm, density
    // 0.55 and no direction.
    double falloff;
    // The motif rows use 75 to 95 mm, the others 14 to 70 mm.
    double band_mm;
    double density;
    // Non-zero only in motion_sweep, where -25.0 goes with strength 0.9; the other rows set both
    // to 0.
    double direction_deg;
    double direction_strength;
    // The first two colours are required: an empty one would be passed on as an empty string,
    // since only color3 turns empty into no value.
    std::string_view color1;
    std::string_view color2;
    std::string_view color3;  // empty: none
};

// The motif presets draw no motif shape (comet, crescent, swirl, heart, firework, vines): each is a
// radial scatter around its motif centre, and their descriptions say so.
constexpr std::array<PresetRow, 18> kPresetRows{{
    {"soft_halo", "artwork_aware", "A gentle glow of stones that fades softly away from the artwork.", "gaussian", 2.2,
     18.0, 0.55, 0, 0, "#f9a8d4", "#f472b6", ""},
    {"bold_halo", "artwork_aware", "A dense, bright ring of stones hugging the artwork's edge.", "power", 1.2, 14.0,
     0.85, 0, 0, "#f59e0b", "#b45309", "#fde68a"},
    {"ombre", "artwork_aware", "Stones shade from the first colour at the artwork to the last colour farther out.",
     "linear", 1.0, 30.0, 0.7, 0, 0, "#7c3aed", "#a78bfa", "#ddd6fe"},
    {"motion_sweep", "artwork_aware", "Stones streak to one side of the artwork, as if it were moving.", "exponential",
     1.8, 36.0, 0.7, -25.0, 0.9, "#38bdf8", "#0ea5e9", ""},
    {"starburst_energy", "artwork_aware", "A lively burst of stones that stays strong, then drops off sharply.",
     "sigmoid", 6.0, 32.0, 0.75, 0, 0, "#facc15", "#f97316", "#ef4444"},
    {"waterfall_drip", "artwork_aware", "A wide, loose spill of stones running out from the artwork.", "power", 1.6,
     40.0, 0.6, 0, 0, "#22d3ee", "#3b82f6", ""},
    {"luxury_sparkle", "artwork_aware", "Fine gold and cream sparkles close around the artwork.", "gaussian", 1.6, 24.0,
     0.65, 0, 0, "#fffbeb", "#d4af37", "#b8860b"},
    {"diamond_rain", "atmospheric", "A light, even shower of clear stones across a wide area.", "linear", 1.0, 60.0,
     0.35, 0, 0, "#e0f2fe", "#bae6fd", ""},
    {"rising_sparkles", "atmospheric", "Warm sparkles that thin out quickly away from the artwork.", "exponential",
     2.5, 45.0, 0.45, 0, 0, "#fde047", "#fb923c", ""},
    {"cosmic_scatter", "atmospheric", "A sparse, far-reaching scatter of deep space colours.", "power", 0.8, 70.0,
     0.3, 0, 0, "#6366f1", "#a855f7", "#ec4899"},
    {"glitter_fade", "atmospheric", "Glitter that is densest at the artwork and fades into the background.",
     "exponential", 3.0, 50.0, 0.5, 0, 0, "#f5d0fe", "#e879f9", ""},
    {"comet_trail", "motif", "A radial scatter around the motif centre in comet colours (no comet shape is drawn).",
     "linear", 1.0, 80.0, 0.6, 0, 0, "#fbbf24", "#f97316", ""},
    {"crescent_aura", "motif", "A radial scatter around the motif centre in moonlit colours (no crescent is drawn).",
     "gaussian", 1.2, 75.0, 0.55, 0, 0, "#c4b5fd", "#8b5cf6", ""},
    {"tapered_swirl", "motif", "A radial scatter around the motif centre in sea colours (no swirl is drawn).", "power",
     1.0, 85.0, 0.5, 0, 0, "#5eead4", "#14b8a6", "#0f766e"},
    {"heart_flourish", "motif", "A radial scatter around the motif centre in rose colours (no heart is drawn).",
     "sigmoid", 5.0, 80.0, 0.6, 0, 0, "#fda4af", "#e11d48", ""},
    {"firework", "motif", "A radial scatter around the motif centre in festive colours (no firework is drawn).",
     "exponential", 1.2, 90.0, 0.55, 0, 0, "#f87171", "#facc15", "#60a5fa"},
    {"luxury_sparkle_motif", "motif",
     "A radial scatter of gold sparkles around the motif centre (no motif shape is drawn).", "gaussian", 1.0, 80.0,
     0.6, 0, 0, "#fffbeb", "#d4af37", ""},
    {"decorative_vines", "motif", "A radial scatter around the motif centre in leaf colours (no vines are drawn).",
     "linear", 1.0, 95.0, 0.5, 0, 0, "#86efac", "#16a34a", ""},
}};

// "luxury_sparkle_motif" -> "Luxury Sparkle Motif".
std::string display_name(std::string_view id) {
    std::string name;
    // Starts true so that the first letter is capitalised without an underscore before it.
    bool word_start = true;
    for (const char c : id) {
        if (c == '_') {
            name.push_back(' ');
            word_start = true;
        } else {
            // Only ASCII a to z is shifted, whatever the locale: 's' is 115 - 97 + 65 = 83, 'S'. A
            // leading digit stays as it is and still ends the word start, so "3d_glow" would give
            // "3d Glow".
            name.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            word_start = false;
        }
    }
    return name;
}

}  // namespace

std::vector<EffectPreset> build_effect_presets() {
    std::vector<EffectPreset> presets;
    presets.reserve(kPresetRows.size());
    for (const PresetRow& row : kPresetRows) {
        // The strings copy the text out of the table, so a caller may edit its records freely. The
        // named members must stay in EffectPreset's declaration order to compile.
        presets.push_back(EffectPreset{
            .id = std::string(row.id),
            .name = display_name(row.id),
            .category = std::string(row.category),
            .description = std::string(row.description),
            .falloff_mode = std::string(row.falloff_mode),
            .falloff = row.falloff,
            .band_mm = row.band_mm,
            .density = row.density,
            .direction_deg = row.direction_deg,
            .direction_strength = row.direction_strength,
            .color1 = std::string(row.color1),
            .color2 = std::string(row.color2),
            .color3 = row.color3.empty() ? std::nullopt : std::optional<std::string>(row.color3),
        });
    }
    return presets;
}

}  // namespace corv
