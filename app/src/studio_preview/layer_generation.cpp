#include "studio_preview/layer_generation.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "studio/color_rows.hpp"
#include "studio/manual_edits.hpp"
#include "studio/studio_sizes.hpp"
#include "studio_preview/clear_under_lettering.hpp"
#include "studio_preview/layer_actions.hpp"
#include "studio_preview/layer_placement.hpp"
#include "studio_preview/lettering_field.hpp"
#include "studio_preview/lettering_layer.hpp"
#include "studio_preview/scatter_layer.hpp"
#include "studio_preview/stage_checks.hpp"
#include "studio_preview/text_studio_layer.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::uint32_t kLastLayerNumber = 4'294'967'295U;
constexpr double kMaxExtraClearance = 5;

// Where the layer goes: its id, and its index when an existing layer is made again.
struct LayerSlot {
    std::string id;
    std::optional<std::size_t> index;
    bool visible = true;
};

const std::optional<std::string>& edited_layer(const StudioIntent& intent) {
    return std::visit([](const auto& i) -> const std::optional<std::string>& {
        if constexpr (requires { i.settings; }) {
            return i.layer;
        } else {
            static const std::optional<std::string> none;
            return none;
        }
    }, intent);
}

RecipeKind generated_kind(const StudioIntent& intent) {
    if (std::holds_alternative<studio_intent::Text>(intent)) return RecipeKind::text;
    if (std::holds_alternative<studio_intent::Scatter>(intent)) return RecipeKind::scatter;
    return RecipeKind::studio_text;
}

bool is_scatter_layer(const CompositionLayer& layer) { return recipe_kind(layer.recipe) == RecipeKind::scatter; }

std::expected<LayerSlot, std::string> take_layer_slot(StudioDesign& design, const StudioIntent& intent) {
    Composition& composition = design.composition;
    const auto& edited = edited_layer(intent);
    if (!edited) {
        if (composition.layers.size() >= kMaxStudioLayers) return fail(kLayerLimitReached);
        if (composition.next >= kLastLayerNumber) return fail(kLayerIdentityLimit);
        ++composition.next;
        return LayerSlot{.id = "layer-" + std::to_string(composition.next), .index = std::nullopt, .visible = true};
    }
    const auto it = std::ranges::find(composition.layers, *edited, &CompositionLayer::id);
    if (it == composition.layers.end()) return fail(kSelectSavedLayer);
    if (layer_has_manual_edits(*it, design.stones) || recipe_kind(it->recipe) != generated_kind(intent)) {
        return fail(kLayerEditedOrOtherKind);
    }
    if (layer_is_targeted(composition, *edited)) return fail(kRemoveAttachedEffects);
    remove_layer_stones(design.stones, *edited);
    return LayerSlot{.id = *edited,
                     .index = static_cast<std::size_t>(it - composition.layers.begin()),
                     .visible = it->visible};
}

std::vector<ScatterStone> lettering_records(const std::vector<LetteringStone>& stones) {
    std::vector<ScatterStone> records;
    records.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        records.push_back(ScatterStone{.color = stones[i].color, .ordinal = i, .x = stones[i].x, .y = stones[i].y,
                                       .r = stones[i].radius});
    }
    return records;
}

std::array<double, 2> lettering_frame(const Lettering& settings, const StudioDesign& design) {
    return settings.shape_frame.value_or(design.frame);
}

double working_gap(const StudioDesign& design) { return std::max(design.gap, kMinStudioGap); }

