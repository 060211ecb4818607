/*
 * Merges a draft's saved effect recipes into a newly generated lettering design, and separately
 * rewrites or removes one recipe in a saved list. The handoff owns its document and changes it in
 * place: it checks the design, draft, options and stones, composes the effects around the base
 * stones, converts them, appends the new stones and colour rows, and writes the new format and
 * mixed records last. A refusal returns a message and no document, so a half-merged one does not
 * reach the caller. The recipe update works on the caller's document instead, and therefore
 * prepares its new list on a copy.
 */
#include "studio/scatter_handoff.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/project_formats.hpp"
#include "common/stone_sizes.hpp"
#include "studio/effect_composition.hpp"
#include "studio/effect_layer_conversion.hpp"
#include "studio/sealed_draft.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

constexpr double kMmPerInch = 25.4;
constexpr double kFrameTolerance = 0.002;  // mm between the reviewed frame and the design area
constexpr std::size_t kMaxColorRows = 48;
// The same path leads to the recipe list in the JSON value and in the tree that records member
// order, so update_editable_recipe can change both.
const std::array<std::string, 5> kDraftEffectsPath = {"base", "source", "textStudioTS07", "composition", "effects"};

bool absent_or_null(const json* v) { return v == nullptr || v->is_null(); }

// The hole radius a reviewed lettering size must have.
std::optional<double> lettering_hole_radius(std::string_view size) {
    if (size == "SS6") return 1.1;
    if (size == "SS10") return 1.5;
    // SS16 ends here too: effect holes may have that size, the lettering may not.
    return std::nullopt;
}

// A design that has had effects merged carries `mixed` and `compositionRR06`, so it fails here and
// cannot be merged a second time.
bool is_new_uniform_design(const json& doc) {
    const json* typography = member(doc, "typography");
    return text_equals(member(doc, "format"), kDevelopmentFormat) && absent_or_null(member(doc, "mixed")) &&
           absent_or_null(member(doc, "compositionRR06")) &&
           absent_or_null(member(member(doc, "base"), "mixed70a")) &&
           is_empty_array(member(typography, "objects")) && is_empty_array(member(typography, "excluded"));
}

// Mode and size must be the same JSON values as in the draft's settings; one missing on both sides
// counts as equal, because both read as null.
bool kept_reviewed_options(const json* options, const json* settings) {
    return number_equals(member(options, "density"), 100) && number_equals(member(options, "spaceX"), 0) &&
           number_equals(member(options, "spaceY"), 0) && absent_or_null(member(options, "templateHole70s")) &&
           json_equal_exact(options != nullptr ? member_or_null(*options, "mode") : null_json(),
                            settings != nullptr ? member_or_null(*settings, "mode") : null_json()) &&
           json_equal_exact(options != nullptr ? member_or_null(*options, "size") : null_json(),
                            settings != nullptr ? member_or_null(*settings, "size") : null_json());
}

// The options' frame against the reviewed one, then the lettering's hole calibration.
std::expected<void, std::string> check_frame_and_holes(const json& options, const json& composition) {
    auto width = read_geometry_number(options, "width", 10, 600);
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = read_geometry_number(options, "height", 10, 600);
    if (!height) return std::unexpected(std::move(height.error()));
    auto frame_width = read_geometry_number(composition, "frameWidthIn", 0.563, 23.622);
    if (!frame_width) return std::unexpected(std::move(frame_width.error()));
    auto frame_height = read_geometry_number(composition, "frameHeightIn", 0.394, 23.622000001);
    if (!frame_height) return std::unexpected(std::move(frame_height.error()));
    // The reviewed frame is in inches and the options are in millimetres. A frame 4 in wide is
    // 101.6 mm, so a width of 101.601 passes and 101.603 is refused.
    if (std::fabs(*frame_width * kMmPerInch - *width) > kFrameTolerance ||
        std::fabs(*frame_height * kMmPerInch - *height) > kFrameTolerance) {
        return fail(kDesignFrameChanged);
    }
    auto diameter = read_geometry_number(options, "diameter", 1, 8);
    if (!diameter) return std::unexpected(std::move(diameter.error()));
    auto extra = read_geometry_number(options, "holeExtra", 0, 1);
    if (!extra) return std::unexpected(std::move(extra.error()));
    const json* size = member(options, "size");
    if (size == nullptr || !size->is_string()) return fail(kMissingLetteringSize);
    const auto expected = lettering_hole_radius(size->get_ref<const std::string&>());
    // Half of diameter plus allowance must give the size's radius: for SS6, 2.0 and 0.2 give 1.1.
    // `expected` is tested before it is dereferenced, and the negated comparison would refuse a
    // NaN as well.
    if (!expected || !(std::fabs((*diameter + *extra) / 2 - *expected) <= 1e-9)) {
        return fail(kUnsupportedHoleCalibration);
    }
    return {};
}

