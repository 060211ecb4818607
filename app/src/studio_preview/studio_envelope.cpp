#include "studio_preview/studio_envelope.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <set>
#include <utility>

#include "artwork/framing_plan.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/project_formats.hpp"
#include "common/scoped_workers.hpp"
#include "common/stone_sizes.hpp"
#include "studio/scatter_handoff.hpp"
#include "studio_preview/layer_placement.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kUnifiedInputFormats = {kMixedDevelopmentFormat, kDevelopmentFormat,
                                                                    kResearchFormat};

json default_integration() { return json{{"color", {{"mode", "legacy"}, {"cap", 8}}}}; }

bool physical_settings_standard(const json& options) {
    return number_equals(member(options, "density"), 100) && number_equals(member(options, "spaceX"), 0) &&
           number_equals(member(options, "spaceY"), 0) && member(options, "templateHole70s") == nullptr;
}

// The pixel size of the project's image artwork as imported; nothing for other sources.
std::optional<std::pair<double, double>> artwork_pixels(const json& base) {
    const json* record = member(member(base, "source"), "nativeOriginal147");
    const json* width = member(record, "width");
    const json* height = member(record, "height");
    if (width == nullptr || height == nullptr || !width->is_number() || !height->is_number()) return std::nullopt;
    const double w = width->get<double>();
    const double h = height->get<double>();
    if (!(w > 0) || !(h > 0)) return std::nullopt;
    return std::pair{w, h};
}

// Millimetres per source pixel across, under the options' framing, for a window of sw x sh pixels.
std::expected<double, std::string> framing_millimetres_per_pixel(const json& options, double sw, double sh) {
    auto raster = framing_raster_size(options);
    if (!raster) return std::unexpected(std::move(raster.error()));
    const auto [rw, rh] = *raster;
    auto width = read_framing_number(options, "width");
    if (!width) return std::unexpected(std::move(width.error()));
    return std::min(rw / sw, rh / sh) * *width / rw;
}

// The image is framed into the whole design area, so a larger area would draw it larger and
// elsewhere than the stones already laid from it: the traced ink, the backdrop and any later
// generation would no longer match them. The framing gets the scale and offsets that keep the
// image's size and centre in millimetres. Options whose framing cannot be read are left as they are;
// the answer tells whether the framing was changed.
std::expected<bool, std::string> keep_artwork_framing(const json& base, json& options, std::array<double, 2> target) {
    const auto pixels = artwork_pixels(base);
    if (!pixels) return false;
    json larger = options;
    larger["width"] = target[0];
    larger["height"] = target[1];
    double crop[4];
    std::size_t at = 0;
    for (const char* key : {"cropL", "cropR", "cropT", "cropB"}) {
        auto value = read_framing_number(options, key);
        if (!value) return false;
        crop[at++] = *value;
    }
    const double sw = (1.0 - (crop[0] + crop[1]) / 100.0) * pixels->first;
    const double sh = (1.0 - (crop[2] + crop[3]) / 100.0) * pixels->second;
    auto scale = read_framing_number(options, "scale");
    auto offset = read_framing_pair(options, "offsetX", "offsetY");
    auto design = read_framing_pair(options, "width", "height");
    auto before = framing_millimetres_per_pixel(options, sw, sh);
    auto after = framing_millimetres_per_pixel(larger, sw, sh);
    if (!(sw > 0) || !(sh > 0) || !scale || !offset || !design || !before || !after) return false;
    const double kept_scale = *scale * *before / *after;
    if (kept_scale < kMinFramingScale) return std::unexpected(std::string(kStudioArtworkTooSmall));
    const auto centred = [](double offset_percent, double old_side, double new_side) {
        return 100.0 * (old_side * offset_percent / 100.0 + 0.5 * old_side - 0.5 * new_side) / new_side;
    };
    options["scale"] = kept_scale;
    options["offsetX"] = centred(offset->first, design->first, target[0]);
    options["offsetY"] = centred(offset->second, design->second, target[1]);
    return true;
}

bool has_older_data(const json& envelope) {
    const json* repair = member(envelope, "repair");
    const json* typography = member(envelope, "typography");
    const json* older = member(member(envelope, "base"), "typography65");
    return (repair != nullptr && !repair->is_null()) || !is_empty_array(member(typography, "objects")) ||
           !is_empty_array(member(typography, "excluded")) || (older != nullptr && !older->is_null());
}