// The field a Scatter layer surrounds: the artwork's holes, or a text layer's lettering where it stands.
std::expected<ScatterField, std::string> scatter_field(const StudioDesign& design, const Effect& settings,
                                                       std::span<const ScatterStone> records, LetteringCache& cache,
                                                       const StudioPreviewEngines& engines) {
    const auto [width, height] = design.frame;
    if (settings.target == "artwork") {
        std::vector<ScatterStone> kept;
        const auto artwork = artwork_records(design.stones, records, kept);
        if (artwork.empty()) return fail(kGenerateArtworkFirst);
        return build_artwork_field(artwork, width, height);
    }
    const auto it = std::ranges::find(design.composition.layers, settings.target, &CompositionLayer::id);
    if (it == design.composition.layers.end()) return fail(kChooseExistingTextLayer);
    const auto* target = std::get_if<Lettering>(&it->recipe);
    if (target == nullptr) return fail(kChooseArtworkOrText);
    const auto frame = lettering_frame(*target, design);
    if (auto area = check_design_area(frame[0], frame[1]); !area) return std::unexpected(std::move(area.error()));
    auto lettering = run_lettering_layer(clone_lettering_settings(*target), frame[0], frame[1], working_gap(design),
                                         cache, engines.assets);
    if (!lettering) return std::unexpected(std::move(lettering.error()));
    return build_lettering_field(std::move(*lettering), target->x, target->y, frame[0], frame[1], width, height);
}

// Lettering laid out in its frame, then moved to its position: the requested side of the visible
// stones, or the offsets its settings carry. `settings` takes the offsets it ends up with.
std::expected<std::vector<ScatterStone>, std::string> lettering_stones(const StudioDesign& design, Lettering& settings,
                                                                       std::optional<TextPosition> position,
                                                                       std::span<const ScatterStone> records,
                                                                       LetteringCache& cache,
                                                                       const StudioPreviewEngines& engines,
                                                                       json& diagnostics) {
    const auto [width, height] = design.frame;
    const auto frame = lettering_frame(settings, design);
    if (auto area = check_design_area(frame[0], frame[1]); !area) return std::unexpected(std::move(area.error()));
    if ((settings.height && *settings.height > frame[1]) || !within_range(settings.x, -width, width) ||
        !within_range(settings.y, -height, height)) {
        return fail(kCheckLetterHeightPosition);
    }
    const double gap = working_gap(design);
    auto lettering = run_lettering_layer(clone_lettering_settings(settings), frame[0], frame[1], gap, cache,
                                         engines.assets);
    if (!lettering) return std::unexpected(std::move(lettering.error()));
    auto report = lettering_report_to_json(lettering->report);
    if (!report) return fail(kUnreadableLetteringDiagnostics);
    diagnostics = std::move(*report);

    auto stones = lettering_records(lettering->stones);
    if (position && !stones.empty()) {
        const StoneBounds lettering_box = *stone_bounds(stones);
        const StoneBounds reference = visible_reference_bounds(records, design.stones, design.rows)
                                          .value_or(StoneBounds{0, 0, width, height});
        const auto [x, y] = text_position_offsets(*position, lettering_box, reference, 1 + gap, width, height);
        settings.x = x;
        settings.y = y;
    }
    translate_stones_rounded(stones, settings.x, settings.y);
    return stones;
}

// The Scatter layers standing before the slot (all of them for a new layer).
LayerIdSet scatter_layers_before(const Composition& composition, const LayerSlot& slot) {
    LayerIdSet ids;
    const std::size_t end = slot.index.value_or(composition.layers.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (is_scatter_layer(composition.layers[i])) ids.insert(composition.layers[i].id);
    }
    return ids;
}

