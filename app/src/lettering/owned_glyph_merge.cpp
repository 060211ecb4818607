/*
 * Merges the freshly generated stones of one text object into a copy of the project and returns a
 * preview of the result. merge_owned_glyphs checks the prepared job, finds the object's position,
 * has compose_glyph_rows build the new points and layers, and then writes the new document.
 * rebuild_glyph_order next builds the matching key-order tree, whose nodes pair with the
 * document's array entries by position. That pairing is the rule to protect: whatever reorders
 * stones, layers or objects must do so in both. Geometry validation runs last, on the merged
 * document, and decides whether the preview can be applied.
 */
#include "lettering/owned_glyph_merge.hpp"

#include <array>
#include <utility>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/stone_protection.hpp"
#include "document/integration_policy.hpp"
#include "lettering/catalog_radii.hpp"
#include "lettering/retained_text.hpp"
#include "lettering/text_composition.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {
namespace {

using nlohmann::json;

// These three paths are used on the order tree and, in keep_entries and merge_input_consistent,
// beside the document values they mirror. keep_entries indexes elements 0 and 1, so a path handed
// to it needs two keys.
const std::array<std::string, 2> kGlyphStonesPath = {"base", "stones"};
const std::array<std::string, 2> kGlyphLayersPath = {"base", "layers"};
const std::array<std::string, 2> kGlyphObjectsPath = {"typography", "objects"};
const std::array<std::string, 1> kGlyphLiteralHexPath = {"literalHex65"};

// A stone without text65 compares as null, so a null id would claim the plain stones.
// merge_input_consistent prevents that by demanding string ids.
bool belongs_to(const json& stone, const json& id) { return json_equal_exact(member_or_null(stone, "text65"), id); }

// The exact opposite of the test has_orphaned_text_stones counts with, so a stone is either plain
// or has to be matched to a text object.
bool is_plain(const json& stone) { return !json_truthy(member(stone, "text65")); }

// The nodes of the array at `path` of the template, or `missing` when there is no node there.
std::expected<std::vector<OrderNodePtr>, std::string> template_array(const OrderNode& root,
                                                                     std::span<const std::string> path,
                                                                     std::string_view missing) {
    // The vector is the caller's own, so entries can be appended or replaced freely. The nodes
    // behind the pointers stay shared with the template, which is why changing a node's content
    // takes a copy of it first.
    auto children = order_array_nodes(root, path, missing);
    if (!children) return std::unexpected(std::move(children.error()));
    return std::vector<OrderNodePtr>(children->begin(), children->end());
}

// A copy of an object node with an empty leaf appended under each key of `wanted` it lacks.
OrderNodePtr with_leaves_for(const OrderNode& node, const json& wanted, const json& had) {
    auto copy = std::make_shared<OrderNode>(node);
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        // Keys already in `had` keep their node and their place. The new ones follow in ascending
        // key order, because nlohmann::json iterates its objects sorted.
        if (member(had, it.key()) == nullptr) copy->put(it.key(), OrderNode::shared_leaf());
    }
    return copy;
}

// Stones of D whose text names a text object, counted object by object, against the stones with a
// truthy text: a stone whose text names no object, or two objects sharing an id, make them differ.
bool has_orphaned_text_stones(const json& stones, const json& objects) {
    std::size_t truthy = 0;
    for (const json& stone : stones) {
        if (json_truthy(member(stone, "text65"))) ++truthy;
    }
    // With stones of texts a, a and b and the single object a, truthy is 3 and owned is 2, so b's
    // stone is orphaned. With two objects named a and just the two a stones, owned is 4 against 2.
    std::size_t owned = 0;
    for (const json& object : objects) {
        const json& id = member_or_null(object, "id");
        for (const json& stone : stones) {
            // Truthiness is tested again so that both counts cover the same stones, whatever value
            // an object's id has.
            if (json_truthy(member(stone, "text65")) && belongs_to(stone, id)) ++owned;
        }
    }
    return truthy != owned;
}

