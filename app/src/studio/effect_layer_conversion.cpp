/*
 * Walks the layers once, in order, checks each field just before using it and fills four JSON
 * collections side by side, which are returned together after the last hole. Colour row numbers
 * start from the base row count passed in, so that count must be the length of the array the new
 * rows will be appended to. The base stone count serves the hole limit alone. The input is read
 * and not changed, and a refusal drops whatever had been collected so far.
 */
#include "studio/effect_layer_conversion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_set>

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/stone_sizes.hpp"
#include "studio/effect_composition.hpp"
#include "studio/studio_sizes.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxScatterLayers = 4;
// "effect-" takes 7 characters, so total lengths of 8 to 18 leave room for 1 to 11 digits.
constexpr std::size_t kMinEffectIdLength = 8;
constexpr std::size_t kMaxEffectIdLength = 18;
constexpr double kMaxCanvasMm = 600;
// The hole sizes a composition draws, by name in the studio size table.
constexpr std::array<std::string_view, 3> kEffectHoleSizes = {"SS6", "SS10", "SS16"};

// The prefix test comes before the digit scan, so begin() + 7 cannot pass the end of the text.
// "effect-12" is accepted; "effect-" alone is too short and "effect-1a" fails on its last
// character.
bool is_effect_layer_id(const json* id) {
    if (id == nullptr || !id->is_string()) return false;
    const std::string& text = id->get_ref<const std::string&>();
    return text.size() >= kMinEffectIdLength && text.size() <= kMaxEffectIdLength && text.starts_with("effect-") &&
           std::all_of(text.begin() + 7, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A coordinate passes when its rounded ten-thousandths, divided back, give the same number within
// 1e-9: 12.3456 passes, while 12.34565 lies half a step from both neighbours and is refused.
bool on_effect_grid(double v) { return std::fabs(round_product_to_units(v) / 10000 - v) <= 1e-9; }

// A hole carries just its radius, so the size is found backwards by comparing it with the table's
// radii. A radius that matches none of the three names gives nullopt, even when it lies inside the
// range the caller allows.
std::optional<StudioSize> effect_hole_size(double radius) {
    for (std::string_view name : kEffectHoleSizes) {
        const auto size = lookup_studio_size(name);
        if (size && std::fabs(size->hole_radius - radius) <= 1e-9) return size;
    }
    return std::nullopt;
}

}  // namespace

std::expected<json, std::string> convert_effect_layers(const json& layers, std::uint64_t base_stone_count,
                                                       std::uint64_t base_row_count) {
    // An empty array is valid input and gives four empty collections.
    if (!layers.is_array() || layers.size() > kMaxScatterLayers) return fail(kInvalidScatterLayers);
    json stones = json::array();
    json palette = json::array();
    json owners = json::object();
    json summaries = json::array();
    std::unordered_set<std::string> ids;
    std::uint64_t converted = 0;

    for (std::size_t n = 0; n < layers.size(); ++n) {
        const json& layer = layers[n];
        const json* id = member(layer, "id");
        if (!is_effect_layer_id(id)) return fail(kInvalidScatterIdentity);
        const std::string& effect_id = id->get_ref<const std::string&>();
        // The insertion is also the duplicate test: a second layer with the same id makes `second`
        // false and is refused.
        if (!ids.insert(effect_id).second || !text_equals(member(layer, "kind"), "radial_scatter") ||
            !text_equals(member(layer, "target"), "lettering")) {
            return fail(kInvalidScatterLayer);
        }
        const json* visible = member(layer, "visible");
        if (visible == nullptr || !visible->is_boolean()) return fail(kInvalidScatterVisibility);
        const json* holes = member(layer, "stones");
        if (holes == nullptr || !holes->is_array()) return fail(kMissingScatterHoles);

        // The id comes from the layer's position, not from its effect id: a first layer called
        // "effect-7" becomes "layer-1", and `draftEffectId` in the summary keeps the link between
        // the two.
        const std::string layer_id = "layer-" + std::to_string(n + 1);
        const bool hidden = !visible->get<bool>();
        // Starting empty for each layer gives a colour used by two layers a row in both, which
        // lets one be hidden while the other stays visible.
        std::map<std::string, std::uint64_t> rows;  // this layer's colours -> their row
        for (std::size_t k = 0; k < holes->size(); ++k) {
            const json& hole = (*holes)[k];
            // `converted` runs on across layers, so the limit covers the base and all effect holes
            // together. It is tested before the hole is taken, so a design may reach the limit
            // exactly.
            if (base_stone_count + converted >= kMaxEffectDesignHoles) return fail(kScatterHoleLimit);
            auto x = read_geometry_number(hole, "x", 0, kMaxCanvasMm);
            if (!x) return std::unexpected(std::move(x.error()));
            auto y = read_geometry_number(hole, "y", 0, kMaxCanvasMm);
            if (!y) return std::unexpected(std::move(y.error()));
            if (!on_effect_grid(*x) || !on_effect_grid(*y)) return fail(kScatterPrecisionChanged);
            auto radius = read_geometry_number(hole, "radius", 1.1, 2);
            if (!radius) return std::unexpected(std::move(radius.error()));
            const auto size = effect_hole_size(*radius);
            if (!size) return fail(kUnsupportedScatterRadius);
            // Holes of the same size write the same key again, leaving one record per size. The
            // diameter is twice the hole's own radius, so 1.1 gives 2.2.
            owners[std::string(size->owner)] = json{{"kind", "image"},
                                                    {"size", std::string(size->size)},
                                                    {"diameter70s", size->diameter},
                                                    {"holeExtra", size->hole_extra},
                                                    {"holeDiameter70s", *radius * 2}};
            const json* color = member(hole, "color");
            if (color == nullptr || !color->is_string() || !is_hex_color(color->get_ref<const std::string&>())) {
                return fail(kInvalidScatterColor);
            }
            // Lowering the case before the lookup makes "#FF00AA" and "#ff00aa" share one row.
            std::string lower = ascii_lower(color->get_ref<const std::string&>());
            auto row = rows.find(lower);
            if (row == rows.end()) {
                // The index is taken before the row is pushed: with 3 base rows and an empty
                // palette the colour gets 3, its place once the palette is appended. `lower` is
                // copied into the map here, so the next statement may move it.
                row = rows.emplace(lower, base_row_count + palette.size()).first;
                palette.push_back(json{{"color", std::move(lower)}, {"hidden", hidden}});
            }
            // Home and position start equal, which layer_has_manual_edits reads as an unmoved
            // stone. `k` restarts in each layer, so the layer id inside the hole id is what keeps
            // hole ids distinct.
            stones.push_back(json{{"x", *x},
                                  {"y", *y},
                                  {"homeX", *x},
                                  {"homeY", *y},
                                  {"color", row->second},
                                  {"id70a", "s70a-rr06-" + layer_id + "-" + std::to_string(k)},
                                  {"owner70a", std::string(size->owner)},
                                  {"layerRR06", layer_id}});
            ++converted;
        }
        // Each hole has become one stone by now, so `count` equals the number of stones carrying
        // this layer id, the equality layer_has_manual_edits tests.
        summaries.push_back(json{{"id", layer_id},
                                 {"draftEffectId", effect_id},
                                 {"visible", visible->get<bool>()},
                                 {"count", holes->size()}});
    }
    return json{{"stones", std::move(stones)},
                {"palette", std::move(palette)},
                {"owners", std::move(owners)},
                {"layers", std::move(summaries)}};
}

}  // namespace corv
