/*
 * Builds the lists of fonts and presets the studio offers. The font list is filtered through the
 * same look-up that turns a family into its asset key, so a family is listed exactly when that
 * look-up finds its file; presets are taken from their table unfiltered.
 */
#include "studio_preview/studio_catalog.hpp"

#include "common/json.hpp"
#include "scatter/effect_presets.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {

std::optional<std::string> find_studio_font_file(std::string_view family, const AssetPresence& contains) {
    for (const StudioFont& font : kStudioFontTable) {
        if (font.family != family) continue;
        // The test for an empty `contains` has to come before the call, because calling an empty
        // std::function throws. A matching family without a file ends the search here.
        if (font.asset.empty() || !contains || !contains(font.asset)) return std::nullopt;
        return std::string(font.asset);
    }
    return std::nullopt;
}

nlohmann::json preset_catalog_entry(const EffectPreset& preset) {
    nlohmann::json colors = nlohmann::json::array();
    // The table gives every preset two colours or three; a preset with fewer is still offered.
    for (const std::string& color : collect_preset_palette(preset.color1, preset.color2, preset.color3)) {
        if (!color.empty()) colors.push_back(color);
    }
    return {{"id", preset.id}, {"name", preset.name}, {"family", preset.category}, {"colors", std::move(colors)}};
}

nlohmann::json studio_catalog(const AssetPresence& contains) {
    nlohmann::json fonts = nlohmann::json::array();
    for (const StudioFont& font : kStudioFontTable) {
        if (find_studio_font_file(font.family, contains)) fonts.push_back(std::string(font.family));
    }
    nlohmann::json presets = nlohmann::json::array();
    for (const EffectPreset& preset : build_effect_presets()) presets.push_back(preset_catalog_entry(preset));
    return {{"fonts", std::move(fonts)}, {"presets", std::move(presets)}};
}

}  // namespace corv