// The guarantees of a prepared job: D is a retained mixed project whose key order mirrors it, the
// text has a text id and an owner record.
bool merge_input_consistent(const json& document, const OrderNode& order, const json& spec, const json& mixed) {
    const json* stones = member(member(document, "base"), "stones");
    const json* layers = member(member(document, "base"), "layers");
    const json* objects = member(member(document, "typography"), "objects");
    const json* id = member(spec, "id");
    // Later steps dereference these members unchecked or reach them with operator[] on a const
    // document, which nlohmann::json leaves undefined for a missing key. The id is also taken as a
    // string reference there.
    if (stones == nullptr || !stones->is_array() || layers == nullptr || !layers->is_array() || objects == nullptr ||
        !objects->is_array() || id == nullptr || !id->is_string()) {
        return false;
    }
    // An object without an id would read as null and match the stones that have no text65, giving
    // them a second order node in rebuild_glyph_order.
    for (const json& object : *objects) {
        const json* object_id = member(object, "id");
        if (object_id == nullptr || !object_id->is_string()) return false;
    }
    // rebuild_glyph_order indexes this record and walks its members, so it has to exist and be an
    // object.
    const json* owner = member(member(mixed, "objects"), id->get_ref<const std::string&>());
    if (owner == nullptr || !owner->is_object()) return false;
    // Compares lengths, not contents. Equal lengths are what allow one index to address both a
    // value and its node in the loops that follow.
    auto mirrors = [&](std::span<const std::string> path, const json& values) {
        const OrderNode* node = order_tree_get(order, path);
        return node != nullptr && node->is_array() && node->size() == values.size();
    };
    return mirrors(kGlyphStonesPath, *stones) && mirrors(kGlyphLayersPath, *layers) && mirrors(kGlyphObjectsPath, *objects);
}

// Keeps, in the document and the key order alike, the entries of the array at `path` for which
// `keep` holds.
template <class Keep>
std::expected<void, std::string> keep_entries(ActivationContext& context, std::span<const std::string> path,
                                              Keep keep) {
    // `values` refers into the context's document, so the filtering changes that document in
    // place; compose_glyph_rows passes a cloned context for this reason.
    json& values = (*context.document)[path[0]][path[1]];
    auto nodes = template_array(context.order, path, kGlyphMergeInconsistent);
    // Fetched before an entry is moved, so a missing node array fails with the document still
    // untouched.
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    json kept = json::array();
    std::vector<OrderNodePtr> kept_nodes;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The test has to come before the move below, which leaves the entry in `values` emptied
        // until the whole array is replaced.
        if (!keep(values[i])) continue;
        kept.push_back(std::move(values[i]));
        kept_nodes.push_back((*nodes)[i]);
    }
    values = std::move(kept);
    return order_tree_set(context.order, path, array_node(std::move(kept_nodes)));
}

// The preparation context without the text being rebuilt: its stones and its object leave.
std::expected<void, std::string> remove_rebuilt_text(ActivationContext& context, const json& id) {
    // If the second filtering fails, the stones are already gone from the context. The caller then
    // abandons its clone, so the half-changed state goes no further.
    if (auto stones = keep_entries(context, kGlyphStonesPath, [&](const json& stone) { return !belongs_to(stone, id); });
        !stones)
        return stones;
    return keep_entries(context, kGlyphObjectsPath,
                        [&](const json& object) { return !json_equal_exact(member_or_null(object, "id"), id); });
}

// Filled after the budget step: points is an array whose entries carry a non-negative integer
// colour, and layers is the array those colours index.
struct Composed {
    json points;
    json layers;
};

