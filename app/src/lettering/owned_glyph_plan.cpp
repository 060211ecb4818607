/*
 * Turns a lettering request into a checked job without altering the captured document, and later
 * tests the line boxes and edge alpha values measured for that job. prepare_glyph_begin passes its
 * gates in order, the project first, then a rebuild's own checks, then the parameters, and builds
 * the spec, owner record, options and raster size from copies. glyph_plan_reply gives the job out
 * as JSON, and preflight_owned_glyphs checks what comes back against the same job. Both take the
 * rotation axes from the job's spec, so the two sides work with one turn. The first check that
 * fails ends the work with its sentence.
 */
#include "lettering/owned_glyph_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/physical_settings.hpp"
#include "common/policy_trig.hpp"
#include "common/project_formats.hpp"
#include "common/stone_protection.hpp"
#include "common/stone_sizes.hpp"
#include "common/utf8_text.hpp"
#include "document/mixed_export.hpp"
#include "document/save_validation.hpp"
#include "lettering/font_coverage.hpp"
#include "lettering/lettering_measure.hpp"
#include "lettering/owned_text_edit.hpp"
#include "lettering/retained_text.hpp"
#include "lettering/style_layouts.hpp"
#include "lettering/text_conversions.hpp"
#include "lettering/text_frame.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::string_view kNotRetainedMixed = "Fresh native text requires a retained mixed project";
constexpr std::string_view kTextObjectLimit = "Native text object limit reached";
constexpr std::string_view kNoGeometryChange =
    "No lettering geometry change requested; use native recolor to preserve existing circles";
constexpr std::string_view kMissingCircles =
    "Retained text has missing circles or per-stone size overrides; restore or remove those explicitly before "
    "rebuilding";
constexpr std::string_view kRebuildUnsupported =
    "Native rebuilding supports bundled fonts, bounded spacing and rotation only";
constexpr std::string_view kMetricsMismatch = "Native text metrics mismatch";
constexpr std::string_view kPreflightMetrics = "Invalid native glyph preflight metrics";
// Degrees, inclusive in both directions. The limit holds for the requested turn and for the turn
// stored on an object that is to be rebuilt.
constexpr double kMaxGlyphRotation = 180;

// Names are compared exactly, so "Sans" is not in the list. A font added here also has to pass
// font_covers_text before a request with it is accepted.
constexpr std::array<std::string_view, 12> kGlyphFonts = {
    "sans",      "lora",      "cinzel",       "sansbold",      "pacifico",        "lorabold",
    "bebasneue", "breeserif", "greatvibes", "dancingscript", "barlowcondensed", "cormorantgaramond"};

// The lettering parameters within the bounds owned lettering is built for. Every text that passes
// the coverage test holds no white space but U+0020 and line feeds, so the page's blank set used
// here and the Unicode White_Space set the generation skips agree on every text that gets that far.
bool glyph_params_in_bounds(const Params& p) {
    // The finite test has to stand beside the range test: a NaN compares false with any limit and
    // would pass the second half alone.
    if (!std::isfinite(p.rotation) || std::fabs(p.rotation) > kMaxGlyphRotation) return false;
    if (!is_supported_glyph_style(p.font, p.align, p.spacing)) return false;
    // Length is counted in UTF-16 units, not bytes or code points, so a character outside the
    // basic plane uses two of the allowance.
    if (!has_visible_character(p.text) || utf16_length(p.text) > kMaxGlyphTextUnits) return false;
    if (split_text_lines(p.text).size() > kMaxGlyphLines) return false;
    if (!font_covers_text(p.font, p.text)) return false;
    // These four are tested for NaN and infinity before the ranges below, which are written as
    // refusals and would let a NaN through.
    for (const double v : {p.em, p.x, p.y, p.extra}) {
        if (!std::isfinite(v)) return false;
    }
    if (p.em < 1 || p.em > 250) return false;
    if (p.x < -600 || p.x > 1200 || p.y < -600 || p.y > 1200) return false;
    // The allowance must already be a four-decimal number: 0.1234 passes, while 0.12345 differs
    // from its rounded value and is refused. It is not rounded silently, so the value stored later
    // is the one that was asked for.
    if (p.extra < 0 || p.extra > 2 || round_to_4_decimals(p.extra) != p.extra) return false;
    return is_hex_color(p.color);
}

