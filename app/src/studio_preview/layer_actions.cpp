/*
 * Finds a layer's stones by their `layerRR06` text and rewrites or erases them in step with the
 * composition entry and the colour rows. The two search functions drive the loops: each call
 * resumes one past the last hit and ends at the stone count. Colour changes append rows rather
 * than edit them, because stones of other layers may read the same row. For an `EffectLayer`
 * recipe the envelope's draft is updated as well, before any stone is touched. An error can come
 * after a copy has already changed, so copies from a failed action are not a usable design.
 */
#include "studio_preview/layer_actions.hpp"

#include <algorithm>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "studio/manual_edits.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {

namespace {

using nlohmann::json;

// A stone without the key, or with a value that is not a string, belongs to no layer and never
// matches.
bool in_layer(const json& stone, std::string_view layer_id) {
    if (!stone.is_object()) return false;
    const auto it = stone.find("layerRR06");
    return it != stone.end() && it->is_string() && it->get_ref<const std::string&>() == layer_id;
}

std::size_t stone_count(const json& stones) { return stones.is_array() ? stones.size() : 0; }

// The pointer goes into the layer vector, so it holds only until a layer is added or removed.
CompositionLayer* find_layer(Composition& composition, std::string_view id) {
    const auto it = std::ranges::find(composition.layers, id, &CompositionLayer::id);
    return it == composition.layers.end() ? nullptr : &*it;
}

}  // namespace

std::size_t next_layer_stone(const json& stones, std::string_view layer_id, std::size_t from) {
    const std::size_t n = stones.is_array() ? stones.size() : 0;
    while (from < n && !in_layer(stones[from], layer_id)) ++from;
    // A `from` past the end answers the stone count too, so callers can compare the result with it
    // directly.
    return std::min(from, n);
}

std::size_t next_unedited_layer_stone(const json& stones, std::string_view layer_id, std::size_t from) {
    const std::size_t n = stones.is_array() ? stones.size() : 0;
    for (from = next_layer_stone(stones, layer_id, from); from < n; from = next_layer_stone(stones, layer_id, from + 1)) {
        // The key's presence alone marks the stone as edited, whatever its value. The search has
        // already established that the stone is an object.
        if (!stones[from].contains("perStoneManual59")) return from;
    }
    return n;
}

std::uint64_t remap_hidden_color_row(std::map<std::uint64_t, std::uint64_t>& memo, json& rows, std::uint64_t old_row,
                                     bool visible) {
    if (const auto it = memo.find(old_row); it != memo.end()) return it->second;
    const json* color = nullptr;
    if (const auto& row = rows.at(old_row); row.is_object()) {
        if (const auto it = row.find("color"); it != row.end()) color = &*it;
    }
    // The new row is built with its own copy of the colour before the array grows, so a
    // reallocation cannot spoil what `color` points to. An old row without a colour gives null.
    rows.push_back(json{{"color", color != nullptr ? *color : json(nullptr)}, {"hidden", !visible}});
    const std::uint64_t added = rows.size() - 1;
    memo.emplace(old_row, added);
    return added;
}

void set_effect_colors(EffectLayer& effect, const std::string& color) {
    effect.color = color;
    effect.secondary = color;
}

void remove_layer_at(Composition& composition, std::size_t index) {
    composition.layers.erase(composition.layers.begin() + static_cast<std::ptrdiff_t>(index));
}

std::size_t remove_layer_stones(json& stones, std::string_view layer_id) {
    if (!stones.is_array()) return 0;
    auto& list = stones.get_ref<json::array_t&>();
    const auto kept = std::ranges::remove_if(list, [&](const json& s) { return in_layer(s, layer_id); });
    // Counted before the erase, which invalidates the range.
    const auto removed = static_cast<std::size_t>(kept.size());
    list.erase(kept.begin(), kept.end());
    return removed;
}

// Only `Effect` recipes name a target here. A layer that names itself does not count, or it could
// never be removed.
bool layer_is_targeted(const Composition& composition, std::string_view layer_id) {
    return std::ranges::any_of(composition.layers, [&](const CompositionLayer& l) {
        const auto* effect = std::get_if<Effect>(&l.recipe);
        return effect != nullptr && l.id != layer_id && effect->target == layer_id;
    });
}

