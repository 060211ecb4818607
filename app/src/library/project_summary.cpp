/*
 * Turns the bytes of a saved project into its description, name and preview PNG. The bytes are
 * validated and parsed once, then a walk through the nested envelopes finds the object holding the
 * stones and gathers flags on the way down. Counts and measurements are read from that object, and
 * its stones are drawn and blended onto a fixed canvas. The steps pass raw pointers into the
 * parsed document instead of copies, so the document must outlive the whole summary run. The first
 * failing step ends the run, and its sentence becomes the result.
 */
#include "library/project_summary.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "common/color_text.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/json_reader.hpp"
#include "common/stone_sizes.hpp"
#include "common/stone_protection.hpp"
#include "document/save_validation.hpp"
#include "export/png_render.hpp"
#include "library/library_names.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr double kMinThumbnailRadiusMm = 0.4;
constexpr double kDefaultHoleExtra = 0.2;
// RGBA order, opaque. The blending below relies on that full alpha: it mixes only the three colour
// channels.
constexpr std::uint8_t kCanvas[4] = {24, 23, 34, 255};

// Scale and rounding in double; a value that is not finite never reaches an integer conversion.
std::uint32_t drawing_side(double value, std::uint32_t cap) {
    // A design of 0 x 0 mm gets here: its scale is infinite, and 0 times infinity is not a number,
    // so the side becomes 1 pixel.
    if (!std::isfinite(value)) return 1;
    const double rounded = std::round(value);  // half away from zero
    if (!(rounded >= 1)) return 1;
    // The cap also protects the centring in render_project_thumbnail, where a side larger than the
    // canvas would wrap the unsigned subtraction.
    if (rounded > cap) return cap;
    return static_cast<std::uint32_t>(rounded);
}

// Both pointers borrow from the document that was walked. After a successful walk `body` is set,
// while `mixed` stays null if no level had such settings.
struct EnvelopeWalk {
    const json* body = nullptr;
    const json* mixed = nullptr;
    bool has_text = false;
    bool has_effects = false;
};

// Goes from the outermost object inwards. The two flags only ever turn on, so a marker on an outer
// envelope still counts for the body inside it. `mixed` is replaced by each deeper level that has
// its own, so the innermost settings win; within one level "mixed70a" goes before "mixed".
std::expected<EnvelopeWalk, std::string> walk_envelopes(const json& top) {
    EnvelopeWalk walk;
    const json* level = &top;
    std::size_t descents = 0;
    for (;;) {
        if (!level->is_object() || level->empty()) return std::unexpected(std::string("Missing project body"));
        if (const json* mixed = object_member(*level, "mixed70a")) {
            walk.mixed = mixed;
        } else if (const json* legacy = object_member(*level, "mixed")) {
            walk.mixed = legacy;
        }
        if (object_member(*level, "typography") != nullptr || object_member(*level, "typography65") != nullptr) {
            walk.has_text = true;
        }
        // Any value but null counts here, even an empty list or false, unlike the look-ups around
        // it that ask for an object.
        if (const json* effects = member(*level, "effects"); effects != nullptr && !effects->is_null()) {
            walk.has_effects = true;
        }
        if (const json* composition = object_member(*level, "compositionRR06")) {
            const json* layers = member(*composition, "layers");
            if (layers != nullptr && layers->is_array()) {
                for (const json& layer : *layers) {
                    if (!layer.is_object()) continue;
                    const json* recipe = object_member(layer, "recipe");
                    const std::string* kind = recipe != nullptr ? string_member(*recipe, "kind") : nullptr;
                    if (kind == nullptr) continue;
                    if (*kind == "scatter") walk.has_effects = true;
                    if (*kind == "text") walk.has_text = true;
                }
            }
        }
        // Tested after the markers so that those on the body's own level are read too. Presence
        // alone ends the walk; whether "stones" is an array is checked by
        // summarize_project_document.
        if (member(*level, "stones") != nullptr) {
            walk.body = level;
            return walk;
        }
        const json* next = object_member(*level, "project");
        if (next == nullptr) next = object_member(*level, "base");
        if (next == nullptr) return std::unexpected(std::string("Missing project body"));
        // Counted before the step is taken: eight descents pass, so nine nested objects can be
        // examined, and the ninth descent fails.
        if (++descents > kMaxProjectEnvelopeDescents) {
            return std::unexpected(std::string("Project envelope nesting limit exceeded"));
        }
        level = next;
    }
}

// A stone's `color` member. Members are held in name order and `color` sorts near the front, so a
// walk from the first member finds it, or passes its place, in a step or two: cheaper than a keyed
// look-up for each of 50,000 stones.
const json* colour_member(const json& stone) {
    const auto* members = stone.get_ptr<const json::object_t*>();
    if (members == nullptr) return nullptr;
    for (const auto& [key, value] : *members) {
        const std::string_view name = key;
        if (name == "color") return &value;
        if (name > std::string_view("color")) return nullptr;
    }
    return nullptr;
}

}  // namespace