// A rebuild that would give the same stones: same place, turn, spacing, letter size, font,
// alignment, text, stone size and hole allowance. The colour alone is no geometry change.
bool same_glyph_geometry(const json& object, const json& owner, const Params& p) {
    // The comparison is exact, with no tolerance, so the smallest change of place, turn or size
    // counts as a new geometry.
    if (!number_equals(member(object, "rotation"), p.rotation) || !number_equals(member(object, "spacing"), p.spacing) ||
        !number_equals(member(object, "size"), p.em) || !number_equals(member(object, "x"), p.x) ||
        !number_equals(member(object, "y"), p.y)) {
        return false;
    }
    if (!text_equals(member(object, "font"), p.font) || !text_equals(member(object, "align"), p.align) ||
        !text_equals(member(object, "text"), p.text)) {
        return false;
    }
    // The object's own stone size comes first. A missing or empty one falls back to the size kept
    // in the owner record.
    const json* size = member(object, "stoneSize70a");
    if (!json_truthy(size)) size = member(owner, "size");
    if (!text_equals(size, stone_size_text(p.size))) return false;
    // Only a missing or null allowance falls back to the owner record. A truth test as used for
    // the size would be wrong here, because 0 is a real allowance and must not be replaced by the
    // owner's value.
    const json* allowance = member(object, "holeExtra70a");
    if (allowance == nullptr || allowance->is_null()) allowance = member(owner, "holeExtra");
    return number_equals(allowance, p.extra);
}

// The rebuild's own checks on the existing object, its stones and its owner.
std::expected<void, std::string> check_rebuild(const ActivationContext& context, const json& objects,
                                               const json& stones, const json& mixed_objects, const Params& params,
                                               std::string_view id) {
    // The id must name a listed object. prepare_glyph_begin looks the object up again for its spec
    // and dereferences the result without a test, relying on this refusal.
    const json* object = find_text_object_by_id(objects, id);
    if (object == nullptr) return fail("Choose an existing retained text object");
    const json own = collect_text_object_stones(stones, *object);
    // An object without stones cannot be rebuilt, nor can one where a stone has its own size,
    // since the rebuild applies one size to the whole text and would lose that override.
    if (own.empty() || any_stone_size_override(own)) return fail(kMissingCircles);
    const json& owner = member_or_null(mixed_objects, id);
    // Asked before the style test below, so a request that changes only the colour is pointed to
    // recolouring even when the stored style could not be rebuilt.
    if (same_glyph_geometry(*object, owner, params)) return fail(kNoGeometryChange);
    // This tests the stored object, not the request. The requested values go through
    // glyph_params_in_bounds later, so both the old and the new lettering have to lie within the
    // supported styles.
    const double rotation = number_or_nan(*object, "rotation");
    if (!std::isfinite(rotation) || std::fabs(rotation) > kMaxGlyphRotation ||
        !is_supported_glyph_style(string_or_empty(member(*object, "font")), string_or_empty(member(*object, "align")),
                                  number_or_nan(*object, "spacing"))) {
        return fail(kRebuildUnsupported);
    }
    // Hand edits on the text's stones (manual, protected or deleted) refuse the rebuild.
    const json& document = *context.document;
    // Layers are read from the base layout, while the clusters are gathered from the whole
    // document.
    const json& base = member_or_null(document, "base");
    json input = {
        {"objects", objects},
        {"existing", stones},
        {"layers", member_or_null(base, "layers")},
        {"clusters", retained_text_clusters(document)},
        {"specs", json::array({*object})},
    };
    // The operation is run for its verdict alone: a failure is passed on and a result is dropped.
    // It gets a cancel flag of its own, so cancelling a job does not reach this step.
    auto kept = run_text_preservation_operation("fit", std::move(input), make_cancel_flag());
    if (!kept) return std::unexpected(std::move(kept.error()));
    return {};
}