// New lettering clears the stones under it when its settings ask for that; Scatter layers that lost
// stones record how many they kept.
std::expected<std::uint64_t, std::string> clear_for_lettering(StudioDesign& design, const Lettering& settings,
                                                              const LayerSlot& slot,
                                                              std::span<const ScatterStone> records,
                                                              std::span<const ScatterStone> added,
                                                              const CancelFlag& cancel) {
    const LetteringOverlap overlap = settings.overlap.value_or(LetteringOverlap::preserve);
    if (overlap == LetteringOverlap::preserve) return 0;
    double extra = 0;
    if (overlap == LetteringOverlap::clear) {
        extra = settings.extra_clearance.value_or(1);
        if (!within_range(extra, 0, kMaxExtraClearance)) return fail(kChooseExtraClearance);
    }
    const LayerIdSet eligible = scatter_layers_before(design.composition, slot);
    auto removed = clear_under_lettering(design.stones, records, added, eligible, working_gap(design) + extra, cancel);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (*removed == 0) return 0;

    std::map<std::string, std::uint64_t, std::less<>> remaining;
    for (const json& stone : design.stones) {
        const json* layer = member(stone, "layerRR06");
        if (layer != nullptr && layer->is_string()) ++remaining[layer->get<std::string>()];
    }
    const std::size_t end = slot.index.value_or(design.composition.layers.size());
    for (std::size_t i = 0; i < end; ++i) {
        CompositionLayer& layer = design.composition.layers[i];
        if (!is_scatter_layer(layer)) continue;
        const auto found = remaining.find(layer.id);
        const std::uint64_t left = found == remaining.end() ? 0 : found->second;
        if (left < layer.count) {
            layer.count = left;
            layer.pruned = true;
        }
    }
    return *removed;
}

// Every generated stone becomes a stone object of the layer, with its size object and one new colour
// row per colour. Answers whether every size object the design held before is still what it was: an
// existing stone reads only an object that was there (an owner without one is refused), so then the
// stones written before resolve as they did.
std::expected<bool, std::string> write_layer_stones(StudioDesign& design, std::span<const ScatterStone> added,
                                                    const LayerSlot& slot, const CancelFlag& cancel) {
    if (added.empty() || design.stones.size() + added.size() > kMaxStudioStones) return fail(kNoSupportedLayout);
    if (!design.mixed.contains("objects") || !design.mixed["objects"].is_object()) {
        design.mixed["objects"] = json::object();
    }
    // Each stone replaces its size's object, so the object a size ends with is its last stone's; it
    // is written once, after the stones. A failure on the way drops the whole preview, so nothing
    // ever sees the objects in between.
    std::vector<std::pair<StudioSize, double>> last_of_size;
    std::map<std::string, std::uint64_t, std::less<>> color_rows;
    const std::string id_prefix = "s70a-rr06-" + slot.id + "-";
    auto& stones = design.stones.get_ref<json::array_t&>();
    stones.reserve(stones.size() + added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
        const ScatterStone& s = added[i];
        auto size = studio_size_for_hole_radius(s.r);
        if (!size) return std::unexpected(std::move(size.error()));
        const auto same = std::ranges::find(last_of_size, size->owner, [](const auto& p) { return p.first.owner; });
        if (same == last_of_size.end()) {
            last_of_size.emplace_back(*size, s.r);
        } else {
            same->second = s.r;
        }
        auto color = normalize_studio_color(s.color);
        if (!color) return std::unexpected(std::move(color.error()));
        auto row = color_rows.find(*color);
        if (row == color_rows.end()) {
            design.rows.push_back(json{{"color", *color}, {"hidden", !slot.visible}});
            row = color_rows.emplace(std::move(*color), design.rows.size() - 1).first;
        }
        // Built member by member (an initializer list would copy every member once more), in the
        // members' own order, so that each goes in after the last without a search.
        json stone(json::value_t::object);
        auto& members = stone.get_ref<json::object_t&>();
        members.emplace_hint(members.end(), "color", row->second);
        members.emplace_hint(members.end(), "homeX", s.x);
        members.emplace_hint(members.end(), "homeY", s.y);
        members.emplace_hint(members.end(), "id70a", id_prefix + std::to_string(i));
        members.emplace_hint(members.end(), "layerRR06", slot.id);
        members.emplace_hint(members.end(), "owner70a", std::string(size->owner));
        members.emplace_hint(members.end(), "x", s.x);
        members.emplace_hint(members.end(), "y", s.y);
        stones.push_back(std::move(stone));
    }
    json& objects = design.mixed["objects"];
    bool objects_kept = true;
    for (const auto& [size, r] : last_of_size) {
        json object = {{"kind", "image"},
                       {"size", size.size},
                       {"diameter70s", size.diameter},
                       {"holeExtra", size.hole_extra},
                       {"holeDiameter70s", 2 * r}};
        const std::string owner(size.owner);
        if (const auto held = objects.find(owner); held != objects.end() && !json_equal_exact(*held, object)) {
            objects_kept = false;
        }
        objects[owner] = std::move(object);
    }
    return objects_kept;
}

