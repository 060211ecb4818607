/*
 * Removes one retained text object from a mixed project or changes its colour, working on a copy
 * and leaving the captured context as it was. The project is first encoded and validated as a
 * save, then a "delete" projection is computed that both edits start from. A removal keeps the
 * stones and objects the projection lists; a recolor prepares every text object again, composes
 * the stones anew and rebuilds the owner records. The JSON copy and the order tree, which holds
 * the member order for encoding, travel together in one frame and must stay parallel, element by
 * element. The edited copy is validated as a save before it is returned.
 */
#include "lettering/owned_text_edit.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "common/stone_sizes.hpp"
#include "document/integration_policy.hpp"
#include "document/save_validation.hpp"
#include "lettering/retained_text.hpp"
#include "lettering/text_composition.hpp"
#include "lettering/text_conversions.hpp"

namespace corv {

using nlohmann::json;

namespace {

// Given by rewrite_text_owners when a rebuilt owner record differs in size or hole from the one it
// replaces.
constexpr std::string_view kOwnerSizingChanged =
    "Native text recolor cannot change owner sizing; native glyph regeneration is required";

std::expected<void, std::string> check_text_edit_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kTextEditCancelled);
    return {};
}

// The first text object whose "id" is a text equal to `id`.
std::optional<std::size_t> find_text_object_index(const json& objects, std::string_view id) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (text_equals(member(objects[i], "id"), id)) return i;
    }
    return std::nullopt;
}

// The spec key of every text object: its text under its own order node.
std::expected<std::vector<std::string>, std::string> collect_text_spec_keys(const json& objects,
                                                                            std::span<const OrderNodePtr> nodes) {
    std::vector<std::string> keys;
    keys.reserve(objects.size());
    for (std::size_t j = 0; j < objects.size(); ++j) {
        // An object without a node at its position is rendered with a null node rather than
        // refused. The keys stay index for index with `objects`.
        auto key = render_ordered_json_value(objects[j], j < nodes.size() ? nodes[j].get() : nullptr);
        if (!key) return std::unexpected(std::move(key.error()));
        keys.push_back(std::move(*key));
    }
    return keys;
}

// Reads the rendered keys back into values, so the objects handed to the "prepare" requests are
// exactly what the key texts say. One unreadable key fails the whole list.
std::expected<json, std::string> parse_spec_keys(const std::vector<std::string>& keys) {
    json values = json::array();
    for (const std::string& key : keys) {
        auto value = read_json(key);
        if (!value) return fail("Invalid native text spec");
        values.push_back(std::move(*value));
    }
    return values;
}

// The indices must already lie inside `values`, as indexing a const JSON array does no range
// check. The caller reads them against the array's size first.
json pick_json_values(const json& values, const std::vector<std::uint64_t>& at) {
    json picked = json::array();
    auto& list = picked.get_ref<json::array_t&>();
    list.reserve(at.size());
    for (std::uint64_t i : at) list.push_back(values[static_cast<std::size_t>(i)]);
    return picked;
}

// The counterpart of pick_json_values for order nodes. Called with the same indices it gives a
// list of the same length, because a position without a node yields a shared leaf instead of being
// skipped.
std::vector<OrderNodePtr> pick_order_nodes(std::span<const OrderNodePtr> nodes, const std::vector<std::uint64_t>& at) {
    std::vector<OrderNodePtr> picked;
    picked.reserve(at.size());
    for (std::uint64_t i : at) {
        const auto k = static_cast<std::size_t>(i);
        picked.push_back(k < nodes.size() ? nodes[k] : OrderNode::shared_leaf());
    }
    return picked;
}

// An entry that is not an object counts as plain, so collect_plain_stones keeps it.
bool is_text_stone(const json& stone) { return stone.is_object() && json_truthy(member(stone, "text65")); }

// Copies of the plain stones in order, their order nodes appended to `nodes`.
json collect_plain_stones(const json& stones, std::span<const OrderNodePtr> stone_nodes,
                          std::vector<OrderNodePtr>& nodes) {
    json plain = json::array();
    for (std::size_t i = 0; i < stones.size(); ++i) {
        if (is_text_stone(stones[i])) continue;
        plain.push_back(stones[i]);
        nodes.push_back(i < stone_nodes.size() ? stone_nodes[i] : OrderNode::shared_leaf());
    }
    return plain;
}