std::expected<json, std::string> unified_envelope(StudioSessionView& view) {
    if (view.path.empty()) {
        return json{{"format", kMixedDevelopmentFormat},
                    {"version", 1},
                    {"base", std::move(view.root)},
                    {"typography", {{"objects", json::array()}, {"excluded", json::array()}}},
                    {"integration", default_integration()}};
    }
    const json* format = member(view.root, "format");
    const bool known = format != nullptr && format->is_string() &&
                       std::ranges::find(kUnifiedInputFormats, format->get_ref<const std::string&>()) !=
                           kUnifiedInputFormats.end();
    if (view.path.size() != 1 || view.path[0] != "base" || !known) return fail(kStudioFormatRefused);
    return std::move(view.root);
}

// Whether the member name `a` sorts before `b` in a stone's members (the order of the strings'
// bytes), deciding on the first byte when it differs, as it does for nearly every name a stone has.
bool name_before(const std::string& a, const std::string& b) {
    if (!a.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
}

// Gives every stone of the range that is an object a stable id when it has none, and the owner
// "image".
void tag_image_stones(json::array_t& stones, ItemRange range) {
    constexpr std::string_view kBaseIdPrefix = "s70a-rr06-base-";
    // The member names and the owner, made once rather than from their letters for every stone.
    static const std::string kIdentity = "id70a";
    static const std::string kOwner = "owner70a";
    static const json kImageOwner = "image";
    for (std::size_t i = range.begin; i < range.end; ++i) {
        json& stone = stones[i];
        if (!stone.is_object()) continue;
        // The places of both members are found by walking the few members in order, a name mostly
        // told apart by its first byte; the map's own look-ups compare whole names several times
        // for each insertion, at 40,000 stones a design. Each insertion then takes its exact place.
        auto& members = stone.get_ref<json::object_t&>();
        auto at = members.begin();
        while (at != members.end() && name_before(at->first, kIdentity)) ++at;
        if (at == members.end() || at->first != kIdentity) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
            std::string id;
            id.reserve(kBaseIdPrefix.size() + static_cast<std::size_t>(end - digits));
            id.append(kBaseIdPrefix).append(digits, end);
            at = members.emplace_hint(at, kIdentity, std::move(id));
        }
        auto owner = std::next(at);
        while (owner != members.end() && name_before(owner->first, kOwner)) ++owner;
        if (owner != members.end() && owner->first == kOwner) {
            owner->second = kImageOwner;
        } else {
            members.emplace_hint(owner, kOwner, kImageOwner);
        }
    }
}

// A design without a retained record gets the single object "image" for the stones it has, and
// every stone a stable id and that owner.
std::expected<json, std::string> image_mixed_record(json& envelope, const json& options) {
    auto diameter = read_option_number(options, "diameter");
    if (!diameter) return std::unexpected(std::move(diameter.error()));
    auto hole_extra = read_option_number(options, "holeExtra");
    if (!hole_extra) return std::unexpected(std::move(hole_extra.error()));
    json image = {{"kind", "image"},
                  {"size", member_or_null(options, "size")},
                  {"diameter70s", *diameter},
                  {"holeExtra", *hole_extra},
                  {"holeDiameter70s", round_to_4_decimals(*diameter + *hole_extra)}};
    json* stones = envelope.is_object() && envelope["base"].is_object() ? &envelope["base"]["stones"] : nullptr;
    if (stones == nullptr || !stones->is_array()) return fail("Missing native stones.");
    auto& list = stones->get_ref<json::array_t&>();
    // Each stone is changed on its own, so blocks of them are handed to the preview's thread and two
    // more as each asks for the next: a design of tens of thousands of stones spends most of its
    // preparation here, in the allocations of the two members.
    constexpr std::size_t kStonesPerBlock = 4096;
    FreeBlocks blocks(list.size(), kStonesPerBlock);
    const auto tag_blocks = [&] {
        ItemRange range;
        while (blocks.take(range)) tag_image_stones(list, range);
    };
    if (blocks.count() > 1) {
        // Two more threads, fewer where the machine has fewer processors beside this one.
        const std::size_t helpers = std::min<std::size_t>(2, reported_processor_count() - 1);
        run_scoped_workers_or_in_turn(helpers, [&](std::size_t) { tag_blocks(); }, tag_blocks);
    } else {
        tag_blocks();
    }
    return json{{"version", 1}, {"catalog70s", kNominalCatalog}, {"objects", {{"image", std::move(image)}}}};
}