// The retained rows with the new one at `position`, assembled with the plain stones and held to the
// project's colour budget.
std::expected<Composed, std::string> compose_glyph_rows(const PreparedGlyphJob& prepared, std::size_t position,
                                                        json new_stones, const CancelFlag& cancel) {
    const json& document = *prepared.context.document;
    const json& spec = prepared.spec;
    // The removal edits this clone, while `document` and the rest of the merge go on reading
    // prepared.context with the old text still in it.
    ActivationContext preparation = clone_owned_job_context(prepared.context);
    const json& objects = *member(member(document, "typography"), "objects");
    // A position inside the array means a rebuild. For new lettering the position equals the
    // object count and there is nothing to take out.
    if (position < objects.size()) {
        if (auto removed = remove_rebuilt_text(preparation, member_or_null(spec, "id")); !removed)
            return std::unexpected(std::move(removed.error()));
    }
    auto rows = prepare_retained_text(preparation, cancel);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->is_array()) return fail("Missing retained text preparation");
    // A position equal to the row count appends; a larger one would put the insert iterator past
    // the end, which is undefined. When the second of three texts is rebuilt and the other two
    // give one row each, the new row goes in at 1, between them.
    if (position > rows->size()) return fail(kGlyphMergeInconsistent);
    auto& row_list = rows->get_ref<json::array_t&>();
    row_list.insert(row_list.begin() + static_cast<std::ptrdiff_t>(position),
                    json{{"hex", member_or_null(spec, "color")}, {"points", std::move(new_stones)}});

    const json& base = member_or_null(document, "base");
    // Taken from the original document, not the clone. The old stones of the rebuilt text are not
    // plain, so they drop out here as well, and the other texts come back through their rows.
    json plain = json::array();
    for (const json& stone : *member(base, "stones")) {
        if (is_plain(stone)) plain.push_back(stone);
    }
    auto assembled = run_text_composition(
        new_text_composition_context("assemble", {{"basePoints", std::move(plain)},
                                                  {"baseLayers", member_or_null(base, "layers")},
                                                  {"prepared", std::move(*rows)}}),
        cancel);
    if (!assembled) return std::unexpected(std::move(assembled.error()));
    auto policy = read_integration_policy(document);
    if (!policy) return std::unexpected(std::move(policy.error()));
    // A stored null source counts as no source, the same as a missing one.
    const json* source = member(base, "source");
    // A reply without "out" goes on as null instead of failing here; the checks on the budget's
    // reply decide.
    json out = assembled->is_object() && assembled->contains("out") ? std::move((*assembled)["out"]) : json(nullptr);
    auto budgeted = run_text_composition(
        new_text_composition_context("budget", {{"out", std::move(out)},
                                                {"hasSource", source != nullptr && !source->is_null()},
                                                {"cap", member_or_null(*policy, "cap")}}),
        cancel);
    if (!budgeted) return std::unexpected(std::move(budgeted.error()));
    // These pointers lead into `budgeted`, so that the arrays can be moved out at the end without
    // a copy. It must stay alive and unchanged until then.
    json* budget = budgeted->is_object() && budgeted->contains("out") ? &(*budgeted)["out"] : nullptr;
    json* points = budget != nullptr && budget->is_object() && budget->contains("points") ? &(*budget)["points"]
                                                                                           : nullptr;
    json* layers = budget != nullptr && budget->is_object() && budget->contains("layers") ? &(*budget)["layers"]
                                                                                           : nullptr;
    if (points == nullptr || !points->is_array() || layers == nullptr || !layers->is_array())
        return fail(kGlyphMergeInconsistent);
    // The colour is used as a layer index later on, so a point with a missing, fractional or
    // otherwise unusable colour stops the merge here.
    for (const json& point : *points) {
        const json* color = member(point, "color");
        if (color == nullptr || !color->is_number_integer() || !unsigned_value(color)) return fail(kGlyphMergeInconsistent);
    }
    return Composed{std::move(*points), std::move(*layers)};
}

