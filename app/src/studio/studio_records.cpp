/*
 * Turns JSON into the studio's records by way of constant tables, one per record, whose entries
 * join a member name, a field and a value reader. Tables nest through the public readers: a
 * composition reads its layers, a layer its recipe, a recipe its settings. Tagged values take two
 * passes, the first reading the tag to choose a table and the second reading the whole value with
 * it. A failure travels up as a text and no partial record is returned. The single writer goes the
 * other way for effect layers and shares their list of member names.
 */
#include "studio/studio_records.hpp"

#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Takes names only: "clear" reads, its position 2 is refused. Null never has to be handled here,
// because the table wraps this reader in read_nullable.
std::expected<LetteringOverlap, std::string> read_overlap(const json& v, RepeatCursor) {
    return read_enum<LetteringOverlap>(v, kLetteringOverlapNames);
}

std::expected<EffectPlacement, std::string> read_placement(const json& v, RepeatCursor) {
    return read_enum<EffectPlacement>(v, kEffectPlacementNames);
}

// A layer that was never pruned may say so with null as well as by leaving the member out.
std::expected<bool, std::string> read_pruned(const json& v, RepeatCursor at) {
    // The layer keeps a plain bool with no unset state, so null has to become false before
    // read_bool sees it.
    if (v.is_null()) return false;
    return read_bool(v, at);
}

using L = Lettering;
// Names are picked by index, so this table and kLetteringMembers must change together. The 13
// makes an array reach `color`, the last required member; the three after it may be left off.
// `height` and `rowCap` are optional by name, but they sit before `color`, so an array must hold
// null in their places.
const RecordDecl<Lettering, 16> kLetteringDecl{
    "Lettering",
    {field<&L::text, read_string>(kLetteringMembers[0]),
     field<&L::font, read_string>(kLetteringMembers[1]),
     field<&L::mode, read_lettering_mode>(kLetteringMembers[2]),
     field<&L::layout, read_lettering_layout>(kLetteringMembers[3]),
     field<&L::alignment, read_lettering_alignment>(kLetteringMembers[4]),
     field<&L::size, read_string>(kLetteringMembers[5]),
     field<&L::height, read_nullable<double, read_f64>>(kLetteringMembers[6], false),
     field<&L::x, read_f64>(kLetteringMembers[7]),
     field<&L::y, read_f64>(kLetteringMembers[8]),
     field<&L::tracking, read_f64>(kLetteringMembers[9]),
     field<&L::word_spacing, read_f64>(kLetteringMembers[10]),
     field<&L::row_cap, read_nullable<std::uint8_t, read_u8>>(kLetteringMembers[11], false),
     field<&L::color, read_string>(kLetteringMembers[12]),
     field<&L::shape_frame, read_nullable<std::array<double, 2>, read_f64_pair>>(kLetteringMembers[13], false),
     field<&L::overlap, read_nullable<LetteringOverlap, read_overlap>>(kLetteringMembers[14], false),
     field<&L::extra_clearance, read_nullable<double, read_f64>>(kLetteringMembers[15], false)},
    13};

using E = Effect;
// By name only the first four members are required. An array must still have 7 values, with null
// for an unset density, band or colour, and may stop before `placement`.
const RecordDecl<Effect, 10> kEffectDecl{
    "Effect",
    {field<&E::preset, read_string>(kEffectMembers[0]),
     field<&E::target, read_string>(kEffectMembers[1]),
     field<&E::size, read_string>(kEffectMembers[2]),
     field<&E::seed, read_u32>(kEffectMembers[3]),
     field<&E::density, read_nullable<double, read_f64>>(kEffectMembers[4], false),
     field<&E::band, read_nullable<double, read_f64>>(kEffectMembers[5], false),
     field<&E::color, read_optional_string>(kEffectMembers[6], false),
     field<&E::placement, read_nullable<EffectPlacement, read_placement>>(kEffectMembers[7], false),
     field<&E::angle, read_nullable<double, read_f64>>(kEffectMembers[8], false),
     field<&E::strength, read_nullable<double, read_f64>>(kEffectMembers[9], false)},
    7};

// Text Studio's effect layers share the failure name "Recipe" with the prepared generation's
// `effects` argument, which reads the same record.
using EL = EffectLayer;
// No shortest length is given because no member is optional: the array form carries all ten
// values. write_effect_layer uses the same name list, so renaming an entry there changes reading
// and writing together.
const RecordDecl<EffectLayer, 10> kEffectLayerDecl{
    "Recipe",
    {field<&EL::id, read_string>(kEffectLayerMembers[0]),
     field<&EL::seed, read_u32>(kEffectLayerMembers[1]),
     field<&EL::color, read_string>(kEffectLayerMembers[2]),
     field<&EL::secondary, read_string>(kEffectLayerMembers[3]),
     field<&EL::density, read_f64>(kEffectLayerMembers[4]),
     field<&EL::band, read_f64>(kEffectLayerMembers[5]),
     field<&EL::direction, read_f64>(kEffectLayerMembers[6]),
     field<&EL::bias, read_f64>(kEffectLayerMembers[7]),
     field<&EL::mixed, read_bool>(kEffectLayerMembers[8]),
     field<&EL::visible, read_bool>(kEffectLayerMembers[9])}};

