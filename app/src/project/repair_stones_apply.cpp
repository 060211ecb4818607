/*
 * Turns a previewed stone repair, or a restore of the original, into a history entry for the whole
 * document. It plans again from the live session and refuses the job if the plan no longer equals
 * the previewed one. It then builds the new JSON value and, beside it, a tree holding the key
 * order; a change to one needs the matching change to the other. A repair leaves the project in a
 * wrapper beside its baseline, while a restore answers the project without the wrapper. The result
 * must pass the format and save checks before it is recorded, and the caller receives a
 * transaction.
 */
#include "project/repair_stones_apply.hpp"

#include <array>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "document/format_check.hpp"
#include "document/save_validation.hpp"
#include "project/owned_apply_support.hpp"

namespace corv {
namespace repair_apply_steps {
namespace {

using nlohmann::json;

// The root members a restore may discard or unwrap; a root key outside this list makes the restore
// refuse.
constexpr std::array<std::string_view, 4> kWrapperMembers = {"format", "version", "project", "repair"};
constexpr std::array<std::string_view, 4> kRecordKeys = {"version", "original", "optionsKey", "modelKey"};
// The key order of a new repair wrapper's root.
constexpr std::string_view kWrapperTemplate = R"({"format":"","version":1,"project":{},"repair":{}})";

// Gives a node that can take a put without altering the one it was copied from. Null stays null,
// which callers use to report a missing order.
OrderNodePtr copy_node(const OrderNodePtr& node) { return node ? std::make_shared<OrderNode>(*node) : nullptr; }

// Only the handles are moved into the new array; the element nodes themselves stay shared with
// whoever else holds them.
OrderNodePtr array_node_of(std::vector<OrderNodePtr> elements) {
    auto node = std::make_shared<OrderNode>(OrderNode::array());
    for (OrderNodePtr& element : elements) node->push(std::move(element));
    return node;
}

bool holds_foreign_member(const json& root) {
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (std::find(kWrapperMembers.begin(), kWrapperMembers.end(), it.key()) == kWrapperMembers.end()) return true;
    }
    return false;
}

// The project rewritten into a development envelope, with its order: the body keeps its key order
// and the backup keeps the project's.
std::expected<std::pair<json, OrderNodePtr>, std::string> development_envelope(const json& project,
                                                                               const OrderNode& project_order,
                                                                               const OrderNodePtr& body_order) {
    // A research project already keeps its base and typography apart, so these are lifted out. Any
    // other project becomes the base as a whole, with empty typography lists; a research project
    // lacking either member falls back the same way for that member.
    const bool research = text_equals(member(project, "format"), kResearchFormat);
    const json* research_base = research ? member(project, "base") : nullptr;
    const json* research_typography = research ? member(project, "typography") : nullptr;
    json envelope = {
        {"format", kDevelopmentFormat},
        {"version", 1},
        {"base", research_base != nullptr ? *research_base : project},
        {"typography", research_typography != nullptr
                           ? *research_typography
                           : json{{"objects", json::array()}, {"excluded", json::array()}}},
        {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}, {"legacyBackup", project}}},
    };
    // An order derived from the value alone has lost the project's own key order, because a JSON
    // value keeps its keys sorted. The base and legacyBackup nodes are therefore replaced with the
    // real ones.
    auto order = order_node_of_value(envelope, "Native wrapper order encoding");
    if (!order) return std::unexpected(std::move(order.error()));
    (*order)->put("base", body_order);
    OrderNodePtr integration = copy_node(order_child(**order, "integration"));
    integration->put("legacyBackup", std::make_shared<OrderNode>(project_order));
    (*order)->put("integration", std::move(integration));
    return std::pair{std::move(envelope), std::move(*order)};
}

}  // namespace
}  // namespace repair_apply_steps

using namespace repair_apply_steps;

// Picks the order nodes of the kept stones, in the order of `kept`: positions 0 and 2 of three
// elements give the first and third node, and position 3 fails. The nodes are shared, not copied.
std::expected<std::vector<OrderNodePtr>, std::string> collect_kept_nodes(std::span<const std::uint64_t> kept,
                                                                         std::span<const OrderNodePtr> elements) {
    std::vector<OrderNodePtr> nodes;
    nodes.reserve(kept.size());
    for (const std::uint64_t position : kept) {
        // Compared at the full 64 bits, before the cast to size_t could shorten the position.
        if (position >= elements.size()) return fail("Invalid native kept identity");
        nodes.push_back(elements[static_cast<std::size_t>(position)]);
    }
    return nodes;
}

