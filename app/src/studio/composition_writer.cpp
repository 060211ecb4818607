/*
 * Turns a list of composition layers into a JSON array through one writer per recipe type.
 * write_composition_layers walks the layers in order, and settings_json picks the writer that
 * matches the alternative held by the layer's recipe variant. The finished array is then encoded
 * once as a trial, so a caller receives either a value that passed that encoding or an error
 * string. Nothing is kept between calls.
 */
#include "studio/composition_writer.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/overloaded.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The enum's numeric value is the index into the table, so the names must stand in enumerator
// order: value 1 gives names[1]. The lookup has no bounds check, so a new enumerator needs its
// name added too.
template <class E, std::size_t N>
std::string name_of(E value, const std::array<std::string_view, N>& names) {
    return std::string(names[static_cast<std::size_t>(value)]);
}

json optional_number(const std::optional<double>& v) { return v ? finite_or_null(*v) : json(nullptr); }

json lettering_json(const Lettering& s) {
    json out = json::object();
    out["text"] = s.text;
    out["font"] = s.font;
    out["mode"] = name_of(s.mode, kLetteringModeNames);
    out["layout"] = name_of(s.layout, kLetteringLayoutNames);
    out["alignment"] = name_of(s.alignment, kLetteringAlignmentNames);
    out["size"] = s.size;
    out["height"] = optional_number(s.height);
    out["x"] = finite_or_null(s.x);
    out["y"] = finite_or_null(s.y);
    out["tracking"] = finite_or_null(s.tracking);
    out["wordSpacing"] = finite_or_null(s.word_spacing);
    out["rowCap"] = s.row_cap ? json(static_cast<std::uint64_t>(*s.row_cap)) : json(nullptr);
    out["color"] = s.color;
    // From here on an unset option leaves no key at all. A key that is present with null therefore
    // means a value was set but was not finite.
    if (s.shape_frame)
        out["shapeFrame"] = json::array({finite_or_null((*s.shape_frame)[0]), finite_or_null((*s.shape_frame)[1])});
    if (s.overlap) out["overlap"] = name_of(*s.overlap, kLetteringOverlapNames);
    if (s.extra_clearance) out["extraClearance"] = finite_or_null(*s.extra_clearance);
    return out;
}

json effect_json(const Effect& s) {
    json out = json::object();
    out["preset"] = s.preset;
    out["target"] = s.target;
    out["size"] = s.size;
    out["seed"] = s.seed;
    out["density"] = optional_number(s.density);
    out["band"] = optional_number(s.band);
    out["color"] = s.color ? json(*s.color) : json(nullptr);
    if (s.placement) out["placement"] = name_of(*s.placement, kEffectPlacementNames);
    if (s.angle) out["angle"] = finite_or_null(*s.angle);
    if (s.strength) out["strength"] = finite_or_null(*s.strength);
    return out;
}

json studio_lettering_json(const StudioLettering& s) {
    json out = json::object();
    // The draft is embedded as it stands; in this path its contents are tested only by the trial
    // encoding in write_composition_layers.
    out["draft"] = s.draft ? *s.draft : json(nullptr);
    out["mode"] = s.mode;
    out["size"] = s.size;
    return out;
}

// std::visit needs one return type from all arms, so those that cannot fail spell out the expected
// type that write_effect_layer's result has.
std::expected<json, std::string> settings_json(const Recipe& recipe) {
    return std::visit(Overloaded{
                          [](const Lettering& s) -> std::expected<json, std::string> { return lettering_json(s); },
                          [](const Effect& s) -> std::expected<json, std::string> { return effect_json(s); },
                          [](const EffectLayer& s) { return write_effect_layer(s); },
                          [](const StudioLettering& s) -> std::expected<json, std::string> {
                              return studio_lettering_json(s);
                          },
                      },
                      recipe);
}

}  // namespace

std::expected<json, std::string> write_composition_layers(const std::vector<CompositionLayer>& layers) {
    json out = json::array();
    for (const CompositionLayer& layer : layers) {
        auto settings = settings_json(layer.recipe);
        // The first layer that fails ends the whole call, and the entries already built are
        // dropped.
        if (!settings) return std::unexpected(std::move(settings.error()));
        json entry = json::object();
        entry["id"] = layer.id;
        entry["count"] = layer.count;
        entry["visible"] = layer.visible;
        // The kind comes from the variant's position but the settings from its type, so
        // kRecipeKinds must follow the order of Recipe's alternatives: index 0 takes
        // kRecipeKinds[0]. Reordering only one of them would label settings with the wrong kind.
        entry["recipe"] = json{{"kind", std::string(kRecipeKinds[layer.recipe.index()])}, {"settings", std::move(*settings)}};
        if (layer.pruned) entry["pruned"] = true;
        out.push_back(std::move(entry));
    }
    // The layers go into the document: refuse here what the document writer would refuse later.
    auto text = encode_ordered_project_json(out, nullptr);
    // Only the success of the encoding matters; the text is discarded and the JSON value returned.
    if (!text) return std::unexpected(std::move(text.error()));
    return out;
}

}  // namespace corv
