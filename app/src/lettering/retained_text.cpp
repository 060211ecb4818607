/*
 * Works out whether the stones of a project's text objects can be carried over unchanged, by
 * describing each text's stored form and physical settings to the text preservation core.
 * prepare_retained_text drives this: it renders a key for each text in stored member order,
 * gathers the stones marked as text, computes each physical signature and accepts only the answer
 * "reuse". One text that fails ends the whole preparation, so a caller gets a row for each text or
 * an error. The context's document and options may be absent; a null JSON value then takes their
 * place and lookups go on from there.
 */
#include "lettering/retained_text.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/stone_sizes.hpp"
#include "common/undefined_marker.hpp"
#include "lettering/text_preservation.hpp"

namespace corv {

using nlohmann::json;

namespace {

// Unlike json_truthy, this counts 0, false and an empty string as given, so an allowance of 0 ends
// the search for one instead of falling through to the next source.
bool present_not_null(const json* value) { return value != nullptr && !value->is_null(); }

// Needs a number: get<double> throws on any other kind of value, so callers check the kind and
// range first. 2.8 is on the grid, while 2.80004 rounds to 2.8 and is not.
bool on_grid(const json& value) {
    const double v = value.get<double>();
    return round_to_4_decimals(v) == v;
}

}  // namespace

// The order of the list is kept, and the entries are copies, so changing the result leaves the
// document's stones alone.
json list_retained_owner_points(const json& stones) {
    json out = json::array();
    if (!stones.is_array()) return out;
    for (const json& stone : stones) {
        if (stone.is_object() && json_truthy(member(stone, "text65"))) out.push_back(stone);
    }
    return out;
}

std::expected<void, std::string> check_retained_preparation_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kRetainedTextCancelled);
    return {};
}

// With 2.8 and 0.15 the terms become 28000 and 1500 whole units, and 29500 / 10000 gives 2.95.
// Adding the units first leaves a single rounding, in the division.
json text_owner_hole_diameter(const json& diameter, const json& allowance) {
    if (!diameter.is_number() || !allowance.is_number()) return nullptr;
    const double sum =
        (std::floor(diameter.get<double>() * 10000 + 0.5) + std::floor(allowance.get<double>() * 10000 + 0.5)) / 10000;
    return finite_or_null(sum);
}

std::string refuse_retained_text(std::string_view cause) {
    return "Retained text preparation refused: " + std::string(cause);
}