std::expected<Composition, std::string> read_saved_composition(const json& envelope) {
    const json* saved = member(envelope, "compositionRR06");
    if (saved == nullptr) return Composition{.schema = 1, .next = 0, .layers = {}};
    auto composition = read_composition(*saved);
    if (!composition) return fail(kInvalidLayerRecipes);
    std::set<std::string_view> ids;
    for (const auto& layer : composition->layers) ids.insert(layer.id);
    if (composition->schema != 1 || composition->layers.size() > kMaxStudioLayers ||
        ids.size() != composition->layers.size()) {
        return fail(kUnsupportedLayerRecipes);
    }
    return composition;
}

}  // namespace

std::expected<StudioDesign, std::string> prepare_studio_design(StudioSessionView view,
                                                               std::optional<std::array<double, 2>> expansion,
                                                               const CancelFlag& cancel) {
    if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
    if (!physical_settings_standard(view.options)) return fail(kStudioSpacingGate);
    auto envelope = unified_envelope(view);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    StudioDesign design;
    design.envelope = std::move(*envelope);
    design.options = std::move(view.options);
    json& doc = design.envelope;
    if (!doc.is_object() || has_older_data(doc)) return fail(kStudioOlderData);
    if (!doc.contains("integration")) doc["integration"] = default_integration();

    if (!view.mixed) {
        auto mixed = image_mixed_record(doc, design.options);
        if (!mixed) return std::unexpected(std::move(mixed.error()));
        design.mixed = std::move(*mixed);
    } else {
        if (!text_equals(member(*view.mixed, "catalog70s"), kNominalCatalog)) return fail(kStudioCatalogMigration);
        design.mixed = std::move(*view.mixed);
    }

    json& base = doc["base"];
    if (base.is_object()) base.erase("mixed70a");
    doc["format"] = kMixedDevelopmentFormat;
    if (!base.is_object() || !base.contains("options") || !base["options"].is_object()) {
        return fail("Missing project options.");
    }
    for (const char* key : {"density", "spaceX", "spaceY"}) base["options"][key] = design.options[key];

    auto width = read_option_number(design.options, "width");
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = read_option_number(design.options, "height");
    if (!height) return std::unexpected(std::move(height.error()));
    if (auto area = check_design_area(*width, *height); !area) return std::unexpected(std::move(area.error()));
    const std::array<double, 2> target = expansion.value_or(std::array{*width, *height});
    if (auto area = check_design_area(target[0], target[1]); !area) return std::unexpected(std::move(area.error()));
    if (*width > target[0] || *height > target[1]) return fail(kStudioAreaTooSmall);
    design.frame = target;

    auto gap = read_option_number(design.options, "gap");
    if (!gap) return std::unexpected(std::move(gap.error()));
    design.gap = *gap;

    auto composition = read_saved_composition(doc);
    if (!composition) return std::unexpected(std::move(composition.error()));
    design.composition = std::move(*composition);

    const auto stones = base.find("stones");
    if (stones == base.end() || !stones->is_array()) return fail("Missing project holes.");
    const auto rows = base.find("layers");
    if (rows == base.end() || !rows->is_array()) return fail("Missing project colors.");
    // The working copies: the preview writes them back into `base` when it succeeds.
    design.stones = std::move(*stones);
    design.rows = std::move(*rows);

    if (target[0] != *width || target[1] != *height) {
        auto kept = keep_artwork_framing(base, design.options, target);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) {
            for (const char* key : {"scale", "offsetX", "offsetY"}) base["options"][key] = design.options[key];
        }
        for (json* options : {&design.options, &base["options"]}) {
            (*options)["width"] = target[0];
            (*options)["height"] = target[1];
        }
        // Lettering keeps the area it was laid out in.
        for (auto& layer : design.composition.layers) {
            if (auto* lettering = std::get_if<Lettering>(&layer.recipe); lettering && !lettering->shape_frame) {
                lettering->shape_frame = std::array{*width, *height};
            }
        }
    }
    return design;
}

}  // namespace corv