// Example: layers "#FF0000", "#ff0000" and a hidden one, with stones on layers 0, 1, 2 and 7. That
// gives 4 stones, 2 visible (layer 2 is hidden, layer 7 does not exist) and 1 colour, since the
// two texts differ only in case.
ProjectStoneCounts count_project_stones(const json& stones, const json& layers) {
    ProjectStoneCounts counts;
    counts.stones = stones.size();
    const std::size_t layer_count = layers.is_array() ? layers.size() : 0;
    // What a stone's layer decides, read once per layer rather than once per stone: whether it is
    // hidden, and whether some visible stone uses it (its colour then counts).
    std::vector<std::uint8_t> hidden(layer_count, 0);
    for (std::size_t l = 0; l < layer_count; ++l) {
        hidden[l] = layer_is_hidden(layers[l]) ? 1 : 0;
    }
    std::vector<std::uint8_t> used(layer_count, 0);
    for (const json& stone : stones) {
        const std::uint64_t index = unsigned_value(colour_member(stone)).value_or(0);
        // The range test must come first: it guards the table access and keeps the narrowing cast
        // from changing a huge index.
        if (index >= layer_count || hidden[static_cast<std::size_t>(index)] != 0) continue;
        ++counts.visible;
        used[static_cast<std::size_t>(index)] = 1;
    }
    std::set<std::string> colours;
    for (std::size_t l = 0; l < layer_count; ++l) {
        // A layer without a colour text adds no colour, though its stones were already counted as
        // visible.
        if (used[l] == 0 || !layers[l].is_object()) continue;
        if (const std::string* colour = string_member(layers[l], "color")) colours.insert(ascii_lower(*colour));
    }
    counts.colors = colours.size();
    return counts;
}

DrawingSize project_drawing_size(double width_mm, double height_mm) {
    // The smaller ratio wins, so both sides fit and the proportions hold: 736 x 248 mm gives
    // min(0.5, 1) = 0.5 and a drawing of 368 x 124 pixels.
    const double scale = std::min(kProjectDrawingWidth / width_mm, kProjectDrawingHeight / height_mm);
    return {drawing_side(width_mm * scale, kProjectDrawingWidth), drawing_side(height_mm * scale, kProjectDrawingHeight)};
}