// Composes the recipes around the base stones, lent to the composition for the call and put back
// whatever the outcome (a 50,000-stone base is not copied).
std::expected<json, std::string> compose_around(json& stones, const json& options,
                                                const std::vector<EffectLayer>& recipes, const CancelFlag& cancel) {
    // The move leaves the design's own stones empty until they are put back, so nothing may read
    // them through the document during the call. The composition sees a small wrapper with the
    // stones and a precision record, not the document's base.
    json base = {{"stones", std::move(stones)}, {"precision57b", {{"final", {{"pass", true}}}}}};
    auto composed = compose_scatter_effect(base, options, recipes, cancel);
    // This has to precede the return, since the caller next reads the size of this array and later
    // appends to it.
    stones = std::move(base["stones"]);
    return composed;
}

// Works in two passes, so an owned stone anywhere in the list is found before the first one is
// marked.
std::expected<void, std::string> mark_base_stones(json& stones) {
    for (std::size_t i = 0; i < stones.size(); ++i) {
        json& stone = stones[i];
        const json* text = member(stone, "text65");
        const json* size = member(stone, "size70a");
        const json* owner = member(stone, "owner70a");
        // A `layerRR06` member counts as ownership even when it is null, while `text65`, `size70a`
        // and `owner70a` may be null, and `text65` may also be empty.
        const bool owned = member(stone, "layerRR06") != nullptr ||
                           (text != nullptr && !text->is_null() && !text_equals(text, "")) ||
                           (size != nullptr && !size->is_null()) || (owner != nullptr && is_non_image_owner(*owner));
        if (owned) return fail(kPreexistingOwnership);
    }
    for (std::size_t i = 0; i < stones.size(); ++i) {
        json& stone = stones[i];
        stone["owner70a"] = "image";
        // An id already present is kept. Otherwise the position names the stone, so the third
        // becomes "s70a-rr06-base-2", which cannot clash with effect ids because those have a
        // layer id in that place.
        if (absent_or_null(member(stone, "id70a"))) stone["id70a"] = "s70a-rr06-base-" + std::to_string(i);
    }
    return {};
}

// Expects the merged rows, so lettering and effects share the budget. Distinct colours count
// against the cap and rows against kMaxColorRows: rows of "#FF0000", "#ff0000" and "#00ff00" are
// two colours but three rows.
std::expected<void, std::string> check_color_budget(const json& doc, const json& rows) {
    const auto cap = read_project_color_budget(doc);
    if (!cap) return std::unexpected(cap.error());
    auto colors = collect_retained_colors(rows);
    if (!colors) return std::unexpected(std::move(colors.error()));
    if (colors->size() > *cap || rows.size() > kMaxColorRows) return fail(kScatterColorLimit);
    return {};
}

// Both numbers must already have passed check_frame_and_holes, because get<double>() throws on a
// value that is not a number. The sum is a diameter, 2.0 + 0.2 = 2.2, like the one stored for
// effect sizes.
json image_owner(const json& options) {
    const json& diameter = member_or_null(options, "diameter");
    const json& extra = member_or_null(options, "holeExtra");
    return json{{"kind", "image"},
                {"size", member_or_null(options, "size")},
                {"diameter70s", diameter},
                {"holeExtra", extra},
                {"holeDiameter70s", diameter.get<double>() + extra.get<double>()}};
}

}  // namespace

// Null counts as unowned, so mark_base_stones accepts it; a number or an object counts as a
// foreign owner.
bool is_non_image_owner(const json& owner) { return !owner.is_null() && !text_equals(&owner, "image"); }

