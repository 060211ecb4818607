#pragma once
// The lettering studio's records: the one change the page asks for (StudioIntent), the layers a
// project keeps in its `compositionRR06` member (Composition, CompositionLayer, Recipe) and the
// settings each kind of layer was made from (Lettering, Effect, EffectLayer, StudioLettering).
//
// Every reader is strict: exact member names, required members present and not null, optional
// members absent or null (both unset), a member named twice refused where the value was read from
// text (the RepeatCursor of read_record_text), and each record also accepted as the array of its
// members' values in table order. A refusal names the problem in the typed reader's words and keeps
// nothing of the record.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// ---- enumerations (values in index order) ----
// The lettering style, baseline shape, row alignment and text position also take their zero-based
// position as an unsigned JSON integer; the overlap and placement take their names only.

enum class LetteringMode : std::uint8_t { automatic, single_row, multi_row, outline, filled };
inline constexpr std::array<std::string_view, 5> kLetteringModeNames = {"auto", "single_row", "multi_row", "outline",
                                                                        "filled"};

enum class LetteringLayout : std::uint8_t { straight, curved_arc, arched };
inline constexpr std::array<std::string_view, 3> kLetteringLayoutNames = {"straight", "curved_arc", "arched"};

enum class LetteringAlignment : std::uint8_t { left, center, right };
inline constexpr std::array<std::string_view, 3> kLetteringAlignmentNames = {"left", "center", "right"};

// Where new lettering goes relative to the design; unset keeps the position of its settings.
enum class TextPosition : std::uint8_t { above, below, left, right, center };
inline constexpr std::array<std::string_view, 5> kTextPositionNames = {"above", "below", "left", "right", "center"};

// What happens to the stones already under new lettering.
enum class LetteringOverlap : std::uint8_t { preserve, replace, clear };
inline constexpr std::array<std::string_view, 3> kLetteringOverlapNames = {"preserve", "replace", "clear"};

// Where a Scatter effect concentrates.
enum class EffectPlacement : std::uint8_t { preset, around, top, bottom, left, right, custom };
inline constexpr std::array<std::string_view, 7> kEffectPlacementNames = {"preset", "around", "top",   "bottom",
                                                                          "left",   "right",  "custom"};

// ---- settings records ----

// The lettering image drawn in Text Studio: RGBA bytes as base64, checked by the stage that uses it.
struct StudioRaster {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string rgba;

    bool operator==(const StudioRaster&) const = default;
};

// Lettering typed in the studio. Lengths in mm, x to the right and y downward.
struct Lettering {
    std::string text;
    std::string font;
    LetteringMode mode = LetteringMode::automatic;
    LetteringLayout layout = LetteringLayout::straight;
    LetteringAlignment alignment = LetteringAlignment::left;
    std::string size;                   // a stone size name, checked by the stage
    std::optional<double> height;       // unset: automatic
    double x = 0;
    double y = 0;
    double tracking = 0;
    double word_spacing = 0;
    std::optional<std::uint8_t> row_cap;               // unset: automatic
    std::string color;
    std::optional<std::array<double, 2>> shape_frame;  // [width, height]; unset: the current design area
    std::optional<LetteringOverlap> overlap;           // unset: preserve
    std::optional<double> extra_clearance;             // unset: 1 where "clear" uses it

    bool operator==(const Lettering&) const = default;
};
inline constexpr std::array<std::string_view, 16> kLetteringMembers = {
    "text", "font",     "mode",        "layout", "alignment", "size",       "height",  "x",
    "y",    "tracking", "wordSpacing", "rowCap", "color",     "shapeFrame", "overlap", "extraClearance"};

// A Scatter effect's settings, merged with its preset by the Scatter stage.
struct Effect {
    std::string preset;
    std::string target;  // "artwork" or the id of a text layer
    std::string size;    // "mixed", "ss6", "ss10" or "ss16", checked by the stage
    std::uint32_t seed = 0;
    std::optional<double> density;             // unset: the preset's
    std::optional<double> band;                // unset: the preset's
    std::optional<std::string> color;          // unset: the preset's colours
    std::optional<EffectPlacement> placement;  // unset: preset
    std::optional<double> angle;               // unset: 0 where "custom" uses it
    std::optional<double> strength;            // unset: 0.85 where "custom" uses it

    bool operator==(const Effect&) const = default;
};
inline constexpr std::array<std::string_view, 10> kEffectMembers = {
    "preset", "target", "size", "seed", "density", "band", "color", "placement", "angle", "strength"};

// One radial Scatter effect made in Text Studio; every member required, no other member allowed.
struct EffectLayer {
    std::string id;
    std::uint32_t seed = 0;
    std::string color;
    std::string secondary;
    double density = 0;
    double band = 0;
    double direction = 0;
    double bias = 0;
    bool mixed = false;
    bool visible = false;