// `draft` must be present but may be any JSON value, null included. Its content is not looked into
// here, and `mode` and `size` are likewise taken as plain texts.
const RecordDecl<StudioLettering, 3> kStudioLetteringDecl{
    "StudioLettering",
    {field<&StudioLettering::draft, read_any_json>("draft"), field<&StudioLettering::mode, read_string>("mode"),
     field<&StudioLettering::size, read_string>("size")}};

// The pixels stay base64 text at this point; decoding them and comparing them with width and
// height is left to the stage that uses the raster.
const RecordDecl<StudioRaster, 3> kStudioRasterDecl{
    "StudioRaster",
    {field<&StudioRaster::width, read_u64>("width"), field<&StudioRaster::height, read_u64>("height"),
     field<&StudioRaster::rgba, read_string>("rgba")}};

// ---- recipes: an open variant with the one member `settings` ----

template <class S>
struct RecipeSettings {
    // Gives the `settings` member a record of its own, so that one table shape serves all four
    // recipe kinds. It lives only during reading; the finished Recipe holds the bare settings.
    S settings;
};

// Builds the table for one recipe kind. The name appears in refusals, and the closing false lets
// further members stand beside `kind` and `settings`.
template <class S, auto Reader>
constexpr RecordDecl<RecipeSettings<S>, 1> recipe_variant(std::string_view name) {
    return {name, {field<&RecipeSettings<S>::settings, Reader>("settings")}, 1, RecordForm::StructVariant, false};
}

const auto kRecipeText = recipe_variant<Lettering, read_lettering>("Recipe::Text");
const auto kRecipeScatter = recipe_variant<Effect, read_effect>("Recipe::Scatter");
const auto kRecipeStudioScatter = recipe_variant<EffectLayer, read_effect_layer>("Recipe::StudioScatter");
const auto kRecipeStudioText = recipe_variant<StudioLettering, read_studio_lettering>("Recipe::StudioText");

// The settings are moved out of the wrapper into the alternative of type S. The four alternatives
// are different types, so recipe_kind can later tell the kind from the variant's index alone and
// the tag need not be stored.
template <class S>
std::expected<Recipe, std::string> read_recipe_variant(const RecordDecl<RecipeSettings<S>, 1>& decl, const json& v,
                                                       RepeatCursor at) {
    auto r = decl.read_variant(v, "kind", at);
    if (!r) return std::unexpected(std::move(r.error()));
    return Recipe(std::in_place_type<S>, std::move(r->settings));
}

// ---- the composition ----

using CL = CompositionLayer;
// An array may stop after `recipe`: ["a", 40, true, {...}] reads as a layer of 40 stones with
// `pruned` false. `count` is taken as recorded and is not compared with any stones here.
const RecordDecl<CompositionLayer, 5> kLayerDecl{
    "Layer",
    {field<&CL::id, read_string>("id"), field<&CL::count, read_u64>("count"), field<&CL::visible, read_bool>("visible"),
     field<&CL::recipe, read_recipe>("recipe"), field<&CL::pruned, read_pruned>("pruned", false)},
    4,
    RecordForm::Struct,
    false};

// `schema` and `next` may be any unsigned 32-bit numbers as far as this table goes; whether a
// schema is supported is for the caller to decide.
const RecordDecl<Composition, 3> kCompositionDecl{
    "Composition",
    {field<&Composition::schema, read_u32>("schema"), field<&Composition::next, read_u32>("next"),
     field<&Composition::layers, read_composition_layers>("layers")},
    3,
    RecordForm::Struct,
    false};

// ---- intents: closed variants ----

namespace si = studio_intent;
// The intent tables stop at this form and leave out the closing false that the recipe tables pass.
// That keeps intents closed, so a misspelt member is refused and not silently skipped.
constexpr RecordForm kVariant = RecordForm::StructVariant;

// By name, `layer` and `position` may be missing. The array form needs all three values after the
// tag, with null standing for an unset one.
const RecordDecl<si::Text, 3> kTextIntent{
    "Intent::Text",
    {field<&si::Text::layer, read_optional_string>("layer", false), field<&si::Text::settings, read_lettering>("settings"),
     field<&si::Text::position, read_text_position>("position", false)},
    3,
    kVariant};
