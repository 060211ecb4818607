#pragma once
// The three studio changes that work on an existing layer without generating stones: show or hide
// it, give it one new colour, or delete it with its stones. Each works on the preview's own copies
// and leaves the colour rows it no longer needs to the compaction that follows every change.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "studio/scatter_handoff.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kSelectSavedLayer = "Select a saved layer.";
inline constexpr std::string_view kMissingRetainedColor = "Missing retained color.";
inline constexpr std::string_view kTextStudioRecolor =
    "Use Text Studio to recolor individual letters; existing lettering retained.";
inline constexpr std::string_view kLayerEditedOrTargeted =
    "This layer has manual edits or attached effects. The design was retained.";

// The working copies a layer action changes: the stone objects, the colour rows (the base
// document's `layers`), the composition, and the envelope whose Text Studio draft keeps the
// editable recipes of `studio_scatter` layers.
struct LayerActionCopies {
    nlohmann::json& stones;
    nlohmann::json& rows;
    Composition& composition;
    OrderedDocument& envelope;
};

// The index of the first stone at or after `from` whose `layerRR06` is the text `layer_id`, or the
// stone count when there is none.
std::size_t next_layer_stone(const nlohmann::json& stones, std::string_view layer_id, std::size_t from);
// As next_layer_stone, skipping stones that carry `perStoneManual59` (edited by hand).
std::size_t next_unedited_layer_stone(const nlohmann::json& stones, std::string_view layer_id, std::size_t from);

// The row that stones of `old_row` move to when their layer's visibility changes: one new row per
// old row (the old colour, hidden unless `visible`), appended the first time and remembered in
// `memo`, so rows other layers share keep their own `hidden`. The caller has checked `old_row`.
std::uint64_t remap_hidden_color_row(std::map<std::uint64_t, std::uint64_t>& memo, nlohmann::json& rows,
                                     std::uint64_t old_row, bool visible);

// A Text Studio effect takes one colour as both of its colours.
void set_effect_colors(EffectLayer& effect, const std::string& color);

// Takes out the layer at `index`; the others keep their order.
void remove_layer_at(Composition& composition, std::size_t index);

// Removes in place every stone whose `layerRR06` is the text `layer_id`; the others keep their
// order. Answers how many were removed.
std::size_t remove_layer_stones(nlohmann::json& stones, std::string_view layer_id);

// True when a Scatter layer other than `layer_id` itself surrounds that layer.
bool layer_is_targeted(const Composition& composition, std::string_view layer_id);

std::expected<void, std::string> apply_visibility(LayerActionCopies copies, const studio_intent::Visibility& intent);
std::expected<void, std::string> apply_recolor(LayerActionCopies copies, const studio_intent::Recolor& intent);
std::expected<void, std::string> apply_remove(LayerActionCopies copies, const studio_intent::Remove& intent);

}  // namespace corv
