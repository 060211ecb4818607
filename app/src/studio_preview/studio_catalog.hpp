#pragma once
// The studio's lettering fonts and Scatter presets. The eight font families are the names stored in
// saved lettering layers and design settings; each stands for a font among the page's own embedded
// files, and a family whose file the page does not carry is absent: the dialog does not offer it and
// lettering in it cannot be generated again.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lettering/lettering_placement.hpp"

namespace corv {

struct StudioFont {
    std::string_view family;
    std::string_view asset;  // key in the embedded files; empty: the page carries no such font
};

// Catalogue order. Liberation Sans has the widths of the first family, so a layer keeps its line
// breaks; the page carries no font that measures like the other six.
inline constexpr std::array<StudioFont, 8> kStudioFontTable = {{
    {"Arial", "/assets/LiberationSans-Regular.ttf"},
    {"Arial Bold", "/assets/LiberationSans-Bold.ttf"},
    {"Georgia", ""},
    {"Times New Roman", ""},
    {"Segoe Script", ""},
    {"Verdana", ""},
    {"Tahoma", ""},
    {"Impact", ""},
}};

// The page's embedded files as the studio reads them: whether a key is there, and a file's bytes.
using AssetPresence = std::function<bool(std::string_view key)>;
struct StudioAssets {
    AssetPresence contains;
    LetteringFontLookup read;
};

// The asset key of a family named byte for byte as in the table whose file is present, else none.
std::optional<std::string> find_studio_font_file(std::string_view family, const AssetPresence& contains);

struct EffectPreset;

// {"id", "name", "family", "colors"} of one preset, "colors" its first colour and then its second and
// third where it has them (an empty text counts as none).
nlohmann::json preset_catalog_entry(const EffectPreset& preset);

// {"fonts": the families with a present file in table order, "presets": the entry of every effect preset
// in the preset table's order}.
nlohmann::json studio_catalog(const AssetPresence& contains);

}  // namespace corv