std::expected<ProjectTransaction, std::string> apply_owned_stones_result_g154(DocumentSessions& sessions,
                                                                              RepairStonesApplyJob job) {
    if (auto live = check_transaction_cancelled(job.cancel); !live) return std::unexpected(std::move(live.error()));
    // Everything below relies on job.plan, job.kept and job.stones describing the session as it is
    // now, and this second plan with the comparison after it is what establishes that.
    auto plan = plan_repair_stones_g154(sessions, job.owner, job.session, job.revision);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (!repair_stones_plans_equal(*plan, job.plan)) return fail("Native Repair Stones state changed after preview");
    auto found = find_document_session(sessions, job.owner, job.session, job.revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    const json& root = *session.document;
    const ProjectOrderTree& root_order = session.order;

    const bool wrapped = text_equals(member(root, "format"), kRepairWrapperFormat);
    static const json kNull;
    json project;
    OrderNodePtr project_order;
    // Value and order must come from the same level: the inner project of a wrapper, or else the
    // root itself.
    if (wrapped) {
        const json* inner = member(root, "project");
        project = inner != nullptr ? *inner : kNull;
        project_order = order_child(root_order, "project");
        if (!project_order) return fail("Missing native inner project order");
    } else {
        project = root;
        project_order = std::make_shared<OrderNode>(root_order);
    }

    // body_path starts at the document's root, so it is looked up in root_order and not in
    // project_order.
    const OrderNode* body_found = order_tree_get(root_order, session.body_path);
    if (body_found == nullptr) return fail("Missing native editing body order");
    auto body_order = std::make_shared<OrderNode>(*body_found);
    const OrderNode* stones_found = body_order->child("stones");
    if (stones_found == nullptr) return fail("Missing native point order");
    auto point_elements = point_order_array(*stones_found);
    if (!point_elements) return std::unexpected(std::move(point_elements.error()));
    const std::vector<OrderNodePtr> elements(point_elements->begin(), point_elements->end());

    OrderNodePtr baseline_order;
    // A wrapper already has a baseline, and its order is carried on. On a first repair the current
    // stones and layers become the baseline, so their nodes are gathered under a new object.
    if (wrapped) {
        const std::array<std::string, 2> original_path = {"repair", "original"};
        const OrderNode* original = order_tree_get(root_order, original_path);
        if (original == nullptr) return fail("Missing native baseline order");
        baseline_order = std::make_shared<OrderNode>(*original);
    } else {
        auto empty = parse_project_order_tree("{}");
        if (!empty) return std::unexpected(std::move(empty.error()));
        baseline_order = std::make_shared<OrderNode>(std::move(*empty));
        baseline_order->put("stones", array_node_of(elements));
        OrderNodePtr layers = copy_node(order_child(*body_order, "layers"));
        if (!layers) return fail("Missing native layer order");
        baseline_order->put("layers", std::move(layers));
    }

    OrderNodePtr editing_order;
    // Other formats are rewritten into an envelope first, so that the edits to "base" below reach
    // the editing body in either case.
    if (!text_equals(member(project, "format"), kDevelopmentFormat)) {
        auto envelope = development_envelope(project, *project_order, body_order);
        if (!envelope) return std::unexpected(std::move(envelope.error()));
        project = std::move(envelope->first);
        editing_order = std::move(envelope->second);
    } else {
        // In a wrapper project_order came straight from the session's tree, so the puts below go
        // to a copy.
        editing_order = copy_node(project_order);
    }

    std::vector<OrderNodePtr> new_elements;
    // A restore takes the baseline's nodes. A repair keeps the nodes of the surviving stones, and
    // with them each stone's own key order.
    if (job.restore) {
        const OrderNode* baseline_stones = baseline_order->child("stones");
        if (baseline_stones == nullptr) return fail("Missing native baseline points");
        auto baseline_elements = point_order_array(*baseline_stones);
        if (!baseline_elements) return std::unexpected(std::move(baseline_elements.error()));
        new_elements.assign(baseline_elements->begin(), baseline_elements->end());
    } else {
        auto kept = collect_kept_nodes(job.kept, elements);
        if (!kept) return fail("Invalid native kept identity");
        new_elements = std::move(*kept);
        if (job.stones && job.stones->is_array()) {
            // The kept stones come first in job.stones, so the entries after them are the new
            // ones: with 3 kept and 5 stones, entries 3 and 4 get order nodes made from their
            // values.
            for (std::size_t i = job.kept.size(); i < job.stones->size(); ++i) {
                auto node = order_node_of_value((*job.stones)[i], "Native new point order");
                if (!node) return std::unexpected(std::move(node.error()));
                new_elements.push_back(std::move(*node));
            }
        }
    }

    // Refers into `project`, so the edits through it must be done before `project` is moved into
    // the result.
    json& base = project["base"];
    base["stones"] = job.stones ? *job.stones : json::array();
    base["layers"] = job.layers ? *job.layers : json::array();
    OrderNodePtr base_order = copy_node(order_child(*editing_order, "base"));
    if (!base_order) base_order = std::make_shared<OrderNode>(OrderNode::object());
    // new_elements has to line up with the stones set above: node i gives the key order of stone
    // i.
    base_order->put("stones", array_node_of(std::move(new_elements)));
    // The palette order follows the same choice as the stones: the baseline's for a restore, the
    // current body's for a repair.
    OrderNodePtr layers_order = copy_node(order_child(job.restore ? *baseline_order : *body_order, "layers"));
    if (!layers_order) return fail(job.restore ? "Missing native original palette" : "Missing native palette order");
    base_order->put("layers", std::move(layers_order));
    editing_order->put("base", std::move(base_order));

    json result;
    OrderNodePtr result_order;
    if (job.restore) {
        // A restore answers only the inner project, so a further root member would be lost with
        // the wrapper. A repair has no such limit, because it starts from the whole root.
        if (wrapped && holds_foreign_member(root))
            return fail("Restore Original retains unknown outer metadata by refusing this wrapper; use Undo");
        result = std::move(project);
        result_order = std::move(editing_order);
    } else {
        // An existing record is the starting point, so members other than the four set below
        // survive a repeated repair. A record that is not an object is replaced by an empty one.
        json record = wrapped && member(root, "repair") != nullptr ? root.at("repair") : json::object();
        if (!record.is_object()) record = json::object();
        record["version"] = 1u;
        record["original"] = repair_baseline_value(job.plan.original);
        record["optionsKey"] = job.plan.options_text;
        // The four-letter text, not a JSON null.
        record["modelKey"] = "null";
        OrderNodePtr record_order;
        if (wrapped) {
            record_order = copy_node(order_child(root_order, "repair"));
            if (!record_order) return fail("Missing repair record order");
        } else {
            record_order = std::make_shared<OrderNode>(OrderNode::object());
        }
        if (!record_order->is_object()) record_order = std::make_shared<OrderNode>(OrderNode::object());
        // Only missing keys are put, so those already in the record keep their nodes. The leaf
        // given to "original" is only a placeholder until the baseline's order replaces it below.
        for (const std::string_view key : kRecordKeys) {
            if (record_order->child(key) == nullptr) record_order->put(std::string(key), OrderNode::shared_leaf());
        }
        record_order->put("original", baseline_order);

        if (wrapped) {
            result = root;
            result_order = std::make_shared<OrderNode>(root_order);
        } else {
            result = json{{"format", kRepairWrapperFormat}, {"version", 1}};
            // Parsed from text to fix the key order: sorted by the JSON value, "version" would
            // come last, after "project" and "repair".
            auto wrapper_order = parse_project_order_tree(kWrapperTemplate);
            if (!wrapper_order) return std::unexpected(std::move(wrapper_order.error()));
            result_order = std::make_shared<OrderNode>(std::move(*wrapper_order));
        }
        result["project"] = std::move(project);
        result["repair"] = std::move(record);
        result_order->put("project", std::move(editing_order));
        result_order->put("repair", std::move(record_order));
    }

    // The checks run on the finished value and on its encoded text, so a result that fails them
    // never becomes a history entry.
    if (auto format = check_document_format(result); !format) return std::unexpected(std::move(format.error()));
    auto text = encode_ordered_project_json(result, result_order.get());
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto saved = validate_project_save_g139(*text); !saved) return std::unexpected(std::move(saved.error()));

    // Must come before `result` is moved into the entry. Only values are compared, so a result
    // that differs from the root in key order alone counts as no change.
    if (json_equal_exact(result, root)) return no_change_transaction(std::move(job.owner), job.session, job.revision);
    HistoryEntry entry;
    // The wrapper can be added or removed, which changes the root itself, so the entry covers the
    // whole document and not just the editing body.
    entry.target = HistoryTargetKind::whole_document;
    // Read only while the entry is recorded, under the caller's lock.
    entry.value_before = session.document;
    entry.value_after = make_history_value(std::move(result));
    // A copy of the order as it stands, so the entry does not depend on the session's tree staying
    // the same.
    entry.order_before = std::make_shared<OrderNode>(root_order);
    entry.order_after = std::move(result_order);
    auto recorded = record_session_history(std::move(entry));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return change_transaction(std::move(*recorded), std::move(job.owner), job.session, job.revision);
}

}  // namespace corv