// The key order of the new document along the four paths the merge rewrote.
std::expected<ProjectOrderTree, std::string> rebuild_glyph_order(const PreparedGlyphJob& prepared,
                                                                 std::size_t position, const json& new_document,
                                                                 const json& new_stones) {
    const json& document = *prepared.context.document;
    const OrderNode& order = prepared.context.order;
    const json& spec = prepared.spec;
    const json& id = member_or_null(spec, "id");
    const std::string& text_id = id.get_ref<const std::string&>();
    const json& stones = *member(member(document, "base"), "stones");
    const json& objects = *member(member(document, "typography"), "objects");
    const bool rebuild = position < objects.size();
    // Reads go to `order` and writes to `out`, so a step sees the stored nodes and not what an
    // earlier step has replaced.
    ProjectOrderTree out = order;

    // base.stones: plain stones, then each text object's stones in the new object order.
    auto stone_nodes = template_array(order, kGlyphStonesPath, "Missing glyph record order");
    if (!stone_nodes) return std::unexpected(std::move(stone_nodes.error()));
    std::vector<OrderNodePtr> nodes;
    nodes.reserve(stone_nodes->size() + new_stones.size());
    // Nodes must come out in the order of the composed points. With stored stones p, a1, b1, a2
    // and objects a and b, rebuilding b with two new stones gives p, a1, a2 and two new nodes:
    // five in all.
    for (std::size_t i = 0; i < stones.size(); ++i) {
        if (is_plain(stones[i])) nodes.push_back((*stone_nodes)[i]);
    }
    // Walks the new document's objects, so a rebuilt text's stones stay at its old place in the
    // sequence and those of a new text come last.
    for (const json& object : new_document["typography"]["objects"]) {
        const json& object_id = member_or_null(object, "id");
        // The generated stones have no stored nodes, so their key order is made from their values;
        // the old nodes of a rebuilt text are left out.
        if (json_equal_exact(object_id, id)) {
            for (const json& stone : new_stones) {
                auto node = json_to_order_node(stone);
                if (!node) return std::unexpected(std::move(node.error()));
                nodes.push_back(std::move(*node));
            }
            continue;
        }
        for (std::size_t i = 0; i < stones.size(); ++i) {
            if (!belongs_to(stones[i], object_id)) continue;
            // The composition takes the stone's colour from this member; the writer skips it when
            // the stone lacks it, so the leaf only reserves its place.
            auto copy = std::make_shared<OrderNode>(*(*stone_nodes)[i]);
            // Set on a copy, because the stored node is shared with the prepared context's order
            // tree.
            if (auto set = order_tree_set(*copy, kGlyphLiteralHexPath, OrderNode::shared_leaf()); !set)
                return std::unexpected(std::move(set.error()));
            nodes.push_back(std::move(copy));
        }
    }
    if (auto set = order_tree_set(out, kGlyphStonesPath, array_node(std::move(nodes))); !set)
        return std::unexpected(std::move(set.error()));

    // base.layers: the stored layers keep their nodes; layers the composition added get new ones.
    auto layer_nodes = template_array(order, kGlyphLayersPath, "Missing glyph layers order");
    if (!layer_nodes) return std::unexpected(std::move(layer_nodes.error()));
    const json& new_layers = new_document["base"]["layers"];
    // Starts after the stored layers: with three stored and four composed, just index 3 gets a new
    // node. This relies on the composition keeping the stored layers first and in their order.
    for (std::size_t i = layer_nodes->size(); i < new_layers.size(); ++i) {
        auto node = json_to_order_node(new_layers[i]);
        if (!node) return std::unexpected(std::move(node.error()));
        layer_nodes->push_back(std::move(*node));
    }
    if (auto set = order_tree_set(out, kGlyphLayersPath, array_node(std::move(*layer_nodes))); !set)
        return std::unexpected(std::move(set.error()));

    // typography.objects: a rebuilt object keeps its key order and gains the members it lacked.
    auto object_nodes = template_array(order, kGlyphObjectsPath, kGlyphMergeInconsistent);
    if (!object_nodes) return std::unexpected(std::move(object_nodes.error()));
    if (rebuild) {
        (*object_nodes)[position] = with_leaves_for(*(*object_nodes)[position], spec, objects[position]);
    } else {
        // New lettering has no earlier key order to keep, so the whole spec supplies it.
        auto node = json_to_order_node(spec);
        if (!node) return std::unexpected(std::move(node.error()));
        object_nodes->push_back(std::move(*node));
    }
    if (auto set = order_tree_set(out, kGlyphObjectsPath, array_node(std::move(*object_nodes))); !set)
        return std::unexpected(std::move(set.error()));

    // mixed.objects.<id>: the owner record.
    const std::array<std::string, 3> owner_path = {"mixed", "objects", text_id};
    const json& owner = prepared.mixed["objects"][text_id];
    OrderNodePtr owner_node;
    if (rebuild) {
        const OrderNode* prior = order_tree_get(order, owner_path);
        // A rebuilt object must already have an owner entry in the order tree. Making a fresh one
        // instead would lose the stored key order, so the merge fails.
        if (prior == nullptr) return fail("Missing prior glyph owner order");
        const json& had = member_or_null(member_or_null(member_or_null(document, "mixed"), "objects"), text_id);
        auto copy = std::make_shared<OrderNode>(*prior);
        for (auto it = owner.begin(); it != owner.end(); ++it) {
            // The test looks at the stored document, so a member that was already there keeps its
            // node and place even if its value has changed; new members are added with nodes made
            // from their values.
            if (member(had, it.key()) != nullptr) continue;
            auto node = json_to_order_node(it.value());
            if (!node) return std::unexpected(std::move(node.error()));
            copy->put(it.key(), std::move(*node));
        }
        owner_node = std::move(copy);
    } else {
        auto node = json_to_order_node(owner);
        if (!node) return std::unexpected(std::move(node.error()));
        owner_node = std::move(*node);
    }
    if (auto set = order_tree_set(out, owner_path, std::move(owner_node)); !set)
        return std::unexpected(std::move(set.error()));
    return out;
}

}  // namespace