// `stones` and `layers` are dereferenced unchecked and must be set; only `mixed` may be null.
std::expected<std::string, std::string> render_project_thumbnail(const ProjectDrawing& drawing) {
    const DrawingSize size = project_drawing_size(drawing.width_mm, drawing.height_mm);
    // The renderers and the encoder take a cancel flag; nothing here sets this one, so the drawing
    // runs to its end.
    const CancelFlag never = make_cancel_flag();
    std::expected<RgbaImage, std::string> raster;
    if (drawing.mixed != nullptr) {
        // One radius per stone in the order of the stones, hidden ones included, so that positions
        // in the two lists match. A single stone whose size cannot be read fails the whole
        // thumbnail.
        std::vector<double> radii;
        radii.reserve(drawing.stones->size());
        for (const json& stone : *drawing.stones) {
            auto stone_size = read_stone_size_catalog(stone, *drawing.mixed);
            if (!stone_size) return std::unexpected(std::move(stone_size.error()));
            // The divisor halves the hole's diameter as well as converting it to millimetres:
            // 50,000 units give a radius of 2.5, while 6,000 give 0.3, which is raised to 0.4.
            radii.push_back(std::max(static_cast<double>(stone_size->cutting_hole_units) / 20'000.0, kMinThumbnailRadiusMm));
        }
        raster = render_png_thumbnail(size.width, size.height, drawing.width_mm, drawing.height_mm, *drawing.stones,
                                      *drawing.layers, radii, false, never);
    } else {
        const double radius = std::max((drawing.diameter + drawing.hole_extra) / 2, kMinThumbnailRadiusMm);
        raster = render_project_png(size.width, size.height, drawing.width_mm, drawing.height_mm, *drawing.stones,
                                    *drawing.layers, radius, std::nullopt, false, never);
    }
    if (!raster) return std::unexpected(std::move(raster.error()));

    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(kProjectThumbnailWidth) * kProjectThumbnailHeight * 4);
    for (std::size_t i = 0; i < canvas.size(); i += 4) std::copy(kCanvas, kCanvas + 4, canvas.begin() + static_cast<std::ptrdiff_t>(i));
    // Centres the drawing: 368 x 124 pixels start at x 16 and y 78. An odd remainder leaves the
    // extra pixel on the right or at the bottom.
    const std::uint32_t x0 = (kProjectThumbnailWidth - size.width) / 2;
    const std::uint32_t y0 = (kProjectThumbnailHeight - size.height) / 2;
    for (std::uint32_t y = 0; y < size.height; ++y) {
        for (std::uint32_t x = 0; x < size.width; ++x) {
            const std::uint8_t* source = raster->data() + (static_cast<std::size_t>(y) * size.width + x) * 4;
            const unsigned alpha = source[3];
            if (alpha == 0) continue;
            std::uint8_t* target =
                canvas.data() + (static_cast<std::size_t>(y0 + y) * kProjectThumbnailWidth + (x0 + x)) * 4;
            for (int c = 0; c < 3; ++c) {
                // Source-over blending with straight alpha, where adding 127 rounds to nearest.
                // White at alpha 128 over 24 gives (32640 + 3048 + 127) / 255 = 140; alpha 255
                // gives the source value exactly.
                target[c] = static_cast<std::uint8_t>((source[c] * alpha + target[c] * (255 - alpha) + 127) / 255);
            }
            target[3] = 255;
        }
    }
    return encode_png_rgba(kProjectThumbnailWidth, kProjectThumbnailHeight, canvas, false, never);
}

std::expected<ProjectSummary, std::string> summarize_project_for_library(std::string_view bytes) {
    // The save validation reads the text itself; reading it once here and validating that value
    // gives the same verdicts (its own sentence for text that is not JSON) with one parse fewer.
    if (bytes.empty() || bytes.size() > kMaxSaveTextBytes) {
        auto verdict = validate_project_save_g139(bytes);
        if (!verdict) return std::unexpected(std::move(verdict.error()));
    }
    // Only an object is a project: any other value is checked, not built (the save validation
    // refuses it as it refuses every value that is not an object).
    auto document = read_json(bytes, {.build_object_root_only = true});
    if (!document) {
        // The parse failure itself carries no sentence for the caller, so the validation is asked
        // for one; the general text serves only if it accepts the bytes.
        auto verdict = validate_project_save_g139(bytes);
        return std::unexpected(verdict ? std::string("Malformed project JSON") : std::move(verdict.error()));
    }
    auto extension = validate_encoded_project_save(bytes, *document);
    if (!extension) return std::unexpected(std::move(extension.error()));
    // Moved to its final place before the summary runs, because the walk's pointers refer into it.
    // It is attached only on success; after a failure it is released on return.
    auto read = std::make_shared<const json>(std::move(*document));
    auto summary = summarize_project_document(*read, std::move(*extension));
    if (summary) summary->document = std::move(read);
    return summary;
}

std::expected<ProjectSummary, std::string> summarize_project_document(const json& top, std::string extension) {
    auto walk = walk_envelopes(top);
    if (!walk) return std::unexpected(std::move(walk.error()));
    const json& body = *walk->body;
    // Looked for on the body only, not on the outer envelopes, so it has to wait until the walk
    // has found the body.
    if (const json* source = object_member(body, "source")) {
        const std::string* type = string_member(*source, "type");
        if ((type != nullptr && *type == "text") || object_member(*source, "textStudioTS07") != nullptr) {
            walk->has_text = true;
        }
    }

    // Not tested for null: the walk succeeds only on a level that has this member.
    const json* stones = member(body, "stones");
    if (!stones->is_array()) return std::unexpected(std::string("Missing stones array"));
    const json* layers = member(body, "layers");
    if (layers == nullptr || !layers->is_array()) return std::unexpected(std::string("Missing layers array"));
    // Missing options have no sentence of their own; the null pointer is passed on to the look-ups
    // below.
    const json* options = member(body, "options");
    const auto width = number_value(member(options, "width"));
    if (!width) return std::unexpected(std::string("Missing width"));
    const auto height = number_value(member(options, "height"));
    if (!height) return std::unexpected(std::string("Missing height"));
    const auto diameter = number_value(member(options, "diameter"));
    if (!diameter) return std::unexpected(std::string("Missing diameter"));
    const double hole_extra = number_value(member(options, "holeExtra")).value_or(kDefaultHoleExtra);

    const ProjectStoneCounts counts = count_project_stones(*stones, *layers);
    ProjectSummary summary;
    summary.meta.width_mm = *width;
    summary.meta.height_mm = *height;
    summary.meta.stones = counts.stones;
    summary.meta.visible_stones = counts.visible;
    summary.meta.colors = counts.colors;
    summary.meta.mixed_sizes = walk->mixed != nullptr;
    summary.meta.has_text = walk->has_text;
    summary.meta.has_effects = walk->has_effects;
    // Taken from the outermost object, whereas the measurements come from the body; the two differ
    // when the project is wrapped.
    const std::string* format = string_member(top, "format");
    summary.meta.format = format != nullptr ? *format : std::string("Unknown");
    summary.meta.extension = std::move(extension);

    // The body's own name goes before the outermost one, and envelopes in between are not asked.
    // With neither, the summary's name stays unset.
    const std::string* name = string_member(body, "name");
    if (name == nullptr && top.is_object()) name = string_member(top, "name");
    if (name != nullptr) summary.name = clean_display_text(*name, kLibraryItemNameChars);

    // Drawn last, so that a document lacking a required member is refused before the costly
    // rendering. The values follow the field order of ProjectDrawing.
    auto png = render_project_thumbnail({*width, *height, *diameter, hole_extra, stones, layers, walk->mixed});
    if (!png) return std::unexpected(std::move(png.error()));
    summary.thumbnail_png = std::move(*png);
    return summary;
}

}  // namespace corv