// The raster the page renders the lettering into: min(1600 / longer side, 6) pixels a mm.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> glyph_raster_size(const json& options) {
    // Width and height come from the design options in millimetres. A 400 by 300 design has a
    // scale of 1600 / 400 = 4 and gives 1600 by 1200 pixels; a 200 by 100 design would have 8, is
    // held to 6 and gives 1200 by 600. The side and pixel limits are applied afterwards.
    const json* width = member(options, "width");
    if (width == nullptr || !width->is_number()) return fail("Missing glyph width");
    const json* height = member(options, "height");
    if (height == nullptr || !height->is_number()) return fail("Missing glyph height");
    const double w = width->get<double>();
    const double h = height->get<double>();
    const double scale = std::min(1600.0 / std::max(w, h), 6.0);
    auto pixels = [&](double mm) -> std::optional<std::uint64_t> {
        // Rounding up keeps the last partial pixel, so the raster covers the full side: 100.1 mm
        // at 6 pixels a mm is 600.6 and becomes 601.
        const double v = std::ceil(mm * scale);
        // True for NaN only. NaN and values over the side limit must be sorted out before the
        // cast, because converting a double that does not fit the integer type is undefined.
        if (!(v == v)) return std::nullopt;
        if (v <= 0) return 0;
        if (v > static_cast<double>(kMaxGlyphRasterSide)) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    };
    const auto rw = pixels(w);
    const auto rh = pixels(h);
    constexpr std::string_view kRasterRefused = "Unsupported native glyph raster dimensions";
    // A side under 2 pixels is refused too, which covers the 0 returned above for an empty side.
    if (!rw || !rh || *rw < 2 || *rh < 2 || *rw * *rh > kMaxGlyphRasterPixels) return fail(kRasterRefused);
    return std::pair{*rw, *rh};
}

}  // namespace

// Used for new parameters and for stored objects alike. Both spacing limits are inclusive, and the
// finite test keeps out a stored spacing that is missing and was read as NaN.
bool is_supported_glyph_style(std::string_view font, std::string_view align, double spacing) {
    return std::find(kGlyphFonts.begin(), kGlyphFonts.end(), font) != kGlyphFonts.end() &&
           (align == "left" || align == "center" || align == "right") && std::isfinite(spacing) && spacing >= -5 &&
           spacing <= 20;
}

// Gives a pointer into the list, not a copy, so it holds only while the list is alive and
// unchanged. With duplicate ids the first entry wins; a list that is not an array gives null, as
// does an unknown id.
const json* find_text_object_by_id(const json& list, std::string_view id) {
    if (!list.is_array()) return nullptr;
    for (const json& entry : list) {
        if (text_equals(member(entry, "id"), id)) return &entry;
    }
    return nullptr;
}

// Copies the stones whose "text65" equals the object's id, in their stored order. The copies may
// be changed freely without touching the project. No match and a stones value that is not an array
// both give an empty array.
json collect_text_object_stones(const json& stones, const json& object) {
    json out = json::array();
    if (!stones.is_array()) return out;
    const json& id = member_or_null(object, "id");
    for (const json& stone : stones) {
        if (json_equal_exact(member_or_null(stone, "text65"), id)) out.push_back(stone);
    }
    return out;
}

// Needs one stone with a set "size70a"; a missing, null or empty value does not count as an
// override.
bool any_stone_size_override(const json& stones) {
    if (!stones.is_array()) return false;
    return std::any_of(stones.begin(), stones.end(),
                       [](const json& stone) { return json_truthy(member(stone, "size70a")); });
}

namespace {

// The owner records of texts that own nothing any more: a text's record whose object is no longer
// listed and that no stone names. A removal leaves such a record behind; new lettering drops them,
// or a project would refuse lettering for good after a few adds and removals (a saved project takes
// only so many owner records, unused or not).
std::vector<std::string> unused_text_owners(const json& owners, const json& objects, const json& stones) {
    // The views point at strings inside `stones`, which must not change while the set is in use.
    std::set<std::string_view> named;
    for (const json& stone : stones) {
        // Either key keeps a record alive, so an owner named only through "owner70a" is not
        // reported as unused.
        for (const char* key : {"text65", "owner70a"}) {
            if (const json* owner = member(stone, key); owner != nullptr && owner->is_string())
                named.insert(owner->get_ref<const std::string&>());
        }
    }
    std::vector<std::string> unused;
    for (auto it = owners.begin(); it != owners.end(); ++it) {
        // All three conditions are needed. Records of another kind stay even when nothing names
        // them, and a listed text keeps its record even when it has no stones left.
        if (text_equals(member(it.value(), "kind"), "text") && !named.contains(it.key()) &&
            find_text_object_by_id(objects, it.key()) == nullptr) {
            unused.push_back(it.key());
        }
    }
    return unused;
}

}  // namespace