// Gives the member order of a rebuilt owner record: kind, size, holeExtra, and for a calibrated
// one diameter70s and then holeDiameter70s. Both nodes are built once, on the first call, and live
// until the program ends, which makes the returned reference valid for good.
const OrderNodePtr& owner_template_node(bool calibrated) {
    static const OrderNodePtr plain = [] {
        auto parsed = parse_project_order_tree(R"({"kind":"text","size":"","holeExtra":0})");
        return std::make_shared<OrderNode>(parsed ? std::move(*parsed) : OrderNode::object());
    }();
    // Starts from a copy of `plain`, so the two added members do not show up in the other
    // template. It also means `plain` has to be initialised before it.
    static const OrderNodePtr nominal = [] {
        auto node = std::make_shared<OrderNode>(*plain);
        node->put("diameter70s", OrderNode::shared_leaf());
        node->put("holeDiameter70s", OrderNode::shared_leaf());
        return node;
    }();
    return calibrated ? nominal : plain;
}

// Replaces a whole array node. The caller supplies one node per element of the JSON array written
// at the same path.
std::expected<void, std::string> set_array_nodes(OrderNode& root, std::span<const std::string> path,
                                                 std::vector<OrderNodePtr> nodes) {
    return order_tree_set(root, path, array_node(std::move(nodes)));
}

const std::array<std::string, 2> kStonesPath = {"base", "stones"};
const std::array<std::string, 2> kLayersPath = {"base", "layers"};
const std::array<std::string, 2> kObjectsPath = {"typography", "objects"};

// What both operations share once the common checks have passed.
struct TextEditFrame {
    // These references point into the captured context and its document, so the frame must not
    // outlive them. Edits go to `edited` and `order` only, which leaves the old values available
    // for comparison throughout.
    const ActivationContext& context;
    const json& document;
    const json& objects;
    const json& stones;
    const json& layers;
    // Index of the edited text in `objects`, and equally in any copy of that array with the same
    // order.
    std::size_t found = 0;
    json projection_input;  // the "delete" request's input, the base of the "prepare" inputs
    json projection;        // the "delete" answer
    json edited;            // the copy the edit writes
    ProjectOrderTree order;
    std::vector<OrderNodePtr> stone_nodes;
    std::vector<OrderNodePtr> object_nodes;
    const CancelFlag& cancel;
};

// Applies the two index lists of the projection, `keep` for stones and `keepObjects` for text
// objects. Both are read and checked before anything is written.
std::expected<void, std::string> remove_text_object(TextEditFrame& f) {
    const json* keep = member(f.projection, "keep");
    if (keep == nullptr || !keep->is_array()) return fail("Missing native text deletion projection");
    const json* keep_objects = member(f.projection, "keepObjects");
    if (keep_objects == nullptr || !keep_objects->is_array()) return fail("Missing native text object projection");
    auto kept = read_text_projection_indices(keep->get_ref<const json::array_t&>(), f.stones.size());
    if (!kept) return std::unexpected(std::move(kept.error()));
    auto kept_objects = read_text_projection_indices(keep_objects->get_ref<const json::array_t&>(), f.objects.size());
    if (!kept_objects) return std::unexpected(std::move(kept_objects.error()));

    // Values and order nodes are picked with the same lists. If stones 0 and 2 of three are kept,
    // nodes 0 and 2 must follow them, or the last stone would be encoded under the member order of
    // the removed one.
    f.edited["base"]["stones"] = pick_json_values(f.stones, *kept);
    f.edited["typography"]["objects"] = pick_json_values(f.objects, *kept_objects);
    if (auto set = set_array_nodes(f.order, kStonesPath, pick_order_nodes(f.stone_nodes, *kept)); !set)
        return std::unexpected(std::move(set.error()));
    if (auto set = set_array_nodes(f.order, kObjectsPath, pick_order_nodes(f.object_nodes, *kept_objects)); !set)
        return std::unexpected(std::move(set.error()));
    // The removed text's owner record stays, and the palette is not touched.
    return {};
}