// The work goes in three steps: resolve size and allowance, build a one-owner model named "text"
// around them, then let read_stone_size_catalog judge that model. Only values that pass are
// written into the signature.
std::expected<std::string, std::string> retained_text_physical_signature(const ActivationContext& context,
                                                                         const json& object) {
    const json* id = member(object, "id");
    if (id == nullptr || !id->is_string()) return fail("Missing retained text identity");
    const json& document = context.document ? *context.document : null_json();
    const json& options = context.options ? *context.options : null_json();
    const json* mixed = member(document, "mixed");
    const json* owners = member(mixed, "objects");
    const json* owner = owners != nullptr && owners->is_object() ? member(*owners, id->get_ref<const std::string&>())
                                                                 : nullptr;

    // Size: the first truthy of the text's own, its owner's, then the options' (as it stands).
    json size;
    if (const json* own = member(object, "stoneSize70a"); json_truthy(own)) size = *own;
    else if (const json* owned = member(owner, "size"); json_truthy(owned)) size = *owned;
    else size = member_or_null(options, "size");
    // The kind is tested before the name, since get_ref throws on a value that is not a string.
    if (!size.is_string() || !find_stone_size_name(size.get_ref<const std::string&>()))
        return fail("Unsupported retained text owner size");

    // Allowance: the first present and not null, kept as the value it is (0 counts).
    json allowance = nullptr;
    if (const json* own = member(object, "holeExtra70a"); present_not_null(own)) allowance = *own;
    else if (const json* owned = member(owner, "holeExtra"); present_not_null(owned)) allowance = *owned;
    else allowance = member_or_null(options, "holeExtra");

    bool nominal = false;
    if (mixed != nullptr && mixed->is_object()) {
        // Without this member the text is measured by the ordinary catalog. With it, only
        // kNominalCatalog is accepted; another text is refused rather than treated as absent.
        if (const json* catalog = member(*mixed, "catalog70s"); catalog != nullptr) {
            if (!text_equals(catalog, kNominalCatalog)) return fail("Unknown temporary text catalog");
            nominal = true;
        }
    }

    json temporary = {{"kind", "text"}, {"size", size}, {"holeExtra", allowance}};
    json model = {{"objects", {{"text", temporary}}}};
    if (nominal) model["catalog70s"] = kNominalCatalog;

    // The nominal diameter of the size: the catalog's hole with no allowance.
    json bare = model;
    // The allowance is zeroed in a copy because model itself must keep the real one for the final
    // catalog check. With nothing added, the cutting hole equals the stone's diameter: 28000 units
    // give 2.8 mm.
    bare["objects"]["text"]["holeExtra"] = 0;
    const json sized_stone = {{"owner70a", "text"}, {"size70a", size}};
    auto nominal_hole = read_stone_size_catalog(sized_stone, bare);
    if (!nominal_hole) return std::unexpected(std::move(nominal_hole.error()));
    const double nominal_diameter = static_cast<double>(nominal_hole->cutting_hole_units) / 10000;

    json diameter;
    if (nominal) {
        const json* calibrated = member(owner, "diameter70s");
        const json* owner_size = member(owner, "size");
        // The owner's calibration counts only for the size it was recorded with. If the text's own
        // size overrides the owner's, the calibrated value belongs to another stone, and the
        // nominal diameter of the chosen size is taken instead.
        diameter = calibrated != nullptr && owner_size != nullptr && *owner_size == size ? *calibrated
                                                                                         : json(nominal_diameter);
        if (!finite_number_within(diameter, 0.8, 12)) return fail("Invalid retained text calibration");
        if (!finite_number_within(allowance, 0, 2)) return fail("Invalid retained text allowance");
        // This follows the range checks because on_grid reads both values as doubles. Values off
        // the grid are refused, not rounded, so the signature never holds a number that differs
        // from the stored one.
        if (!on_grid(diameter) || !on_grid(allowance)) return fail("Unsupported text calibration precision");
        temporary["diameter70s"] = diameter;
        temporary["holeDiameter70s"] = text_owner_hole_diameter(diameter, allowance);
        // model holds its own copy of temporary, made before the diameters were known, so the
        // completed record has to be put back for the catalog check below to see it.
        model["objects"]["text"] = std::move(temporary);
    } else {
        diameter = finite_or_null(nominal_diameter);
    }

    // The calibration as a whole must stand in the catalog with the real allowance.
    if (auto checked = read_stone_size_catalog(json{{"owner70a", "text"}}, model); !checked)
        return std::unexpected(std::move(checked.error()));

    // The values are told apart by position alone, so adding, dropping or moving one changes every
    // signature. For a 200 by 100 frame, diameter 2.8, allowance 0.15, gap 0.3, density 100 and no
    // spacing the text is [200,100,2.8,0.15,0.3,100,0,0].
    const json signature = json::array({member_or_null(options, "width"), member_or_null(options, "height"),
                                        std::move(diameter), std::move(allowance), member_or_null(options, "gap"),
                                        member_or_null(options, "density"), member_or_null(options, "spaceX"),
                                        member_or_null(options, "spaceY")});
    return render_ordered_json_value(signature, nullptr);
}