std::expected<void, std::string> apply_visibility(LayerActionCopies copies, const studio_intent::Visibility& intent) {
    CompositionLayer* layer = find_layer(copies.composition, intent.layer);
    if (layer == nullptr) return fail(kSelectSavedLayer);
    layer->visible = intent.visible;
    if (auto* effect = std::get_if<EffectLayer>(&layer->recipe)) {
        effect->visible = intent.visible;
        if (auto kept = update_editable_recipe(copies.envelope, *effect, false); !kept) return kept;
    }
    // A stone whose row index is not a row is refused before any row is read or appended.
    const std::size_t row_count = copies.rows.is_array() ? copies.rows.size() : 0;
    std::map<std::uint64_t, std::uint64_t> memo;
    for (std::size_t i = next_layer_stone(copies.stones, intent.layer, 0); i < copies.stones.size();
         i = next_layer_stone(copies.stones, intent.layer, i + 1)) {
        json& color = copies.stones[i]["color"];
        const auto old_row = unsigned_value(&color);
        // The limit is the row count from before the loop: with 6 rows, a stone naming row 6 is
        // refused even once row 6 has been appended.
        if (!old_row || *old_row >= row_count) return fail(kMissingRetainedColor);
        // With 6 rows, stones on rows 2, 5 and 2 move to rows 6, 7 and 6: the memo gives stones
        // that shared a row the same new one.
        color = remap_hidden_color_row(memo, copies.rows, *old_row, intent.visible);
    }
    return {};
}

std::expected<void, std::string> apply_recolor(LayerActionCopies copies, const studio_intent::Recolor& intent) {
    auto color = normalize_studio_color(intent.color);
    if (!color) return std::unexpected(std::move(color.error()));
    CompositionLayer* layer = find_layer(copies.composition, intent.layer);
    if (layer == nullptr) return fail(kSelectSavedLayer);
    if (auto* lettering = std::get_if<Lettering>(&layer->recipe)) {
        lettering->color = *color;
    } else if (auto* effect = std::get_if<Effect>(&layer->recipe)) {
        effect->color = *color;
    } else if (auto* studio_effect = std::get_if<EffectLayer>(&layer->recipe)) {
        set_effect_colors(*studio_effect, *color);
        if (auto kept = update_editable_recipe(copies.envelope, *studio_effect, false); !kept) return kept;
    } else {
        // Refused before a row is appended or a stone changed.
        return fail(kTextStudioRecolor);
    }
    if (!copies.rows.is_array()) copies.rows = json::array();
    // The row takes the layer's visibility, so recolouring a hidden layer does not show it.
    copies.rows.push_back(json{{"color", *color}, {"hidden", !layer->visible}});
    const std::uint64_t row = copies.rows.size() - 1;
    // Stones edited by hand keep the row they have; all others of the layer share the new one.
    for (std::size_t i = next_unedited_layer_stone(copies.stones, intent.layer, 0); i < copies.stones.size();
         i = next_unedited_layer_stone(copies.stones, intent.layer, i + 1)) {
        copies.stones[i]["color"] = row;
    }
    return {};
}

std::expected<void, std::string> apply_remove(LayerActionCopies copies, const studio_intent::Remove& intent) {
    const auto it = std::ranges::find(copies.composition.layers, intent.layer, &CompositionLayer::id);
    if (it == copies.composition.layers.end()) return fail(kSelectSavedLayer);
    // A Scatter layer (or a Text Studio effect) whose stones were all deleted by hand reads as edited
    // for ever, yet removing it takes nothing the user made: a Text Studio effect only leaves the
    // draft's recipe list, as any removed effect does, and its lettering keeps every stone. Without
    // this it would hold a layer slot until undone.
    const bool emptied_scatter =
        (std::holds_alternative<Effect>(it->recipe) || std::holds_alternative<EffectLayer>(it->recipe)) &&
        next_layer_stone(copies.stones, intent.layer, 0) == stone_count(copies.stones);
    // Having no stones left excuses only the manual edits; a layer that another effect targets is
    // refused either way.
    if ((!emptied_scatter && layer_has_manual_edits(*it, copies.stones)) ||
        layer_is_targeted(copies.composition, intent.layer)) {
        return fail(kLayerEditedOrTargeted);
    }
    // Must precede the removal below, since `effect` points into the layer that is erased there.
    if (const auto* effect = std::get_if<EffectLayer>(&it->recipe)) {
        if (auto kept = update_editable_recipe(copies.envelope, *effect, true); !kept) return kept;
    }
    remove_layer_at(copies.composition, static_cast<std::size_t>(it - copies.composition.layers.begin()));
    remove_layer_stones(copies.stones, intent.layer);
    return {};
}

}  // namespace corv