// The steps run in a fixed order, since later ones rely on shapes proved by earlier ones. The
// context is taken by value and moved into the result only at the end, because pointers into its
// document are used throughout. A failure returns just a sentence, with no partly built job.
std::expected<PreparedGlyphJob, std::string> prepare_glyph_begin(ActivationContext context, const Params& params,
                                                                 const std::optional<std::string>& id) {
    // 1. A retained mixed project whose layout is its "base".
    if (!context.document || !context.document->is_object()) return fail(kNotRetainedMixed);
    const json& document = *context.document;
    const json* mixed = member(document, "mixed");
    const json* mixed_objects = member(mixed, "objects");
    // The body path must be exactly the one step "base"; a longer path is refused even if it
    // starts there.
    if (!text_equals(member(document, "format"), kMixedDevelopmentFormat) || context.body_path.size() != 1 ||
        context.body_path[0] != "base" || mixed == nullptr || !mixed->is_object() || mixed_objects == nullptr ||
        !mixed_objects->is_object()) {
        return fail(kNotRetainedMixed);
    }

    // 2. The project as it would be saved.
    {
        // The project is written in its captured key order, and the size limit is applied to those
        // bytes before the save validation reads them. The text serves only as a test and is
        // dropped at the end of the block.
        auto text = encode_ordered_project_json(document, &context.order);
        if (!text) return std::unexpected(std::move(text.error()));
        if (text->size() > kMaxGlyphSnapshotBytes) return fail("Native glyph snapshot exceeds16MB");
        if (auto saved = validate_project_save_g139(*text); !saved) return std::unexpected(std::move(saved.error()));
    }

    // 3. Stones, palette with explicit visibility, and cutting holes the project can already give.
    const json* base = member(document, "base");
    const json* stones = member(base, "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Missing retained glyph records");
    const json* layers = member(base, "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing retained glyph palette");
    // Every colour must say whether it is hidden as a true or false; a missing flag is not taken
    // as visible.
    if (any_without_boolean_hidden(*layers)) return fail("Retained glyph palette needs explicit color visibility");
    // The radii themselves are not kept. The call shows that each existing stone's hole can be
    // worked out before new stones are planned beside them.
    if (auto radii = stone_hole_radii(borrowed_owner_model(context, *stones, *layers, mixed)); !radii)
        return std::unexpected(std::move(radii.error()));

    // 4. Room for the text object.
    const json* typography = member(document, "typography");
    const json* objects = member(typography, "objects");
    // At exactly the limit a rebuild still goes on, because it replaces an object already counted,
    // while a new text is refused. Above the limit both are refused.
    if (objects == nullptr || !objects->is_array() || objects->size() > kMaxGlyphTextObjects ||
        (!id && objects->size() >= kMaxGlyphTextObjects)) {
        return fail(kTextObjectLimit);
    }

    // 5. A rebuild must change the geometry of an object the job can rebuild faithfully.
    if (id) {
        if (auto rebuild = check_rebuild(context, *objects, *stones, *mixed_objects, params, *id); !rebuild)
            return std::unexpected(std::move(rebuild.error()));
    }

    // 6.
    const json* excluded = member(typography, "excluded");
    // The list has to be present and empty; a missing one is refused as well.
    if (excluded == nullptr || !excluded->is_array() || !excluded->empty())
        return fail("Restore excluded artwork before native glyph creation");

    // 7.
    if (!glyph_params_in_bounds(params)) return fail(kGlyphParamsRefused);

    // 8. The text's id.
    std::string text_id;
    // Stays empty on a rebuild, so owner records are cleared out only when a new text is added.
    std::vector<std::string> unused_owners;
    if (id) {
        text_id = *id;
    } else {
        unused_owners = unused_text_owners(*mixed_objects, *objects, *stones);
        // Records about to be dropped do not count against the limit. The subtraction cannot go
        // below zero, since the unused keys were collected from this same map.
        if (mixed_objects->size() - unused_owners.size() > kMaxGlyphTextObjects)
            return fail("Retained owner limit reached; unused-owner cleanup is not yet migrated");
        // The id is sought against the owner map as it stands before the clean-up, so the keys of
        // records about to go are still in it. The count plus one is passed as the starting
        // number.
        auto fresh = fresh_text_object_id(context.session, context.revision, 0, mixed_objects->size() + 1,
                                          *mixed_objects, std::span<const json>(objects->get_ref<const json::array_t&>()));
        if (!fresh) return fail("Native text identity unavailable");
        text_id = std::move(*fresh);
    }

    // 9. The spec: the stored object (for a rebuild) with the lettering laid over it.
    const std::string_view size_name = stone_size_text(params.size);
    // Starting from the stored object keeps members that are not overwritten below. A new text
    // starts empty and has just the members set here.
    json spec = id ? *find_text_object_by_id(*objects, *id) : json::object();
    spec["id"] = text_id;
    spec["text"] = params.text;
    spec["font"] = params.font;
    spec["size"] = params.em;
    spec["x"] = params.x;
    spec["y"] = params.y;
    spec["spacing"] = params.spacing;
    spec["align"] = params.align;
    spec["rotation"] = params.rotation;
    // Lower case gives one spelling for a colour: "#FF00AA" and "#ff00aa" are stored alike.
    spec["color"] = ascii_lower(params.color);
    spec["stoneSize70a"] = size_name;
    spec["holeExtra70a"] = params.extra;

    // 10. The physical settings the text's stones are made under.
    auto signature = retained_text_physical_signature(context, spec);
    if (!signature) return std::unexpected(std::move(signature.error()));
    auto physical = read_json(*signature);
    if (!physical || !physical->is_array() || physical->size() < 3 || !(*physical)[2].is_number())
        return fail("Invalid native text physical settings");
    const double diameter = (*physical)[2].get<double>();

    // 11. The owner record.
    json new_mixed = *mixed;
    // A rebuild keeps the other members of its owner record. A missing or malformed record is
    // replaced by a fresh object instead of failing the job.
    json owner = id ? member_or_null(*mixed_objects, text_id) : json::object();
    if (!owner.is_object()) owner = json::object();
    owner["kind"] = "text";
    owner["size"] = size_name;
    owner["holeExtra"] = params.extra;
    // The two measured diameters are written only for a project on the nominal catalog. For other
    // projects the record keeps whatever it held under these keys.
    if (text_equals(member(*mixed, "catalog70s"), kNominalCatalog)) {
        owner["diameter70s"] = diameter;
        owner["holeDiameter70s"] = text_owner_hole_diameter(json(diameter), json(params.extra));
    }
    // Removal works on the copy and comes before the new record is stored, so the text's own entry
    // cannot be removed by it.
    for (const std::string& unused : unused_owners) new_mixed["objects"].erase(unused);
    new_mixed["objects"][text_id] = std::move(owner);

    // 12. The design options the page renders and the fill works under.
    json options = context.options && context.options->is_object() ? *context.options : json::object();
    options["size"] = size_name;
    options["diameter"] = diameter;
    options["holeExtra"] = params.extra;
    options["mode"] = "fill";
    options["threshold"] = 255;
    options["ignoreWhite"] = false;
    options["colors"] = 1;
    options["brightness"] = 0;
    options["contrast"] = 0;
    options["invert"] = false;
    options["minFeature"] = 0;

    // 13. The saved gap must already respect the new stones' minimum.
    const json* gap = member(options, "gap");
    // The minimum is worked out from the hole, the stone diameter plus the allowance: a 2 mm stone
    // with 0.1 allowance is tested as 2.1. A design without a numeric gap is refused, and the gap
    // is not widened to fit.
    if (gap == nullptr || !gap->is_number() || gap->get<double>() < minimum_stone_gap(params.extra + diameter))
        return fail(kGlyphGapRefused);

    // 14.
    auto raster = glyph_raster_size(options);
    if (!raster) return std::unexpected(std::move(raster.error()));

    // From here nothing can fail, so the parts are moved out of the locals. None of the locals
    // moved from may be read after this.
    PreparedGlyphJob prepared;
    prepared.context = std::move(context);
    prepared.spec = std::move(spec);
    prepared.options = std::move(options);
    prepared.mixed = std::move(new_mixed);
    prepared.raster_width = raster->first;
    prepared.raster_height = raster->second;
    return prepared;
}