// Malformed layers count as empty too. The test is needed because convert_effect_layers accepts a
// layer without holes and would give it a summary with count 0. A value that is not an array gives
// false here and is refused by that conversion.
bool has_empty_effect_layer(const json& layers) {
    if (!layers.is_array()) return false;
    for (const json& layer : layers) {
        const json* stones = member(layer, "stones");
        if (!layer.is_object() || stones == nullptr || !stones->is_array() || stones->empty()) return true;
    }
    return false;
}

// There is no default: a missing cap is refused just like a 5.
std::expected<std::uint64_t, std::string> read_project_color_budget(const json& document) {
    const auto cap = unsigned_value(member(member(member(document, "integration"), "color"), "cap"));
    if (!cap || (*cap != 4 && *cap != 6 && *cap != 8)) return fail(kUnsupportedColorBudget);
    return *cap;
}

// Lower case makes two spellings of one colour a single entry. One unreadable colour refuses the
// whole list, while a value that is not an array gives an empty set.
std::expected<std::set<std::string>, std::string> collect_retained_colors(const json& rows) {
    std::set<std::string> colors;
    if (!rows.is_array()) return colors;
    for (const json& row : rows) {
        const json* color = member(row, "color");
        if (color == nullptr || !color->is_string() || !is_hex_color(color->get_ref<const std::string&>())) {
            return fail(kInvalidRetainedColor);
        }
        colors.insert(ascii_lower(color->get_ref<const std::string&>()));
    }
    return colors;
}

// Pairs the lists by position, so summary and recipe must stand in the same order; the shorter
// list decides how many layers are written.
std::expected<json, std::string> build_studio_scatter_layers(const json& summaries,
                                                             const std::vector<EffectLayer>& recipes) {
    json layers = json::array();
    const std::size_t count = summaries.is_array() ? std::min(summaries.size(), recipes.size()) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto settings = write_effect_layer(recipes[i]);
        if (!settings) return std::unexpected(std::move(settings.error()));
        const json& summary = summaries[i];
        layers.push_back(json{{"id", member_or_null(summary, "id")},
                              {"count", member_or_null(summary, "count")},
                              {"visible", member_or_null(summary, "visible")},
                              {"recipe", {{"kind", "studio_scatter"}, {"settings", std::move(*settings)}}}});
    }
    return layers;
}