    bool operator==(const EffectLayer&) const = default;
};
inline constexpr std::array<std::string_view, 10> kEffectLayerMembers = {
    "id", "seed", "color", "secondary", "density", "band", "direction", "bias", "mixed", "visible"};

// Lettering drawn in Text Studio: its draft is kept as given (null included).
struct StudioLettering {
    SharedJson draft;
    std::string mode;
    std::string size;

    // Drafts compare as JSON values (json_equal_exact), not by address.
    bool operator==(const StudioLettering& other) const;
};

// ---- recipes and the composition ----

// The settings a layer was made from; the alternative is the recipe's kind.
enum class RecipeKind : std::uint8_t { text, scatter, studio_scatter, studio_text };
inline constexpr std::array<std::string_view, 4> kRecipeKinds = {"text", "scatter", "studio_scatter", "studio_text"};
using Recipe = std::variant<Lettering, Effect, EffectLayer, StudioLettering>;

inline RecipeKind recipe_kind(const Recipe& r) { return static_cast<RecipeKind>(r.index()); }

struct CompositionLayer {
    std::string id;
    std::uint64_t count = 0;  // stones the layer made
    bool visible = true;
    Recipe recipe;
    bool pruned = false;  // some of its stones were removed by later lettering

    bool operator==(const CompositionLayer&) const = default;
};

struct Composition {
    std::uint32_t schema = 0;
    std::uint32_t next = 0;  // the number of the last layer id handed out
    std::vector<CompositionLayer> layers;

    bool operator==(const Composition&) const = default;
};

// ---- the page's one change ----

namespace studio_intent {
struct Text {
    std::optional<std::string> layer;  // unset: a new layer
    Lettering settings;
    std::optional<TextPosition> position;

    bool operator==(const Text&) const = default;
};
struct StudioText {
    std::optional<std::string> layer;
    StudioLettering settings;
    StudioRaster raster;

    bool operator==(const StudioText&) const = default;
};
struct Scatter {
    std::optional<std::string> layer;
    Effect settings;

    bool operator==(const Scatter&) const = default;
};
struct Visibility {
    std::string layer;
    bool visible = false;

    bool operator==(const Visibility&) const = default;
};
struct Recolor {
    std::string layer;
    std::string color;  // as the page sends it; checked and normalised where it is applied

    bool operator==(const Recolor&) const = default;
};
struct Remove {
    std::string layer;

    bool operator==(const Remove&) const = default;
};
}  // namespace studio_intent

enum class IntentAction : std::uint8_t { text, studio_text, scatter, visibility, recolor, remove };
inline constexpr std::array<std::string_view, 6> kStudioActions = {"text",       "studio_text", "scatter",
                                                                   "visibility", "recolor",     "remove"};
using StudioIntent = std::variant<studio_intent::Text, studio_intent::StudioText, studio_intent::Scatter,
                                  studio_intent::Visibility, studio_intent::Recolor, studio_intent::Remove>;

// ---- readers ----

std::expected<LetteringMode, std::string> read_lettering_mode(const nlohmann::json& v, RepeatCursor at = {});
std::expected<LetteringLayout, std::string> read_lettering_layout(const nlohmann::json& v, RepeatCursor at = {});
std::expected<LetteringAlignment, std::string> read_lettering_alignment(const nlohmann::json& v, RepeatCursor at = {});

// The tag values alone: a text naming a variant (the intent's action also by its position).
std::expected<IntentAction, std::string> read_intent_action(const nlohmann::json& v, RepeatCursor at = {});
std::expected<RecipeKind, std::string> read_recipe_kind(const nlohmann::json& v, RepeatCursor at = {});

std::expected<StudioIntent, std::string> read_studio_intent(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Composition, std::string> read_composition(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<CompositionLayer>, std::string> read_composition_layers(const nlohmann::json& v,
                                                                                  RepeatCursor at = {});
std::expected<Recipe, std::string> read_recipe(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Lettering, std::string> read_lettering(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Effect, std::string> read_effect(const nlohmann::json& v, RepeatCursor at = {});
std::expected<EffectLayer, std::string> read_effect_layer(const nlohmann::json& v, RepeatCursor at = {});
// A JSON array of effect layers; any other kind is refused as a type.
std::expected<std::vector<EffectLayer>, std::string> read_effect_layers(const nlohmann::json& v, RepeatCursor at = {});
std::expected<StudioLettering, std::string> read_studio_lettering(const nlohmann::json& v, RepeatCursor at = {});
std::expected<StudioRaster, std::string> read_studio_raster(const nlohmann::json& v, RepeatCursor at = {});
// Null (unset) or one of the five positions, by name or position.
std::expected<std::optional<TextPosition>, std::string> read_text_position(const nlohmann::json& v,
                                                                           RepeatCursor at = {});

// ---- writers ----

// The ten members of an effect layer; a number that is not finite is written as null. Fails with the
// document writer's sentence when a text could not be written.
std::expected<nlohmann::json, std::string> write_effect_layer(const EffectLayer& layer);

}  // namespace corv