// Gives the encoding of stones, layers, specs and owner records one common failure sentence.
std::expected<OrderNodePtr, std::string> json_to_order_node(const json& value) {
    return order_node_of_value(value, "Glyph order encoding failed");
}

std::expected<json, std::string> validate_combined_glyph_geometry(const ActivationContext& context,
                                                                  const json& document, const CancelFlag& cancel) {
    const json& base = member_or_null(document, "base");
    // Built as JSON and then read by the radius reader, so the merged project passes the same
    // input checks as a request would. The points are all of the document's stones, plain and text
    // alike, because collisions can occur between old and new ones.
    const json request = {
        {"schema", 1},
        {"algorithm", "radius70a-v1"},
        {"operation", "inspect"},
        {"points", member_or_null(base, "stones")},
        {"options", context.options ? *context.options : json(nullptr)},
        {"model", member_or_null(document, "mixed")},
        {"layers", member_or_null(base, "layers")},
    };
    auto typed = read_radius_request(request);
    // The reader's own sentence is replaced by a fixed one, since the caller never wrote this
    // request.
    if (!typed) return fail("Invalid combined native glyph geometry");
    return run_mixed_size_validation(*typed, cancel);
}

std::expected<GlyphPreview, std::string> merge_owned_glyphs(const PreparedGlyphJob& prepared, json new_stones,
                                                            json audit, const CancelFlag& cancel) {
    const ActivationContext& context = prepared.context;
    // The null test comes first because the next call dereferences the document.
    if (!context.document || !merge_input_consistent(*context.document, context.order, prepared.spec, prepared.mixed) ||
        !new_stones.is_array()) {
        return fail(kGlyphMergeInconsistent);
    }
    const json& document = *context.document;
    const json& spec = prepared.spec;
    const json& id = spec["id"];
    const json& stones = document["base"]["stones"];
    const json& objects = document["typography"]["objects"];
    // Refused before any work: the order rebuild makes nodes for plain stones and for stones with
    // an owner, so an orphan would end up without one.
    if (has_orphaned_text_stones(stones, objects))
        return fail("Orphaned retained text cannot be dropped by native lettering; existing project retained");

    // 1. A rebuild keeps the object's place; new lettering comes last.
    std::size_t position = 0;
    while (position < objects.size() && !json_equal_exact(member_or_null(objects[position], "id"), id)) ++position;
    // The search stops at the object count when the id is not found, so position doubles as the
    // append index for new lettering.
    const bool rebuild = position < objects.size();

    // 2.-4.
    auto composed = compose_glyph_rows(prepared, position, new_stones, cancel);
    if (!composed) return std::unexpected(std::move(composed.error()));

    // 5. The new document.
    json new_document = document;
    // Copied, not moved, because the points are needed again for the count check, the radii, the
    // hidden-layer test and the preview.
    new_document["base"]["stones"] = composed->points;
    new_document["base"]["layers"] = composed->layers;
    json& new_objects = new_document["typography"]["objects"];
    if (rebuild) {
        new_objects[position] = spec;
    } else {
        new_objects.push_back(spec);
    }
    new_document["mixed"] = prepared.mixed;

    // 6.
    auto order = rebuild_glyph_order(prepared, position, new_document, new_stones);
    if (!order) return std::unexpected(std::move(order.error()));
    {
        // Nodes and points pair by position, so a differing count would shift key orders onto the
        // wrong stones. The count is all that is compared here; the sequence itself rests on
        // rebuild_glyph_order.
        const OrderNode* written = order_tree_get(*order, kGlyphStonesPath);
        if (written == nullptr || written->size() != composed->points.size()) return fail(kGlyphMergeInconsistent);
    }

    // 7.-9.
    auto report = validate_combined_glyph_geometry(context, new_document, cancel);
    // Just a validation that could not run ends the merge. A report that does not pass still
    // reaches the preview and turns canApply off.
    if (!report) return std::unexpected(std::move(report.error()));
    // The remaining steps do not take the cancel flag, so this is the last point where a cancelled
    // job stops.
    if (auto live = check_glyph_generation_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    auto radii = collect_catalog_radii_mm(composed->points, prepared.mixed);
    if (!radii) return std::unexpected(std::move(radii.error()));

    // 10. Whether the text's own colour is a hidden layer.
    const json& layers = composed->layers;
    bool hidden = false;
    for (const json& stone : composed->points) {
        // Other texts may sit on hidden layers without raising the warning; one hidden stone of
        // this text is enough.
        if (!belongs_to(stone, id)) continue;
        const auto layer = unsigned_value(member(stone, "color"));
        // A colour beyond the layers is skipped, since indexing the const array out of range is
        // undefined.
        if (!layer || *layer >= layers.size()) continue;
        if (layer_is_hidden(layers[static_cast<std::size_t>(*layer)])) {
            hidden = true;
            break;
        }
    }

    // 11.
    json palette = json::array();
    json visible = json::array();
    for (const json& layer : layers) {
        palette.push_back(member_or_null(layer, "color"));
        visible.push_back(layer_is_explicitly_shown(layer));
    }
    json radii_json = json::array();
    for (const double r : *radii) radii_json.push_back(r);
    const json* pass = member(*report, "pass");
    const json* truncated = member(*report, "truncated");
    // truncated must be present and be a real false: pass true with truncated true, missing or of
    // another type gives false. This is worked out before the report is moved into the preview,
    // because both pointers lead into it.
    const bool can_apply = is_true_boolean(pass) && truncated != nullptr &&
                           truncated->is_boolean() && !truncated->get<bool>();
    json preview = {
        {"schema", 1},
        {"algorithm", "owned-glyph-g165-v1"},
        {"spec", spec},
        {"stones", composed->points},
        {"layers", layers},
        {"palette", std::move(palette)},
        {"visible", std::move(visible)},
        {"radii", std::move(radii_json)},
        {"model", prepared.mixed},
        {"audit", std::move(audit)},
        {"check", std::move(*report)},
        {"canApply", can_apply},
        {"warning", hidden ? json(kHiddenLetteringWarning) : json(nullptr)},
    };
    // `context` still holds the project as it was before the merge; the new order and document
    // travel beside it.
    return GlyphPreview{context, std::move(*order), std::move(new_document), std::move(preview), cancel};
}

}  // namespace corv