// Gives out the job as prepared, with the job number, session and revision that identify it. An
// axis that is not finite is sent as null, because JSON has no NaN.
json glyph_plan_reply(const PreparedGlyphJob& prepared, std::uint64_t job) {
    const auto [co, si] = spec_rotation_axes(prepared.spec);
    return {
        {"schema", 1},
        {"algorithm", "owned-glyph-g165-v1"},
        {"spec", prepared.spec},
        {"options", prepared.options},
        {"width", prepared.raster_width},
        {"height", prepared.raster_height},
        {"axes", json::array({finite_or_null(co), finite_or_null(si)})},
        {"job", job},
        {"session", prepared.context.session},
        {"revision", prepared.context.revision},
    };
}

// Boxes must follow the text line by line, in order and with equal wording: "AB" over "C" needs
// two boxes, the first "AB" and the second "C". An empty line counts as a line if the splitter
// returns one, so it needs its box too.
bool match_line_boxes(const json& spec, const json& boxes) {
    const json* text = member(spec, "text");
    if (text == nullptr || !text->is_string() || !boxes.is_array()) return false;
    const auto lines = split_text_lines(text->get_ref<const std::string&>());
    if (lines.size() != boxes.size()) return false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!text_equals(member(boxes[i], "text"), lines[i])) return false;
    }
    return true;
}