// The rebuilt owner records of every text object, each checked against the one it replaces.
std::expected<void, std::string> rewrite_text_owners(TextEditFrame& f, const json& recolored) {
    // The comparison uses the owners of the untouched document, not those in `edited`, which this
    // loop overwrites.
    const json* mixed = member(f.document, "mixed");
    const bool nominal = text_equals(member(mixed, "catalog70s"), kNominalCatalog);
    const json* previous_owners = member(mixed, "objects");
    for (const json& object : recolored) {
        const json* id = member(object, "id");
        if (id == nullptr || !id->is_string()) return fail("Missing text owner");
        const std::string& name = id->get_ref<const std::string&>();
        auto signature = retained_text_physical_signature(f.context, object);
        if (!signature) return std::unexpected(std::move(signature.error()));
        // The signature is itself JSON text: an array of 8 values, of which index 2 is used as the
        // diameter and index 3 as the extra hole width.
        auto physics = read_json(*signature);
        if (!physics || !physics->is_array() || physics->size() != 8) return fail("Invalid native text physics");
        const json* previous = member(previous_owners, name);

        json owner = json::object();
        owner["kind"] = "text";
        // The object's own size wins; without one, the size of the previous record is carried
        // over, or null if there was no record.
        if (const json* own = member(object, "stoneSize70a"); json_truthy(own)) owner["size"] = *own;
        else owner["size"] = member_or_null(previous != nullptr ? *previous : null_json(), "size");
        owner["holeExtra"] = (*physics)[3];
        if (nominal) {
            owner["diameter70s"] = (*physics)[2];
            owner["holeDiameter70s"] = text_owner_hole_diameter((*physics)[2], (*physics)[3]);
        }

        const json& previous_size = previous != nullptr ? member_or_null(*previous, "size") : null_json();
        // A recolor may only reproduce the sizing already on record. The two calibrated diameters
        // are compared just for the nominal catalog, since only then are they written.
        bool same = owner["size"] == previous_size &&
                    same_number_or_neither(member(owner, "holeExtra"), member(previous, "holeExtra"));
        if (nominal) {
            same = same && same_number_or_neither(member(owner, "diameter70s"), member(previous, "diameter70s")) &&
                   same_number_or_neither(member(owner, "holeDiameter70s"), member(previous, "holeDiameter70s"));
        }
        if (!same) return fail(kOwnerSizingChanged);

        // The record is replaced, not merged, so it ends up with only the members set above. The
        // order node is replaced with it to describe the same members.
        f.edited["mixed"]["objects"][name] = std::move(owner);
        const std::array<std::string, 3> path = {"mixed", "objects", name};
        if (auto set = order_tree_set(f.order, path, owner_template_node(nominal)); !set)
            return std::unexpected(std::move(set.error()));
    }
    return {};
}