std::expected<OrderedDocument, std::string> build_scatter_handoff(OrderedDocument document, const CancelFlag& cancel) {
    if (auto stop = check_effects_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
    json& doc = document.value;
    if (!is_new_uniform_design(doc)) return fail(kHandoffNeedsNewDesign);
    const json* draft = member(member(member(doc, "base"), "source"), "textStudioTS07");
    const json* composition = member(draft, "composition");
    if (!integer_equals(member(draft, "schema"), 1) || !text_equals(member(draft, "kind"), kStudioDraftKind) ||
        !integer_equals(member(composition, "schema"), 1)) {
        return fail(kMissingStudioDraft);
    }
    const json* saved = member(composition, "effects");
    if (saved == nullptr) return fail(kInvalidSavedRecipes);
    // Whatever the reader objects to, the caller gets the one general message.
    auto recipes = read_effect_layers(*saved);
    if (!recipes) return fail(kInvalidSavedRecipes);
    // Nothing has been written yet, so a draft without effects returns its document as it came,
    // still in the uniform format.
    if (recipes->empty()) return document;

    // The draft was found inside `base`, so this lookup meets an existing member and does not
    // create one.
    json& base = doc["base"];
    const json* options = member(base, "options");
    if (!kept_reviewed_options(options, member(draft, "settings"))) return fail(kKeepReviewedOptions);
    if (auto checked = check_frame_and_holes(*options, *composition); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    json* stones = mutable_member(base, "stones");
    if (stones == nullptr || !stones->is_array() || stones->empty() || stones->size() > kMaxEffectBaseStones) {
        return fail(kGenerateLetteringFirst);
    }
    json* rows = mutable_member(base, "layers");
    if (rows == nullptr || !rows->is_array()) return fail(kMissingLetteringPalette);

    auto composed = compose_around(*stones, *options, *recipes, cancel);
    if (!composed) return std::unexpected(std::move(composed.error()));
    if (has_empty_effect_layer(*composed)) return fail(kEmptyScatterLayer);
    // Both sizes are read before anything is appended. With 3 lettering rows the first effect
    // colour gets index 3, exactly where the loop below pushes it.
    auto converted = convert_effect_layers(*composed, stones->size(), rows->size());
    if (!converted) return std::unexpected(std::move(converted.error()));

    json objects = std::move((*converted)["owners"]);
    objects["image"] = image_owner(*options);
    // This must run before the effect stones are appended: they carry `layerRR06`, so they would
    // be refused as already owned.
    if (auto marked = mark_base_stones(*stones); !marked) return std::unexpected(std::move(marked.error()));
    for (json& stone : (*converted)["stones"]) stones->push_back(std::move(stone));
    for (json& row : (*converted)["palette"]) rows->push_back(std::move(row));
    // Runs once the effect rows are in place, because counting the lettering rows alone would miss
    // the colours just added.
    if (auto budget = check_color_budget(doc, *rows); !budget) return std::unexpected(std::move(budget.error()));
    auto layers = build_studio_scatter_layers((*converted)["layers"], *recipes);
    if (!layers) return std::unexpected(std::move(layers.error()));

    if (!base.is_object()) return fail(kInvalidLetteringBody);
    base.erase("mixed70a");
    // Taken before the list is moved into the document below; two layers give 2.
    const std::size_t next = layers->size();
    doc["format"] = kMixedDevelopmentFormat;
    doc["mixed"] = json{{"version", 1}, {"catalog70s", kNominalCatalog}, {"objects", std::move(objects)}};
    doc["compositionRR06"] = json{{"schema", 1}, {"next", next}, {"layers", std::move(*layers)}};
    // A cancellation that arrives during the merge is still honoured here, and the merged document
    // is dropped.
    if (auto stop = check_effects_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
    return document;
}

// Finds the recipe by its id and replaces or removes it; with `remove` set, nothing but the id of
// `recipe` is used.
std::expected<void, std::string> update_editable_recipe(OrderedDocument& document, const EffectLayer& recipe,
                                                        bool remove) {
    json* effects = &document.value;
    for (const std::string& key : kDraftEffectsPath) {
        effects = effects != nullptr ? mutable_member(*effects, key) : nullptr;
    }
    if (effects == nullptr || !effects->is_array()) return fail(kEditableRecipeMissing);
    // The list size stands for no match. Counting matches instead of stopping at the first makes a
    // duplicate id a refusal, since it would be unclear which entry to change.
    std::size_t found = effects->size();
    std::size_t matches = 0;
    for (std::size_t i = 0; i < effects->size(); ++i) {
        if (text_equals(member((*effects)[i], "id"), recipe.id)) {
            found = i;
            ++matches;
        }
    }
    if (matches != 1) return fail(kEditableRecipeInconsistent);

    // Edits go to a copy, and the document's list is replaced at the very end, so a recipe that
    // cannot be written leaves the list as it was.
    json updated = *effects;
    OrderNodePtr written_order;
    if (remove) {
        updated.erase(found);
    } else {
        auto written = write_effect_layer(recipe);
        if (!written) return fail(kEditableRecipeUnwritable);
        updated[found] = std::move(*written);
        // The new entry's member order is that of kEffectLayerMembers, whatever order the old
        // entry had.
        written_order = std::make_shared<OrderNode>(OrderNode::object());
        for (std::string_view key : kEffectLayerMembers) written_order->put(std::string(key), OrderNode::shared_leaf());
    }
    // The tree follows the list when it describes it; a document built without text keeps no order.
    const OrderNode* node = order_tree_get(document.order, kDraftEffectsPath);
    // `effects` still has its old length here, so equal sizes mean that node i describes recipe i.
    // Otherwise the tree is left alone. The other recipes' nodes are reused and keep their member
    // order: removing index 1 of 3 leaves nodes 0 and 2.
    if (node != nullptr && node->is_array() && node->size() == effects->size()) {
        std::vector<OrderNodePtr> children;
        for (std::size_t i = 0; i < node->size(); ++i) {
            if (i != found) {
                children.push_back(node->child_ptr_at(i));
            } else if (!remove) {
                children.push_back(written_order);
            }
        }
        // Comes before the list is assigned, so a refusal here leaves the recipe values unchanged.
        auto set = order_tree_set(document.order, kDraftEffectsPath, array_node(std::move(children)));
        if (!set) return fail(kEditableRecipeUnwritable);
    }
    *effects = std::move(updated);
    return {};
}

}  // namespace corv
