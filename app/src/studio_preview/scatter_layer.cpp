/*
 * Turns one studio effect into the stones of a scatter layer. The planning step lays the effect's
 * own values over those of its preset, checks the result, and fixes a direction and a motif
 * centre. It writes them as a recipe object and reads that back into the recipe the scatter engine
 * runs on. The run step plans first, hands the recipe to the engine, and then, for some presets
 * with a chosen direction, drops part of the stones facing away from it. Nothing is shared between
 * calls, and both the engine and the thinning use the effect's seed.
 */
#include "studio_preview/scatter_layer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/splitmix64.hpp"
#include "scatter/effect_presets.hpp"
#include "scatter/scatter_run.hpp"
#include "studio/scatter_recipe_reader.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The presets whose stones fall away on the side facing from the direction.
constexpr std::array<std::string_view, 7> kDirectionalPresets = {
    "diamond_rain", "glitter_fade", "rising_sparkles", "cosmic_scatter", "waterfall_drip", "luxury_sparkle",
    "starburst_energy"};

constexpr double kRadiansPerDegree = 0.017453292519943295;

// An angle in degrees with y growing downward, so -90 points to the top of the design. Strength
// runs from 0 (no direction) to 1.
struct Direction {
    double deg = 0;
    double strength = 0;
};

// The fixed sides share the strength 0.85, which is also what a custom placement gets when it
// names none; a custom placement without an angle points right, at 0 degrees. The preset's own
// direction counts only under the preset placement.
Direction placement_direction(EffectPlacement placement, const EffectPreset& preset, const Effect& settings) {
    switch (placement) {
    case EffectPlacement::preset: return {preset.direction_deg, preset.direction_strength};
    case EffectPlacement::around: return {0, 0};
    case EffectPlacement::top: return {-90, 0.85};
    case EffectPlacement::bottom: return {90, 0.85};
    case EffectPlacement::left: return {180, 0.85};
    case EffectPlacement::right: return {0, 0.85};
    case EffectPlacement::custom: return {settings.angle.value_or(0), settings.strength.value_or(0.85)};
    }
    // Reached only by a value that is none of the enumerators; it scatters without a direction.
    return {0, 0};
}

// An unsigned count of 0.0001 mm units: negative and NaN give 0, 2^64 and beyond the largest word.
std::uint64_t saturating_units(double mm) { return saturating_u64(round_product_to_units(mm)); }

}  // namespace

// The chance that a stone stays, from the cosine c between its offset from the centre and the
// direction: 1 straight along it, 1 - 0.9 * strength straight against it. At strength 0.85 that is
// 1 along, 0.6175 to the side and 0.235 opposite.
double directional_keep_probability(double x, double y, double cx, double cy, double cos_phi, double sin_phi,
                                    double strength) {
    const double dx = x - cx;
    const double dy = y - cy;
    // The floor of 0.001 mm avoids 0 / 0 for a stone exactly on the centre, which gets c = 0 and
    // so the sideways chance. The clamp removes rounding just past 1 or -1.
    const double c = std::clamp((dx * cos_phi + dy * sin_phi) / std::max(std::hypot(dx, dy), 0.001), -1.0, 1.0);
    return 1 - 0.45 * strength * (1 - c);
}

// The draw depends on position and seed alone, so the order of the stones or the removal of others
// doesn't change it.
double directional_thinning_draw(double x, double y, std::uint32_t seed) {
    // The rotation puts the y units in the upper half, so that equal x and y do not cancel out:
    // 254 mm is 2,540,000 units, well within 32 bits.
    const std::uint64_t k = saturating_units(x) ^ std::uint64_t{seed} ^ std::rotl(saturating_units(y), 32);
    return splitmix64_unit(splitmix64_finalize(k));
}