// Changes one colour but runs every text object through "prepare", since the composition rebuilds
// the complete stone list. The stone order is fixed by construction: plain stones first, then the
// stones of each text in object order. `new_nodes` is filled in that same sequence alongside the
// rows.
std::expected<void, std::string> recolor_text_object(TextEditFrame& f, const std::string& hex) {
    // The list has to be present and empty; a document with no `excluded` array is refused as
    // well.
    const json* excluded = member(member(f.document, "typography"), "excluded");
    if (excluded == nullptr || !excluded->is_array() || !excluded->empty())
        return fail("Restore excluded artwork before native text recoloring");

    json recolored = f.objects;
    recolored[f.found]["color"] = ascii_lower(hex);

    // These keys come from the objects before the colour change. The edited object's new key can
    // therefore be compared with its old one, while the other objects still render to their
    // previous keys.
    auto previous_keys = collect_text_spec_keys(f.objects, f.object_nodes);
    if (!previous_keys) return std::unexpected(std::move(previous_keys.error()));
    auto previous_objects = parse_spec_keys(*previous_keys);
    if (!previous_objects) return std::unexpected(std::move(previous_objects.error()));
    json previous_key_list = json::array();
    for (const std::string& key : *previous_keys) previous_key_list.push_back(key);

    std::vector<OrderNodePtr> new_nodes;
    new_nodes.reserve(f.stones.size());
    // Must run before the loop below, which appends the nodes of the text stones behind the plain
    // ones.
    json plain = collect_plain_stones(f.stones, f.stone_nodes, new_nodes);

    static const std::array<std::string, 1> kLiteralHexPath = {"literalHex65"};
    json rows = json::array();
    for (std::size_t j = 0; j < recolored.size(); ++j) {
        if (auto live = check_text_edit_cancelled(f.cancel); !live) return std::unexpected(std::move(live.error()));
        const json& object = recolored[j];
        auto key = render_ordered_json_value(object, j < f.object_nodes.size() ? f.object_nodes[j].get() : nullptr);
        if (!key) return std::unexpected(std::move(key.error()));
        auto spec = read_json(*key);
        if (!spec) return fail("Invalid native text spec");
        auto physical = retained_text_physical_signature(f.context, object);
        if (!physical) return std::unexpected(std::move(physical.error()));
        // Each object gets its own copy of the shared request, because the call takes its input
        // over. The fields set below are the ones that differ per object, plus the previous keys
        // and objects that all of them need.
        json input = f.projection_input;
        input["spec"] = std::move(*spec);
        input["specKey"] = std::move(*key);
        input["previousKeys"] = previous_key_list;
        input["objects"] = *previous_objects;
        input["physical"] = std::move(*physical);
        input["force"] = false;
        auto out = run_text_preservation_operation("prepare", std::move(input), f.cancel);
        if (!out) return std::unexpected(std::move(out.error()));
        const json* action = member(*out, "action");
        // "recolor" and "reuse" are the answers that keep the existing stones. Anything else ends
        // the edit here, with nothing written to the edited copy yet.
        if (!text_equals(action, "recolor") && !text_equals(action, "reuse"))
            return fail("This text needs native glyph regeneration; existing artwork retained");
        json row = member_or_null(*out, "prepared");
        // Indexing adds a null `points` when the member is absent, and the array test below then
        // turns that into a failure.
        json* points = row.is_object() ? &row["points"] : nullptr;
        if (points == nullptr || !points->is_array()) return fail("Missing native prepared text");
        const json& id = member_or_null(object, "id");
        for (json& point : *points) {
            // Ties each prepared stone to its text object again, by the object's own id.
            if (point.is_object()) point["owner70a"] = id;
        }
        rows.push_back(std::move(row));

        // The text's stones keep their own nodes, less the colour the composition consumes.
        for (std::size_t i = 0; i < f.stones.size(); ++i) {
            const json* owner = member(f.stones[i], "text65");
            // Goes through the stones in document order, so the nodes of one text keep their
            // relative order.
            if (owner == nullptr || *owner != id) continue;
            // A copy, because the original node is shared with the captured order tree and the
            // erase below must not reach it.
            OrderNode node = i < f.stone_nodes.size() ? *f.stone_nodes[i] : OrderNode();
            if (node.is_object()) {
                if (auto erased = order_tree_set(node, kLiteralHexPath, nullptr); !erased)
                    return std::unexpected(std::move(erased.error()));
            }
            new_nodes.push_back(std::make_shared<OrderNode>(std::move(node)));
        }
    }

    // Joins plain stones and prepared rows into one list over the old palette; the second call
    // then applies the document's cap to that result.
    auto assembled = run_text_composition(
        new_text_composition_context("assemble", {{"basePoints", std::move(plain)},
                                                  {"baseLayers", f.layers},
                                                  {"prepared", std::move(rows)}}),
        f.cancel);
    if (!assembled) return std::unexpected(std::move(assembled.error()));
    // The cap comes from the unedited document, so a recolor is held to the policy the project
    // already had.
    auto policy = read_integration_policy(f.document);
    if (!policy) return std::unexpected(std::move(policy.error()));
    const json* source = member(member(f.document, "base"), "source");
    const bool has_source = source != nullptr && !source->is_null();
    auto budgeted = run_text_composition(
        new_text_composition_context("budget", {{"out", std::move((*assembled)["out"])},
                                                {"hasSource", has_source},
                                                {"cap", member_or_null(*policy, "cap")}}),
        f.cancel);
    if (!budgeted) return std::unexpected(std::move(budgeted.error()));
    json& budget = (*budgeted)["out"];
    json* points = budget.is_object() ? &budget["points"] : nullptr;
    // Three counts have to agree: the composed points, the stones before the edit and the
    // collected nodes. With 120 stones, a budget that leaves 119 is refused. A point without a
    // matching node would otherwise be encoded under the wrong member order.
    if (points == nullptr || !points->is_array() || points->size() != f.stones.size() ||
        points->size() != new_nodes.size())
        return fail("Native text edit cannot drop or add stones");

    auto old_layer_nodes = order_array_nodes(f.order, kLayersPath, "Missing native text layer order");
    if (!old_layer_nodes) return std::unexpected(std::move(old_layer_nodes.error()));
    // An absent `layers` becomes null here and is refused next. The insertion does not disturb
    // `points`, as members of a JSON object live in a map whose other elements stay in place.
    json* new_layers = &budget["layers"];
    if (!new_layers->is_array()) return fail("Invalid native text palette result");
    std::vector<OrderNodePtr> layer_nodes(old_layer_nodes->begin(), old_layer_nodes->end());
    const bool grown = new_layers->size() > layer_nodes.size();
    // Existing layers keep their nodes and only appended ones get a node derived from their value.
    // Going from 3 layers to 4 creates just the node for index 3; without growth the layer order
    // in the tree is left alone.
    for (std::size_t i = layer_nodes.size(); i < new_layers->size(); ++i) {
        auto node = order_node_of_value((*new_layers)[i], "Native ordered project encoding failed");
        if (!node) return std::unexpected(std::move(node.error()));
        layer_nodes.push_back(std::move(*node));
    }

    json& edited_base = f.edited["base"];
    edited_base["stones"] = std::move(*points);
    edited_base["layers"] = std::move(*new_layers);
    // Copied rather than moved, because rewrite_text_owners still reads `recolored`.
    f.edited["typography"]["objects"] = recolored;
    if (auto set = set_array_nodes(f.order, kStonesPath, std::move(new_nodes)); !set)
        return std::unexpected(std::move(set.error()));
    if (grown) {
        if (auto set = set_array_nodes(f.order, kLayersPath, std::move(layer_nodes)); !set)
            return std::unexpected(std::move(set.error()));
    }
    // A failure in this last step leaves the frame half written, which does no harm because the
    // caller then drops the whole frame.
    return rewrite_text_owners(f, recolored);
}

}  // namespace