Recipe generated_recipe(const StudioIntent& intent, const Lettering* placed) {
    if (placed != nullptr) return *placed;
    if (const auto* scatter = std::get_if<studio_intent::Scatter>(&intent)) return scatter->settings;
    return std::get<studio_intent::StudioText>(intent).settings;
}

}  // namespace

std::expected<GeneratedLayerOutcome, std::string> generate_studio_layer(StudioDesign& design, const StudioIntent& intent,
                                                                        LetteringCache& cache,
                                                                        const StudioPreviewEngines& engines,
                                                                        const CancelFlag& cancel, double* stage_ms) {
    auto slot = take_layer_slot(design, intent);
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (!design.stones.is_array()) design.stones = json::array();
    if (!design.rows.is_array()) design.rows = json::array();
    // The records are handed on to the checks after the stage, which add the layer's own stones to
    // them: room for as many as a design may then hold (kMaxStudioStones) is kept from the start, so
    // that adding them does not move every record into a second block of fresh pages.
    std::vector<ScatterStone> room;
    room.reserve(std::max(design.stones.size(), kMaxStudioStones));
    auto records = resolve_studio_stones(design.stones, design.rows, design.mixed, std::move(room));
    if (!records) return std::unexpected(std::move(records.error()));

    GeneratedLayerOutcome outcome;
    outcome.diagnostics = nullptr;
    outcome.layer_id = slot->id;
    std::optional<Lettering> placed;
    std::expected<std::vector<ScatterStone>, std::string> added;
    const auto stage_started = std::chrono::steady_clock::now();
    if (const auto* text = std::get_if<studio_intent::Text>(&intent)) {
        placed = text->settings;
        if (slot->index) {
            placed->shape_frame = std::get<Lettering>(design.composition.layers[*slot->index].recipe).shape_frame;
        }
        added = lettering_stones(design, *placed, text->position, *records, cache, engines, outcome.diagnostics);
        if (!added) return std::unexpected(std::move(added.error()));
        auto replaced = clear_for_lettering(design, *placed, *slot, *records, *added, cancel);
        if (!replaced) return std::unexpected(std::move(replaced.error()));
        outcome.replaced_stones = *replaced;
    } else if (const auto* scatter = std::get_if<studio_intent::Scatter>(&intent)) {
        auto field = scatter_field(design, scatter->settings, *records, cache, engines);
        if (!field) return std::unexpected(std::move(field.error()));
        if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
        added = run_scatter_layer(scatter->settings, slot->id, *field, *records, working_gap(design),
                                  scatter->settings.target != "artwork", cancel);
    } else {
        const auto& studio_text = std::get<studio_intent::StudioText>(intent);
        added = run_text_studio_layer(studio_text.settings, studio_text.raster, design.frame[0], design.frame[1],
                                      working_gap(design), cancel, engines.generation);
    }
    if (stage_ms != nullptr) {
        *stage_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stage_started).count();
    }
    if (!added) return std::unexpected(std::move(added.error()));

    auto written = write_layer_stones(design, *added, *slot, cancel);
    if (!written) return std::unexpected(std::move(written.error()));
    // The stones the layer was made around are still the first ones, unchanged, and the rows and size
    // objects they read are as they were: the checks after the change may take their records as they are.
    if (*written && outcome.replaced_stones == 0) outcome.kept_records = std::move(*records);
    CompositionLayer layer{.id = slot->id,
                           .count = added->size(),
                           .visible = slot->visible,
                           .recipe = generated_recipe(intent, placed ? &*placed : nullptr),
                           .pruned = false};
    if (slot->index) {
        design.composition.layers[*slot->index] = std::move(layer);
    } else {
        design.composition.layers.push_back(std::move(layer));
    }
    return outcome;
}

}  // namespace corv
