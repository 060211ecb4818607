#pragma once
// Artwork setting edits: one setting intent of the page becomes an ordered list of document
// changes, with the value validated and dependent settings derived (a new diameter makes the size
// "custom"; a new diameter, hole allowance or nominal size moves the gap along its spacing preset).
// Nothing here changes a document; the caller applies the changes in order.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/color_choice_records.hpp"
#include "common/typed_reader.hpp"

namespace corv {

// Value sets of the intent, in their declared order (a value's index is its place).
enum class ArtworkSpacingPreset : std::uint8_t { tight, classic, standard, open };
enum class NumberSettingField : std::uint8_t {
    width, height, diameter, holeExtra, gap, density, detail, threshold, edge, minFeature, white,
    brightness, contrast, rotation, scale, offsetX, offsetY, cropL, cropR, cropT, cropB,
};
enum class FlagSettingField : std::uint8_t { invert, ignoreWhite };
enum class ArtworkMode : std::uint8_t { fill, silhouette, outline, contour };
// The colour mode is the colour pipeline's own value set.
using ColorModeSetting = ColorModeValue;
enum class ForegroundSetting : std::uint8_t { artwork, stencil };
enum class OutlineColorSetting : std::uint8_t { source, single };

inline constexpr std::array<std::string_view, 4> kArtworkSpacingPresetNames = {"tight", "classic", "standard",
                                                                               "open"};
inline constexpr std::array<std::string_view, 21> kNumberSettingFieldNames = {
    "width", "height", "diameter", "holeExtra", "gap", "density", "detail", "threshold", "edge", "minFeature", "white",
    "brightness", "contrast", "rotation", "scale", "offsetX", "offsetY", "cropL", "cropR", "cropT", "cropB"};
inline constexpr std::array<std::string_view, 2> kFlagSettingFieldNames = {"invert", "ignoreWhite"};
inline constexpr std::array<std::string_view, 4> kArtworkModeNames = {"fill", "silhouette", "outline", "contour"};
inline constexpr const auto& kColorModeSettingNames = kColorModeValueNames;
inline constexpr std::array<std::string_view, 2> kForegroundSettingNames = {"artwork", "stencil"};
inline constexpr std::array<std::string_view, 2> kOutlineColorSettingNames = {"source", "single"};

// One intent per setting kind (the JSON tag "setting").
namespace artwork_intent {
struct Spacing { ArtworkSpacingPreset value{}; };
struct Number { NumberSettingField field{}; double value = 0; };
struct Flag { FlagSettingField field{}; bool value = false; };
struct Mode { ArtworkMode value{}; };
struct Size { std::string value; };  // a stone size name, checked by the edit
struct ColorMode { ColorModeSetting value{}; };
struct ColorLimit { std::uint8_t value = 0; };
struct SingleColor { std::string hex; };
struct Foreground { ForegroundSetting value{}; };
struct OutlineColor { OutlineColorSetting value{}; };
}  // namespace artwork_intent

using ArtworkSettingIntent =
    std::variant<artwork_intent::Spacing, artwork_intent::Number, artwork_intent::Flag, artwork_intent::Mode,
                 artwork_intent::Size, artwork_intent::ColorMode, artwork_intent::ColorLimit,
                 artwork_intent::SingleColor, artwork_intent::Foreground, artwork_intent::OutlineColor>;

// Reads the intent as the page sends it: tag "setting", members per kind, enumerations by name or
// by index, the array form with the tag first. Failures are the typed reader's reasons.
std::expected<ArtworkSettingIntent, std::string> read_artwork_setting_intent(const nlohmann::json& v,
                                                                             RepeatCursor at = {});

// One document change: a path of member names from the body (here always two: "options" and an
// option name, or "source" and "colorSettings") and the value to store there.
struct SettingChange {
    std::vector<std::string> path;
    SharedJson value;
};
using SettingChanges = std::vector<SettingChange>;

// Gaps in mm: tight, classic, standard, open.
using SpacingPresets = std::array<double, 4>;

// Requires 0.8 <= diameter <= 12 and 0 <= hole allowance <= 2 (finite), else
// "Invalid native spacing dimensions".
std::expected<SpacingPresets, std::string> spacing_presets(double diameter, double hole_extra);

// The change of one numeric option (none when it already holds an equal number; a diameter also
// sets the size "custom"), or "Native {field} must be within {min}–{max}".
std::expected<SettingChanges, std::string> set_number_option(const nlohmann::json& options, std::string_view field,
                                                             double value, double min, double max);

// The gap change that goes with a new diameter and hole allowance: a gap on one of the old presets
// moves to the same new preset, a custom gap stays unless it falls below the new tight preset.
// Failures: "Missing native diameter", "Missing native hole extra", the spacing sentence,
// "Missing native gap".
std::expected<SettingChange, std::string> follow_gap_preset(const nlohmann::json& options, double new_diameter,
                                                            double new_hole_extra);

// The change of source.colorSettings with key = value and without pendingAuto147. Failures:
// "Import native artwork before changing its colors", "Native manual source mappings remain
// protected; color-choice replacement is guarded", and, for a colorSettings value that is neither
// an object nor null, "Unsupported native source color settings".
std::expected<SettingChange, std::string> set_color_setting(const nlohmann::json& source, std::string_view key,
                                                            const nlohmann::json& value);

// The ordered changes of one intent against the effective options and the body's source.
std::expected<SettingChanges, std::string> artwork_setting_changes_g148(const ArtworkSettingIntent& intent,
                                                                        const nlohmann::json& options,
                                                                        const nlohmann::json& source);

}  // namespace corv