// The raster is required even when `layer` names an existing layer, so changed lettering always
// arrives together with its picture.
const RecordDecl<si::StudioText, 3> kStudioTextIntent{
    "Intent::StudioText",
    {field<&si::StudioText::layer, read_optional_string>("layer", false),
     field<&si::StudioText::settings, read_studio_lettering>("settings"),
     field<&si::StudioText::raster, read_studio_raster>("raster")},
    3,
    kVariant};
// As an array, an effect for a new layer is ["scatter", null, {...}]: the tag, then the layer,
// then the settings.
const RecordDecl<si::Scatter, 2> kScatterIntent{
    "Intent::Scatter",
    {field<&si::Scatter::layer, read_optional_string>("layer", false), field<&si::Scatter::settings, read_effect>("settings")},
    2,
    kVariant};
// `visible` states the wanted result and does not ask for a toggle, so the same intent read twice
// means the same thing.
const RecordDecl<si::Visibility, 2> kVisibilityIntent{
    "Intent::Visibility",
    {field<&si::Visibility::layer, read_string>("layer"), field<&si::Visibility::visible, read_bool>("visible")},
    2,
    kVariant};
const RecordDecl<si::Recolor, 2> kRecolorIntent{
    "Intent::Recolor",
    {field<&si::Recolor::layer, read_string>("layer"), field<&si::Recolor::color, read_string>("color")},
    2,
    kVariant};
const RecordDecl<si::Remove, 1> kRemoveIntent{"Intent::Remove", {field<&si::Remove::layer, read_string>("layer")}, 1, kVariant};

// Reads the fields once the action is known and builds the alternative by type, not by position.
// The tag's name is passed along because the tag stands among the members of a closed record.
template <class T, std::size_t N>
std::expected<StudioIntent, std::string> read_intent_variant(const RecordDecl<T, N>& decl, const json& v,
                                                             RepeatCursor at) {
    auto r = decl.read_variant(v, "action", at);
    if (!r) return std::unexpected(std::move(r.error()));
    return StudioIntent(std::in_place_type<T>, std::move(*r));
}

// A tag value on its own, mapped as the tagged readers map it (the array form carries it first).
std::expected<std::size_t, std::string> read_tag_value(const json& v, std::string_view enum_name,
                                                       std::span<const std::string_view> variants, NameIndex index) {
    // read_variant_tag expects a tagged value, so the bare tag is wrapped as the first element of
    // an array. That way a tag on its own and a tag inside a record follow the same rules and give
    // the same refusals.
    return read_variant_tag(json::array({v}), "", enum_name, variants, {}, index);
}

}  // namespace

// A draft that was never set equals one holding JSON null. The two short texts are compared first,
// so the drafts are walked only when those agree.
bool StudioLettering::operator==(const StudioLettering& other) const {
    const json& a = draft ? *draft : null_json();
    const json& b = other.draft ? *other.draft : null_json();
    return mode == other.mode && size == other.size && json_equal_exact(a, b);
}

// The cast relies on kStudioActions and IntentAction having the same order: "visibility" and the
// number 3 both give index 3, which is IntentAction::visibility.
std::expected<IntentAction, std::string> read_intent_action(const json& v, RepeatCursor) {
    auto i = read_tag_value(v, "Intent", kStudioActions, NameIndex::names_or_index);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<IntentAction>(*i);
}

// Unlike an action, a kind is not accepted by position: "scatter" reads as index 1, the number 1
// is refused.
std::expected<RecipeKind, std::string> read_recipe_kind(const json& v, RepeatCursor) {
    auto i = read_tag_value(v, "Recipe", kRecipeKinds, NameIndex::names_only);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<RecipeKind>(*i);
}

// The action is settled before any other member is read, so an unknown action is reported first,
// whatever else is wrong with the value. A new action needs its enumerator, its name at the same
// index, its variant alternative and a case here.
std::expected<StudioIntent, std::string> read_studio_intent(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "action", "Intent", kStudioActions, at, NameIndex::names_or_index);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (static_cast<IntentAction>(*tag)) {
    case IntentAction::text: return read_intent_variant(kTextIntent, v, at);
    case IntentAction::studio_text: return read_intent_variant(kStudioTextIntent, v, at);
    case IntentAction::scatter: return read_intent_variant(kScatterIntent, v, at);
    case IntentAction::visibility: return read_intent_variant(kVisibilityIntent, v, at);
    case IntentAction::recolor: return read_intent_variant(kRecolorIntent, v, at);
    // The last action leaves the switch and is read by the final return, so the function returns a
    // value on every path without a default. The same pattern closes read_recipe.
    case IntentAction::remove: break;
    }
    return read_intent_variant(kRemoveIntent, v, at);
}

std::expected<Composition, std::string> read_composition(const json& v, RepeatCursor at) {
    return kCompositionDecl.read(v, at);
}