std::expected<json, std::string> run_text_preservation_operation(std::string_view operation, json input,
                                                                const CancelFlag& cancel) {
    // The token is collected before input is moved into the request; afterwards there would be no
    // values left to read it from.
    std::string token = collect_value_token_set(input);
    auto reply = run_text_preservation(
        text_core_request<PreservationRequest>(kTextPreservationAlgorithm, std::move(token), operation, std::move(input)),
        cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // operator[] adds a null "out" when an object reply lacks one, so that case and a reply that
    // is not an object both end as null.
    json* out = reply->is_object() ? &(*reply)["out"] : nullptr;
    return out != nullptr ? std::move(*out) : json(nullptr);
}

CompositionRequest new_text_composition_context(std::string_view operation, json input) {
    // As above, the token has to be read from input before the move.
    std::string token = collect_value_token_set(input);
    return text_core_request<CompositionRequest>(kTextCompositionAlgorithm, std::move(token), operation,
                                                 std::move(input));
}

// A break anywhere along the path, or a value that is not an array, ends in the empty list, so
// callers need no check of their own.
json retained_text_clusters(const json& document) {
    const json* clusters = member(member(member(member(document, "base"), "source"), "colorSettings"), "clusters");
    return clusters != nullptr && clusters->is_array() ? *clusters : json::array();
}

std::expected<json, std::string> prepare_retained_text(const ActivationContext& context, const CancelFlag& cancel) {
    if (auto live = check_retained_preparation_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    const json& document = context.document ? *context.document : null_json();
    const json* objects = member(member(document, "typography"), "objects");
    if (objects == nullptr || !objects->is_array() || objects->size() > kMaxRetainedTextObjects)
        return fail(kInvalidRetainedTextObjects);
    // Answered before the stones are looked at, so a project without text objects needs no stone
    // list.
    if (objects->empty()) return json::array();

    // Each object's spec key: its text in the member order the document stores.
    json keys = json::array();
    json specs = json::array();
    for (std::size_t j = 0; j < objects->size(); ++j) {
        const std::array<std::string, 3> path = {"typography", "objects", std::to_string(j)};
        const OrderNode* node = order_tree_get(context.order, path);
        if (node == nullptr) return fail("Missing retained text spec order");
        auto key = render_ordered_json_value((*objects)[j], node);
        if (!key) return std::unexpected(std::move(key.error()));
        // The spec is parsed back from the key just rendered, so the object sent to the core and
        // the text that identifies it cannot disagree.
        auto spec = read_json(*key);
        if (!spec) return fail("Invalid text spec JSON");
        keys.push_back(std::move(*key));
        specs.push_back(std::move(*spec));
    }

    const json* base = member(document, "base");
    const json* stones = member(base, "stones");
    if (stones == nullptr || !stones->is_array()) return fail(kMissingRetainedTextRecords);
    const json existing = list_retained_owner_points(*stones);
    // A project without source clusters sends an empty list, as the page and the text edits do.
    const json* clusters = member(member(member(base, "source"), "colorSettings"), "clusters");

    json rows = json::array();
    for (std::size_t j = 0; j < specs.size(); ++j) {
        // Each round runs the core once, so the flag is looked at between texts as well as at both
        // ends.
        if (auto live = check_retained_preparation_cancelled(cancel); !live)
            return std::unexpected(std::move(live.error()));
        const json& spec = specs[j];
        auto physical = retained_text_physical_signature(context, spec);
        if (!physical) return std::unexpected(std::move(physical.error()));
        // The current keys are also sent as the previous ones, so each text finds its own key at
        // its own position in that list. base can be dereferenced here because the stone list was
        // found through it.
        json input = {
            {"existing", existing},
            {"objects", specs},
            {"layers", member_or_null(*base, "layers")},
            {"clusters", clusters != nullptr ? *clusters : json::array()},
            {"spec", spec},
            {"specKey", keys[j]},
            {"previousKeys", keys},
            {"physical", std::move(*physical)},
            {"force", true},
        };
        auto request = text_core_request<PreservationRequest>(
            kTextPreservationAlgorithm, std::string(kRetainedPreparationToken), "prepare", std::move(input));
        auto reply = run_text_preservation(std::move(request), cancel);
        if (!reply) return std::unexpected(refuse_retained_text(reply.error()));
        json* out = &(*reply)["out"];
        // Any other action stops the preparation for all texts, and rows already collected are
        // dropped.
        if (!text_equals(member(*out, "action"), "reuse")) return fail(kRetainedTextNeedsGlyphs);
        json row = member_or_null(*out, "prepared");
        json* points = row.is_object() ? &row["points"] : nullptr;
        if (points == nullptr || !points->is_array()) return fail("Missing native reusable text rows");
        // spec is const, so reading "id" requires the member to exist;
        // retained_text_physical_signature has already refused a spec without a text identity.
        for (json& point : *points) point["owner70a"] = spec["id"];
        rows.push_back(std::move(row));
    }
    // Catches a flag raised during the last core run, so a cancelled job does not receive rows.
    if (auto live = check_retained_preparation_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    return rows;
}

}  // namespace corv