std::expected<ScatterLayerPlan, std::string> plan_scatter_layer(const Effect& settings, std::string_view layer_id,
                                                                const ScatterField& field, double gap,
                                                                bool lettering) {
    const std::vector<EffectPreset> presets = build_effect_presets();
    const auto found = std::ranges::find(presets, settings.preset, &EffectPreset::id);
    if (found == presets.end()) return fail(kChooseScatterPreset);
    const EffectPreset& preset = *found;

    const double density = settings.density.value_or(preset.density);
    const double band = settings.band.value_or(preset.band_mm);
    const bool size_ok = settings.size == "ss6" || settings.size == "ss10" || settings.size == "ss16" ||
                         settings.size == "mixed";
    // The values in effect are checked, so a preset's default must meet the same ranges as one the
    // user set.
    if (!size_ok || !within_range(density, 0.05, 1) || !within_range(band, 3, 100)) return fail(kCheckScatterSizeDensitySpread);

    const EffectPlacement placement = settings.placement.value_or(EffectPlacement::preset);
    const Direction direction = placement_direction(placement, preset, settings);
    // The other placements take constant angles from placement_direction, so only these two can
    // bring one out of range. The strength is checked for all.
    const bool angle_checked = placement == EffectPlacement::preset || placement == EffectPlacement::custom;
    if ((angle_checked && !within_range(direction.deg, -360, 360)) || !within_range(direction.strength, 0, 1)) {
        return fail(kScatterAngleRange);
    }

    std::vector<std::string> palette;
    if (settings.color) {
        auto color = normalize_studio_color(*settings.color);
        if (!color) return std::unexpected(std::move(color.error()));
        // A chosen colour replaces the whole preset palette and fills two places of it.
        palette = {*color, *color};
    } else {
        palette = collect_preset_palette(preset.color1, preset.color2, preset.color3);
    }

    // |angle| <= 360 degrees is within the exact functions' domain; their only other refusal (a value
    // too close to a rounding boundary to decide) leaves no direction to scatter by.
    const double phi = direction.deg * kRadiansPerDegree;
    const auto sin_phi = exact_sin(phi);
    const auto cos_phi = exact_cos(phi);
    if (!sin_phi || !cos_phi) return fail(kInvalidScatterSettings);

    // Only a motif moves, and only when a side or angle was chosen: band 20 at the top gives 20 *
    // 0.85 = 17 mm upward. The clamps below keep the centre inside the field.
    const double offset = preset.category == "motif" && placement != EffectPlacement::preset
                              ? band * direction.strength
                              : 0.0;
    const double motif_x = std::clamp(field.cx + *cos_phi * offset, 0.0, field.width);
    const double motif_y = std::clamp(field.cy + *sin_phi * offset, 0.0, field.height);

    // Holds the values in effect rather than the user's settings, with the moved motif centre as
    // its centre. The plan keeps this object beside the recipe read from it.
    json object = json::object();
    object["id"] = std::string(layer_id);
    object["preset"] = settings.preset;
    object["seed"] = settings.seed;
    object["density"] = finite_or_null(density);
    object["band_mm"] = finite_or_null(band);
    object["falloff"] = finite_or_null(preset.falloff);
    object["falloff_mode"] = preset.falloff_mode;
    object["size_mode"] = settings.size;
    object["gap_mm"] = finite_or_null(gap);
    object["text_mode"] = lettering;
    object["palette"] = palette;
    object["direction_deg"] = finite_or_null(direction.deg);
    object["direction_strength"] = finite_or_null(direction.strength);
    object["cx_mm"] = finite_or_null(motif_x);
    object["cy_mm"] = finite_or_null(motif_y);
    object["auto_place"] = true;

    // Read back so that every member left out takes the recipe's own default; the reader's words are
    // about the object, which the user never wrote.
    auto recipe = read_scatter_recipe(object);
    if (!recipe) return fail(kInvalidScatterSettings);

    // Under the preset placement no stone is thinned, and at strength 0 the keep chance would be 1
    // everywhere.
    const bool directional = std::ranges::find(kDirectionalPresets, preset.id) != kDirectionalPresets.end();
    return ScatterLayerPlan{.recipe_object = make_shared_json(object),
                            .recipe = std::move(*recipe),
                            .cos_phi = *cos_phi,
                            .sin_phi = *sin_phi,
                            .strength = direction.strength,
                            .thinned = direction.strength > 0 && placement != EffectPlacement::preset && directional};
}

std::expected<std::vector<ScatterStone>, std::string> run_scatter_layer(const Effect& settings,
                                                                        std::string_view layer_id,
                                                                        const ScatterField& field,
                                                                        std::span<const ScatterStone> existing,
                                                                        double gap, bool lettering,
                                                                        const CancelFlag& cancel) {
    auto plan = plan_scatter_layer(settings, layer_id, field, gap, lettering);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Cancellation is left to the engine; its error is passed on unchanged.
    auto run = run_scatter(field, plan->recipe, existing, {}, cancel);
    if (!run) return std::unexpected(std::move(run.error()));
    std::vector<ScatterStone> stones = std::move(run->stones);
    if (plan->thinned) {
        // Thinned around the shape's centre, not the motif centre, so the direction reads the same
        // whatever the motif offset.
        std::erase_if(stones, [&](const ScatterStone& s) {
            const double keep = directional_keep_probability(s.x, s.y, field.cx, field.cy, plan->cos_phi,
                                                             plan->sin_phi, plan->strength);
            // With a keep chance of 0.235, a draw of 0.2 keeps the stone and 0.3 drops it. Written
            // as a negation so that a NaN chance drops the stone too.
            return !(keep > directional_thinning_draw(s.x, s.y, settings.seed));
        });
        // Removal leaves gaps in the ordinals, so they are numbered again to match the positions:
        // 0, 2, 3 becomes 0, 1, 2.
        for (std::size_t i = 0; i < stones.size(); ++i) stones[i].ordinal = i;
    }
    return stones;
}

}  // namespace corv