// Layers keep the order of the array, and one layer that fails refuses the whole list. Ids are not
// compared with each other here.
std::expected<std::vector<CompositionLayer>, std::string> read_composition_layers(const json& v, RepeatCursor at) {
    return read_sequence_of<CompositionLayer>(v, at, [](const json& e, RepeatCursor c) { return kLayerDecl.read(e, c); });
}

// The kind chooses the table and so the type of settings expected; settings that belong to another
// kind are refused by that table, not converted.
std::expected<Recipe, std::string> read_recipe(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "kind", "Recipe", kRecipeKinds, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (static_cast<RecipeKind>(*tag)) {
    case RecipeKind::text: return read_recipe_variant(kRecipeText, v, at);
    case RecipeKind::scatter: return read_recipe_variant(kRecipeScatter, v, at);
    case RecipeKind::studio_scatter: return read_recipe_variant(kRecipeStudioScatter, v, at);
    case RecipeKind::studio_text: break;
    }
    return read_recipe_variant(kRecipeStudioText, v, at);
}

// Serves both the text intent and the stored text recipe, so a change to its table alters what the
// page may send and also which saved compositions can be read.
std::expected<Lettering, std::string> read_lettering(const json& v, RepeatCursor at) { return kLetteringDecl.read(v, at); }

std::expected<Effect, std::string> read_effect(const json& v, RepeatCursor at) { return kEffectDecl.read(v, at); }

std::expected<EffectLayer, std::string> read_effect_layer(const json& v, RepeatCursor at) {
    return kEffectLayerDecl.read(v, at);
}

std::expected<std::vector<EffectLayer>, std::string> read_effect_layers(const json& v, RepeatCursor at) {
    return read_sequence_of<EffectLayer>(v, at,
                                         [](const json& e, RepeatCursor c) { return kEffectLayerDecl.read(e, c); });
}

std::expected<StudioLettering, std::string> read_studio_lettering(const json& v, RepeatCursor at) {
    return kStudioLetteringDecl.read(v, at);
}

std::expected<StudioRaster, std::string> read_studio_raster(const json& v, RepeatCursor at) {
    return kStudioRasterDecl.read(v, at);
}

// Because positions are accepted, the order of the names is part of the format: 2 means
// "multi_row", and reordering the list would give stored numbers another meaning.
std::expected<LetteringMode, std::string> read_lettering_mode(const json& v, RepeatCursor) {
    return read_enum<LetteringMode>(v, kLetteringModeNames, NameIndex::names_or_index);
}

std::expected<LetteringLayout, std::string> read_lettering_layout(const json& v, RepeatCursor) {
    return read_enum<LetteringLayout>(v, kLetteringLayoutNames, NameIndex::names_or_index);
}

std::expected<LetteringAlignment, std::string> read_lettering_alignment(const json& v, RepeatCursor) {
    return read_enum<LetteringAlignment>(v, kLetteringAlignmentNames, NameIndex::names_or_index);
}

// Null succeeds with an empty optional, which is different from a failure: the lettering keeps the
// position of its settings. "right" and 3 both give TextPosition::right.
std::expected<std::optional<TextPosition>, std::string> read_text_position(const json& v, RepeatCursor) {
    if (v.is_null()) return std::optional<TextPosition>{};
    auto position = read_enum<TextPosition>(v, kTextPositionNames, NameIndex::names_or_index);
    if (!position) return std::unexpected(std::move(position.error()));
    return std::optional<TextPosition>(*position);
}

std::expected<json, std::string> write_effect_layer(const EffectLayer& layer) {
    // A plain JSON object sorts its members, so the order of these assignments does not survive in
    // the result. A caller that needs the table order has to record it separately.
    json out = json::object();
    out[kEffectLayerMembers[0]] = layer.id;
    out[kEffectLayerMembers[1]] = layer.seed;
    out[kEffectLayerMembers[2]] = layer.color;
    out[kEffectLayerMembers[3]] = layer.secondary;
    // JSON has no form for NaN or infinity, so such a number becomes null. read_effect_layer
    // requires numbers here and would refuse that null, so only finite values make the round trip.
    out[kEffectLayerMembers[4]] = finite_or_null(layer.density);
    out[kEffectLayerMembers[5]] = finite_or_null(layer.band);
    out[kEffectLayerMembers[6]] = finite_or_null(layer.direction);
    out[kEffectLayerMembers[7]] = finite_or_null(layer.bias);
    out[kEffectLayerMembers[8]] = layer.mixed;
    out[kEffectLayerMembers[9]] = layer.visible;
    // The value goes into a document: refuse here what the document writer would refuse later.
    auto text = encode_ordered_project_json(out, nullptr);
    // The encoding is a trial run whose text is dropped. A failure surfaces here, before the
    // caller has put the value into its document.
    if (!text) return std::unexpected(std::move(text.error()));
    return out;
}

}  // namespace corv