// Gives the cosine and sine of the spec's turn in degrees: 90 becomes pi / 2 and gives about 0 and
// 1. A missing turn, or one outside the range of the policy functions, gives NaN for both, which
// callers write as null. The policy functions are used in place of the standard ones, so the axes
// agree wherever they are worked out here.
std::pair<double, double> spec_rotation_axes(const json& spec) {
    const double rotation = number_or_nan(spec, "rotation");
    const double theta = (rotation * std::numbers::pi) / 180;
    if (!std::isfinite(theta) || std::fabs(theta) > kWidePolicyTrigDomain) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    return {policy_cos(theta), policy_sin(theta)};
}

std::expected<void, std::string> check_glyph_generation_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kGlyphCancelled);
    return {};
}

// The job must come from prepare_glyph_begin, as its spec and options are read without further
// shape tests. Success means the frame check passed; it returns no data and leaves the job
// unchanged.
std::expected<void, std::string> preflight_owned_glyphs(const PreparedGlyphJob& prepared, json boxes,
                                                        std::vector<std::uint8_t> edge_alpha,
                                                        std::string_view operation, const CancelFlag& cancel) {
    if (auto live = check_glyph_generation_cancelled(cancel); !live) return live;
    // Must come before the boxes are moved into the request below. It ties the measurements to
    // this text, so boxes measured for other wording are refused.
    if (!match_line_boxes(prepared.spec, boxes)) return fail(kMetricsMismatch);

    const auto [co, si] = spec_rotation_axes(prepared.spec);
    // Only these options go into the frame check; the fixed image settings in the job play no part
    // in it.
    json physical =
        copied_members(prepared.options, {"width", "height", "diameter", "holeExtra", "gap", "density", "size"});
    json alpha = json::array();
    // The JSON value has no reserve of its own, so the array inside it is reached directly. This
    // avoids repeated growth when there are many edge pixels.
    alpha.get_ref<json::array_t&>().reserve(edge_alpha.size());
    for (const std::uint8_t a : edge_alpha) alpha.push_back(a);
    const json request = {
        {"schema", 1},
        {"algorithm", kTextFrameAlgorithm},
        {"operation", operation},
        {"physical", std::move(physical)},
        {"spec",
         {{"font", member_or_null(prepared.spec, "font")},
          {"x", member_or_null(prepared.spec, "x")},
          {"y", member_or_null(prepared.spec, "y")},
          {"co", finite_or_null(co)},
          {"si", finite_or_null(si)}}},
        {"boxes", std::move(boxes)},
        {"width", prepared.raster_width},
        {"height", prepared.raster_height},
        {"edgeAlpha", std::move(alpha)},
    };
    // The request goes through the same typed reader as any other, and a reading error is replaced
    // by one general sentence.
    auto typed = read_text_frame_request(request);
    if (!typed) return fail(kPreflightMetrics);
    auto verdict = check_text_frame(*typed, cancel);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    const json* pass = member(*verdict, "pass");
    // Only a boolean true passes. A missing "pass" or one of another type counts as a refusal.
    if (is_true_boolean(pass)) return {};
    // The check's own reason is given when it is a string; otherwise the general sentence below
    // stands in, so a refusal is not returned without a message.
    const json* refusal = member(*verdict, "refusal");
    if (refusal != nullptr && refusal->is_string()) return fail(refusal->get_ref<const std::string&>());
    return fail("Native glyph preflight refused");
}

}  // namespace corv