// The prefix takes 4 characters, so 1 to 76 remain for digits, lower-case ASCII letters and
// hyphens. "t65-a1" passes; "t65-" is too short and "t65-A" has a capital.
bool acceptable_text_identity(std::string_view id) {
    if (id.size() < 5 || id.size() > 80 || !id.starts_with("t65-")) return false;
    for (char c : id.substr(4)) {
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// The checks run from the envelope to the intent, and the edit itself begins only once they have
// passed. An id that is not found, or a colour already in place, is a success that returns the
// project as it was.
std::expected<OwnedTextEdit, std::string> apply_owned_text_edit(const ActivationContext& context,
                                                               const TextEditIntent& intent,
                                                               const CancelFlag& cancel) {
    if (auto live = check_text_edit_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    if (!context.document) return fail("Native text editing currently requires its retained mixed envelope");
    const json& document = *context.document;
    const json* mixed_objects = member(member(document, "mixed"), "objects");
    // Besides the format, the body must sit directly under `base`, since the edits write to that
    // path by name.
    if (!text_equals(member(document, "format"), kMixedDevelopmentFormat) || context.body_path.size() != 1 ||
        context.body_path[0] != "base" || mixed_objects == nullptr || !mixed_objects->is_object())
        return fail("Native text editing currently requires its retained mixed envelope");

    // A project that would not save is not edited.
    auto snapshot = encode_ordered_project_json(document, &context.order);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (snapshot->size() > kMaxTextEditSnapshotBytes) return fail("Native text edit snapshot exceeds16MB");
    if (auto saved = validate_encoded_project_save(*snapshot, document); !saved)
        return std::unexpected(std::move(saved.error()));
    // The text was needed only for the size check and the validation. Asking for its memory back
    // here keeps up to 16 MB from staying around while the document is copied.
    snapshot->clear();
    snapshot->shrink_to_fit();

    const json* objects = member(member(document, "typography"), "objects");
    if (objects == nullptr || !objects->is_array() || objects->size() > kMaxRetainedTextObjects)
        return fail("Invalid retained text objects");
    const json* base = member(document, "base");
    const json* stones = member(base, "stones");
    if (stones == nullptr || !stones->is_array()) return fail(kMissingRetainedTextRecords);
    const json* layers = member(base, "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing retained text palette");

    const bool recolor = std::holds_alternative<text_intent::Recolor>(intent);
    // The flag decides which alternative is read; std::get on the other one would throw.
    const std::string& id = recolor ? std::get<text_intent::Recolor>(intent).id : std::get<text_intent::Remove>(intent).id;
    if (!acceptable_text_identity(id)) return fail("Invalid native text identity");
    if (recolor && !is_hex_color(std::get<text_intent::Recolor>(intent).hex))
        return fail("Choose a six-digit text color");

    // Shares the document pointer instead of copying the JSON. It is reached only after
    // validation, so a project that would not save fails even if the edit would have changed
    // nothing.
    const OwnedTextEdit unchanged{context.document, context.order};
    const auto found = find_text_object_index(*objects, id);
    if (!found) return unchanged;
    if (recolor && text_equals(member((*objects)[*found], "color"), std::get<text_intent::Recolor>(intent).hex))
        return unchanged;

    // A recolor sends the owner points derived from the stones, while a removal sends the stones
    // themselves, because its answer is read as indices into that array.
    json input = {
        {"objects", *objects},
        {"existing", recolor ? list_retained_owner_points(*stones) : *stones},
        {"layers", *layers},
        {"clusters", retained_text_clusters(document)},
        {"id", id},
    };
    // Passed as a copy: the same input moves into the frame afterwards and is the base of each
    // "prepare" request.
    auto projection = run_text_preservation_operation("delete", input, cancel);
    if (!projection) return std::unexpected(std::move(projection.error()));

    // The initialisers follow the field order of TextEditFrame. The document and the order tree
    // are copied here, which is what keeps the captured context unchanged when a later step fails.
    TextEditFrame f{context, document, *objects, *stones, *layers, *found, std::move(input), std::move(*projection),
                    document, context.order, {}, {}, cancel};
    auto stone_nodes = order_array_nodes(f.order, kStonesPath, "Missing native text point order");
    if (!stone_nodes) return std::unexpected(std::move(stone_nodes.error()));
    // The node pointers are copied out of the tree because the edits later replace these arrays in
    // it; the copies keep the old nodes alive.
    f.stone_nodes.assign(stone_nodes->begin(), stone_nodes->end());
    auto object_nodes = order_array_nodes(f.order, kObjectsPath, "Missing native text spec order");
    if (!object_nodes) return std::unexpected(std::move(object_nodes.error()));
    f.object_nodes.assign(object_nodes->begin(), object_nodes->end());

    auto edited = recolor ? recolor_text_object(f, std::get<text_intent::Recolor>(intent).hex) : remove_text_object(f);
    if (!edited) return std::unexpected(std::move(edited.error()));

    if (auto live = check_text_edit_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    // Encoding proves that the edited values and the order tree still fit together. The text
    // serves the save validation only and is not returned.
    auto text = encode_ordered_project_json(f.edited, &f.order);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto saved = validate_encoded_project_save(*text, f.edited); !saved)
        return std::unexpected(std::move(saved.error()));
    // Encoding and validation can take a while on a large project, so a cancel raised meanwhile is
    // still honoured before the result is handed over.
    if (auto live = check_text_edit_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    return OwnedTextEdit{std::make_shared<const json>(std::move(f.edited)), std::move(f.order)};
}

}  // namespace corv
