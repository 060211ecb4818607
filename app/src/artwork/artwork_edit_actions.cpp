/*
 * Turns a session's document into a replacement value paired with the order tree that belongs to
 * it. Every path first refuses documents of the wrong shape. Framing and settings then work on
 * copies of the root and of its order tree and write each change to both, so a refusal halfway
 * simply drops the copies. The resulting root must pass the document format check before it is
 * returned. Clearing a layout copies nothing: it inspects each stone for signs of an edit and
 * returns an empty array for "stones" alone.
 */
#include "artwork/artwork_edit_actions.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "artwork/framing_plan.hpp"
#include "artwork/image_source_import.hpp"
#include "artwork/local_detail.hpp"
#include "artwork/plain_project_checks.hpp"
#include "common/base64.hpp"
#include "common/json_access.hpp"
#include "common/project_formats.hpp"
#include "document/default_project_options.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/format_check.hpp"
#include "filled/field_fill_engine.hpp"

namespace corv {
namespace {

using nlohmann::json;

// These three sentences answer several different failed preconditions each, so one of them alone
// does not tell which condition failed.
constexpr const char* kFrameRefusal =
    "Fit artwork before generating stones. Existing artwork and edits were retained.";
constexpr const char* kSettingsRefusal =
    "Native artwork settings currently require empty uncalibrated uniform artwork; project retained";
constexpr const char* kPrepareRefusal =
    "Changing layout settings currently requires uncalibrated uniform artwork without separate text; project "
    "retained";

constexpr double kFramingPadding = 2.0;  // percent
// Only these seven members are copied from a framing plan; anything else in the planned options is
// ignored. Each one must be present as a number, or the whole framing is refused.
constexpr std::array<const char*, 7> kFramingKeys = {"cropL", "cropR", "cropT", "cropB", "scale", "offsetX", "offsetY"};
// The members a generation writes on a stone. The contour engine also records where in its rings
// each stone came from (the research members): they say nothing of an edit, and without them a
// contour layout, whose every stone carries them, could never be laid out again.
constexpr std::array<std::string_view, 13> kGeneratedStoneKeys = {
    "x", "y", "color", "homeX", "homeY", "anchorId", "generationId", "placementRole", "sourceColorId",
    "researchRegion", "researchRow", "researchRing", "researchChainKind"};
// Counted in UTF-8 bytes, not characters: 64 two-byte characters (128 bytes) pass, 65 (130 bytes)
// do not.
constexpr std::size_t kMaxSourceColorIdBytes = 128;

// False for anything but an object, so a null from a failed lookup may be passed in. A member
// whose value is null still counts as present.
bool has_member(const json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Takes both parts by value and moves them into shared ownership, so a caller that moves its
// copies in pays for no second copy of the document.
ArtworkEditOutcome body_outcome(json root, ProjectOrderTree order) {
    return ArtworkEditOutcome{ArtworkEditTarget::body, std::make_shared<json>(std::move(root)),
                              std::make_shared<OrderNode>(std::move(order))};
}

// A cluster counts only when "manual" is present and is exactly false. One without that member, or
// with a value that is not a boolean, is passed over like a manual one.
bool has_automatic_cluster(const json& clusters, const json& id) {
    if (!clusters.is_array()) return false;
    for (const json& cluster : clusters) {
        if (!cluster.is_object()) continue;
        const json& manual = member_or_null(cluster, "manual");
        if (json_equal_exact(member_or_null(cluster, "id"), id) && manual.is_boolean() && !manual.get<bool>()) {
            return true;
        }
    }
    return false;
}

bool is_source_color_id(const json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty() &&
           value.get_ref<const std::string&>().size() <= kMaxSourceColorIdBytes;
}

// A source whose colour settings record no colour cluster, or ask for one colour: the filled engine
// then colours every stone without a cluster and names its source colour kSingleSourceColorId.
bool is_single_color_source(const json& color_settings) {
    // Only an empty array counts as having no clusters. When "clusters" is absent or not an array,
    // the source is single-colour only if its mode is "single".
    const json& clusters = member_or_null(color_settings, "clusters");
    return text_equals(member(color_settings, "mode"), "single") || (clusters.is_array() && clusters.empty());
}

// A stone's source colour still names where its colour came from: an automatic cluster of the
// source, or the single colour of a single-colour source.
bool source_color_id_matches(const json& id, const json& color_settings) {
    // Must come first: the comparison at the end takes the id as a string reference, which throws
    // for any other JSON type.
    if (!is_source_color_id(id)) return false;
    if (has_automatic_cluster(member_or_null(color_settings, "clusters"), id)) return true;
    return id.get_ref<const std::string&>() == kSingleSourceColorId && is_single_color_source(color_settings);
}

bool non_empty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// Expects an object, since iterator keys exist only there; the caller tests that first. One
// unknown member is enough: a stone with x, y and an extra "note" is foreign, whatever the note
// holds.
bool stone_has_foreign_keys(const json& stone) {
    for (auto it = stone.begin(); it != stone.end(); ++it) {
        bool known = false;
        for (std::string_view key : kGeneratedStoneKeys) known = known || it.key() == key;
        if (!known) return true;
    }
    return false;
}

// Judges by what the stone itself records, as there is no stored copy of the generated layout to
// compare with. It must have no foreign member, carry both generation ids, sit at its home
// position and, if it names a source colour, name one that still matches the source.
bool is_untouched_generated_stone(const json& stone, const json& color_settings) {
    if (!stone.is_object() || stone_has_foreign_keys(stone)) return false;
    if (!non_empty_text(member_or_null(stone, "anchorId")) || !non_empty_text(member_or_null(stone, "generationId"))) {
        return false;
    }
    // The comparison is exact, with no tolerance, so even the smallest move away from home marks
    // the stone as edited.
    if (!json_equal_exact(member_or_null(stone, "x"), member_or_null(stone, "homeX")) ||
        !json_equal_exact(member_or_null(stone, "y"), member_or_null(stone, "homeY"))) {
        return false;
    }
    if (stone.contains("sourceColorId") && !source_color_id_matches(stone.at("sourceColorId"), color_settings)) {
        return false;
    }
    return true;
}

}  // namespace

std::expected<ArtworkEditOutcome, std::string> frame_artwork_g138(const DocumentSession& session, bool reset,
                                                                  const CancelFlag& cancel) {
    // Checked before the decode and again after the last step, so a cancelled request neither
    // starts the costly work nor returns a result.
    if (auto ok = check_transaction_cancelled(cancel); !ok) return std::unexpected(ok.error());
    const json& root = *session.document;
    if (auto ok = require_root_body(root, session.body_path, kFrameRefusal); !ok) return std::unexpected(ok.error());
    const json& source = member_or_null(root, "source");
    if (!text_equals(member(source, "type"), "image") || !is_empty_array(member(root, "stones")) ||
        has_member(source, "divereraraMI02") || is_wrapped_body(root)) {
        return std::unexpected(kFrameRefusal);
    }
    const json& data = member_or_null(source, "data");
    // The limit applies to the stored text, prefix included, before anything is decoded. Base64
    // turns 4 characters into 3 bytes, so 16,000,000 characters bound the decoded image to about
    // 12,000,000 bytes.
    if (!data.is_string() || data.get_ref<const std::string&>().size() > kMaxEmbeddedImageDataBytes) {
        return std::unexpected("Original image is unavailable");
    }
    const std::string_view url = data.get_ref<const std::string&>();
    // Everything up to the first comma is skipped without being examined:
    // "data:image/png;base64,AAAA" leaves "AAAA" to decode.
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return std::unexpected("Invalid original image");
    auto bytes = decode_base64_strict(url.substr(comma + 1));
    if (!bytes) return std::unexpected("Invalid original image encoding");
    auto record = import_image_source_g147(*bytes, cancel);
    if (!record) return std::unexpected(record.error());
    // The encoded image is no longer needed once the record exists. clear() alone would keep the
    // capacity, so shrink_to_fit() asks for the memory back before the document is copied below.
    bytes->clear();
    bytes->shrink_to_fit();
    const json& image = member_or_null(*record, "nativeOriginal147");
    // Fitting needs a transparent border to fit into; a reset goes back to the whole image and so
    // works without one.
    if (!reset) {
        const json& margins = member_or_null(image, "transparentMargins");
        if (!margins.is_boolean() || !margins.get<bool>()) {
            return std::unexpected("No empty transparent border was found. The original framing is unchanged.");
        }
    }
    const json analysis{{"width", member_or_null(image, "width")},
                        {"height", member_or_null(image, "height")},
                        {"box", member_or_null(image, "alphaBounds")}};
    auto plan = plan_bounds_framing70z(analysis, member_or_null(root, "options"), kFramingPadding, true, reset);
    if (!plan) return std::unexpected(plan.error());
    // A plan can be returned and still list errors, so success of the call is not enough. A
    // missing or malformed list is treated as a failure too.
    const json& errors = member_or_null(*plan, "errors");
    if (!errors.is_array() || !errors.empty()) {
        return std::unexpected(
            "The transparent border cannot be fitted safely at these settings. Keep the original framing or crop a "
            "copy before importing.");
    }

    // The copies are made only after the checks on the source and the plan, so those refusals
    // never pay for duplicating the document.
    json new_root = root;
    ProjectOrderTree new_order = session.order;
    const json& planned = member_or_null(*plan, "options");
    for (const char* key : kFramingKeys) {
        const json& value = member_or_null(planned, key);
        if (!value.is_number()) return std::unexpected("Invalid native framing suggestion");
        new_root["options"][key] = value;
        // The order tree has to gain the same member as the value, because the ordered writer is
        // given both together.
        auto node = order_node_of_value(value, "Cannot encode native framing");
        if (!node) return std::unexpected(node.error());
        const std::array<std::string, 2> path = {"options", key};
        if (auto set = order_tree_set(new_order, path, std::move(*node)); !set) return std::unexpected(set.error());
    }
    if (auto checked = check_document_format(new_root); !checked) return std::unexpected(checked.error());
    if (auto ok = check_transaction_cancelled(cancel); !ok) return std::unexpected(ok.error());
    return body_outcome(std::move(new_root), std::move(new_order));
}

std::expected<ArtworkEditOutcome, std::string> apply_artwork_setting_g138(const DocumentSession& session,
                                                                          const ArtworkSettingIntent& intent,
                                                                          const CancelFlag& cancel) {
    // The span views the caller's intent without copying it, which is enough because it is used
    // only during this call.
    return apply_artwork_settings(session, std::span(&intent, 1), cancel);
}

std::expected<ArtworkEditOutcome, std::string> apply_artwork_settings(const DocumentSession& session,
                                                                      std::span<const ArtworkSettingIntent> intents,
                                                                      const CancelFlag& cancel) {
    // Exactly 32 intents are accepted and 33 are refused. An empty span is no error: the result is
    // an unchanged copy of the root, provided it passes the checks.
    if (intents.size() > kMaxArtworkSettingsPerChange) return std::unexpected("Too many artwork settings in one change");
    const json& root = *session.document;
    if (auto ok = require_root_body(root, session.body_path, kSettingsRefusal); !ok) {
        return std::unexpected(ok.error());
    }
    const json& options = member_or_null(root, "options");
    if (!root.is_object() || !text_equals(member(root, "format"), kPlainProjectFormat) ||
        !is_empty_array(member(root, "stones")) || is_wrapped_body(root) || has_member(options, "templateHole70s")) {
        return std::unexpected(kSettingsRefusal);
    }
    json new_root = root;
    ProjectOrderTree new_order = session.order;
    // Each intent reads the settings the ones before it wrote: a stone size then a gap ends where
    // the two single edits would.
    for (const ArtworkSettingIntent& intent : intents) {
        // Recomputed for each intent from new_root, not from the session, so that earlier intents
        // are visible. The merged options are only input for working out the changes; the loop
        // below writes just the changed paths.
        auto merged =
            effective_project_options(new_root, "Invalid compiled artwork defaults", "Missing native artwork settings");
        if (!merged) return std::unexpected(std::move(merged.error()));

        auto changes = artwork_setting_changes_g148(intent, *merged, member_or_null(new_root, "source"));
        if (!changes) return std::unexpected(changes.error());

        for (const SettingChange& change : *changes) {
            if (auto ok = check_transaction_cancelled(cancel); !ok) return std::unexpected(ok.error());
            json* node = &new_root;
            // Walks to the parent of the last key. For a path a, b, c it visits a and b, and c is
            // assigned after the loop. Indexing inserts null for a missing key, so the null test
            // covers both absent and null members and turns them into objects.
            for (std::size_t i = 0; i + 1 < change.path.size(); ++i) {
                json& next = (*node)[change.path[i]];
                if (next.is_null()) next = json::object();
                // Stops before an existing text, number or array would be indexed by key, which
                // throws.
                if (!next.is_object()) return std::unexpected("Missing native artwork settings");
                node = &next;
            }
            (*node)[change.path.back()] = *change.value;
            auto order = order_node_of_value(*change.value, "Native settings order encoding");
            if (!order) return std::unexpected(order.error());
            if (auto set = order_tree_set(new_order, change.path, std::move(*order)); !set) {
                return std::unexpected(set.error());
            }
        }
    }
    // Runs once, after the last intent, so a state between two intents is not checked here; only
    // the combined result has to be valid.
    if (auto checked = check_document_format(new_root); !checked) return std::unexpected(checked.error());
    return body_outcome(std::move(new_root), std::move(new_order));
}

std::expected<ArtworkEditOutcome, std::string> prepare_artwork_g138(const DocumentSession& session,
                                                                    const CancelFlag& cancel) {
    if (auto ok = check_transaction_cancelled(cancel); !ok) return std::unexpected(ok.error());
    const json& root = *session.document;
    if (auto ok = require_root_body(root, session.body_path, kPrepareRefusal); !ok) return std::unexpected(ok.error());
    const json& source = member_or_null(root, "source");
    if (!text_equals(member(root, "format"), kPlainProjectFormat) ||
        !(text_equals(member(source, "type"), "image") || text_equals(member(source, "type"), "sample")) ||
        is_wrapped_body(root) || has_member(member_or_null(root, "options"), "templateHole70s")) {
        return std::unexpected(kPrepareRefusal);
    }
    const json& stones = member_or_null(root, "stones");
    if (!stones.is_array()) return std::unexpected("Missing native artwork points");
    // Refused rather than answered with the same empty array, so the caller gets no edit that
    // changes nothing.
    if (stones.empty()) return std::unexpected("Artwork is already ready for settings; project retained");
    const json& schema = member_or_null(member_or_null(member_or_null(root, "integration"), "nativeGeneration70x"),
                                        "schema");
    const json& layers = member_or_null(root, "layers");
    // The JSON library stores integers as signed or unsigned, and either form of 1 is accepted. A
    // floating 1.0 or the text "1" is not.
    const bool schema_one = (schema.is_number_unsigned() && schema.get<std::uint64_t>() == 1) ||
                            (schema.is_number_integer() && schema.get<std::int64_t>() == 1);
    if (!schema_one || !layers.is_array() || any_layer_hidden(layers)) {
        return std::unexpected("Changing layout settings requires native-generated visible artwork; project retained");
    }
    const json& color_settings = member_or_null(source, "colorSettings");
    // All or nothing: a single stone that fails refuses the whole request, and no untouched stones
    // are cleared around it.
    for (const json& stone : stones) {
        if (auto ok = check_transaction_cancelled(cancel); !ok) return std::unexpected(ok.error());
        // The untouched test below would reject this stone as well; testing it first gives a
        // changed colour its own message instead of the one about edited stones.
        if (has_member(stone, "sourceColorId") && !source_color_id_matches(stone.at("sourceColorId"), color_settings)) {
            return std::unexpected("Source color attribution changed; project retained");
        }
        if (!is_untouched_generated_stone(stone, color_settings)) {
            return std::unexpected(
                "Edited, manual or protected stones must be preserved; changing layout settings is guarded for this "
                "project");
        }
    }
    // The outcome replaces only "stones", so its order tree describes an empty array and not the
    // document root.
    auto order = parse_project_order_tree("[]");
    if (!order) return std::unexpected(order.error());
    return ArtworkEditOutcome{ArtworkEditTarget::stones, std::make_shared<json>(json::array()),
                              std::make_shared<OrderNode>(std::move(*order))};
}

}  // namespace corv
