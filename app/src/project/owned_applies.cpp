/*
 * Turns a finished job result into a ProjectTransaction, or into the sentence that refuses it.
 * Every road first looks at the cancel flag, then finds the session by owner, session and
 * revision, and compares what the job captured with what the session holds now. The four
 * whole-document applies share one body and record a history entry that spans the document. Sizes
 * and repair instead edit a list of order nodes for the stone array and hand it, with the values
 * before and after, to stone_array_transaction.
 */
#include "project/owned_applies.hpp"

#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_equal.hpp"
#include "document/format_check.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "project/owned_apply_support.hpp"

namespace corv {
namespace owned_applies_steps {
namespace {

using nlohmann::json;

// The shape shared by the applies that replace the whole document.
std::expected<ProjectTransaction, std::string> apply_document_result(DocumentSessions& sessions, OwnedDocumentJob job,
                                                                     std::string_view changed_sentence,
                                                                     bool equal_is_no_change) {
    // Asked before any lookup or comparison, so a cancelled job is refused without paying for a
    // deep compare of two documents.
    if (auto live = check_transaction_cancelled(job.cancel); !live) return std::unexpected(std::move(live.error()));
    auto found = find_document_session(sessions, job.owner, job.session, job.revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    // The document a job started from is the session's very value when the job read it through a
    // view and nothing was committed since (a commit copies a document a view holds).
    const bool same = job.started && job.started.get() == session.document.get();
    // A job without a starting document is refused with the same sentence as a changed one. The
    // deep comparison runs only when the two pointers differ, so a session that still holds the
    // very same value passes at once.
    if (!job.started || (!same && !json_equal_exact(*session.document, *job.started))) return fail(changed_sentence);
    if (!job.document) job.document = make_shared_json(json(nullptr));  // refused by the format check
    // Checked before the no-change test, so a malformed result is refused even where an equal one
    // would be accepted. The format found here also locates the body for the stones path below.
    auto format = check_document_format(*job.document);
    if (!format) return std::unexpected(std::move(format.error()));
    // The flag is tested first, so only the reviewed colours pay for this second deep comparison.
    // The other callers record an entry even when the new document equals the current one.
    if (equal_is_no_change && json_equal_exact(*job.document, *session.document))
        return no_change_transaction(std::move(job.owner), job.session, job.revision);

    HistoryEntry entry;
    entry.target = HistoryTargetKind::whole_document;
    // Read only while the entry is recorded, under the caller's lock; the commit moves the changed
    // members into the entry.
    entry.value_before = session.document;
    entry.before_is_session = true;
    entry.value_after = std::move(job.document);
    entry.after_is_own = job.document_is_own;
    // The session's order is copied, because the session stays as it is until the commit; the
    // job's order belongs to this call and can be moved.
    entry.order_before = std::make_shared<OrderNode>(session.order);
    entry.order_after = std::make_shared<OrderNode>(std::move(job.order));
    if (job.stones_text) {
        entry.body_stones_after = std::move(job.stones_text);
        entry.body_stones_path = body_member_path(*format, "stones");
    }
    auto recorded = record_session_history(std::move(entry));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return change_transaction(std::move(*recorded), std::move(job.owner), job.session, job.revision);
}

// Owner, session and revision are not compared here: the caller has just read `now` with the
// captured three, so only the contents are left to check.
bool models_unchanged(const DocumentOwnerModel& now, const DocumentOwnerModel& captured) {
    return shared_arrays_equal(now.stones, captured.stones) && shared_arrays_equal(now.layers, captured.layers) &&
           shared_json_equal(now.options, captured.options) && shared_json_equal(now.mixed, captured.mixed);
}

// Wider than models_unchanged: a repair is also refused when the colour settings, the source or
// the scatter layers differ from those captured.
bool repair_contexts_equal(const EditingSource& now, const EditingSource& captured) {
    return shared_arrays_equal(now.stones, captured.stones) && shared_arrays_equal(now.layers, captured.layers) &&
           shared_json_equal(now.options, captured.options) &&
           shared_json_equal(now.color_settings, captured.color_settings) &&
           shared_json_equal(now.source, captured.source) && now.scatter_layers == captured.scatter_layers;
}

// The session's current stone array (the body's "stones"), read in place.
std::expected<SharedJson, std::string> current_stones_view(const DocumentSession& session) {
    auto body = resolve_document_path(*session.document, session.body_path);
    if (!body) return std::unexpected(std::move(body.error()));
    // A body that is not an object and a body without "stones" both end as a null pointer, and so
    // in the same refusal.
    const json* stones = (*body)->is_object() && (*body)->contains("stones") ? &(*body)->at("stones") : nullptr;
    if (stones == nullptr) return fail("Missing native points");
    return session_value_view(session, *stones);
}

}  // namespace
}  // namespace owned_applies_steps

using namespace owned_applies_steps;

std::expected<ProjectTransaction, std::string> apply_owned_glyph_result_g165(DocumentSessions& sessions,
                                                                             OwnedDocumentJob job) {
    return apply_document_result(sessions, std::move(job), "Native glyph state changed after generation", false);
}

std::expected<ProjectTransaction, std::string> apply_owned_image_result_g160(DocumentSessions& sessions,
                                                                             OwnedDocumentJob job) {
    return apply_document_result(sessions, std::move(job), "Native image state changed after preview", false);
}

std::expected<ProjectTransaction, std::string> apply_owned_enable_result_g158(DocumentSessions& sessions,
                                                                              OwnedDocumentJob job) {
    return apply_document_result(sessions, std::move(job), "Native activation state changed after preview", false);
}

std::expected<ProjectTransaction, std::string> apply_owned_colors_result_g169(DocumentSessions& sessions,
                                                                              OwnedDocumentJob job) {
    return apply_document_result(sessions, std::move(job), "Native reviewed color state changed after generation",
                                 true);
}

std::expected<ProjectTransaction, std::string> apply_owned_sizes_result_g157(DocumentSessions& sessions,
                                                                             OwnedSizesJob job) {
    if (auto live = check_transaction_cancelled(job.cancel); !live) return std::unexpected(std::move(live.error()));
    const DocumentOwnerModel& captured = job.model;
    auto now = read_document_owner_model(sessions, captured.owner, captured.session, captured.revision);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!models_unchanged(*now, captured)) return fail("Native size state changed after preview");

    // The model read above gives the values to compare, but the order tree has to come from the
    // session itself, hence this second lookup.
    auto found = find_document_session(sessions, captured.owner, captured.session, captured.revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    const OrderNode* array_node = order_tree_get(session.order, body_member_path(session.body_path, "stones"));
    if (array_node == nullptr) return fail("Missing native point order");
    auto elements = point_order_array(*array_node);
    if (!elements) return std::unexpected(std::move(elements.error()));

    // Copies the node pointers, not the nodes: each entry is still shared with the session's order
    // tree. A node must therefore be replaced in the list and never edited in place, or the
    // session would change before the commit.
    std::vector<OrderNodePtr> list(elements->begin(), elements->end());
    for (const std::uint64_t position : job.resized) {
        // A position past the stones cannot come from the preview this session was checked against.
        if (position >= list.size()) return fail("Native size state changed after preview");
        OrderNodePtr& element = list[static_cast<std::size_t>(position)];
        // A stone that already has "size70a" in its order keeps its node. This also makes repeats
        // harmless: with resized {2, 2} the first pass gives stone 2 a new node and the second
        // finds the member and skips it.
        if (element->is_object() && element->child("size70a") != nullptr) continue;
        // An element that is not an object node is replaced by a fresh object node, which then
        // holds "size70a" alone.
        auto copy = std::make_shared<OrderNode>(element->is_object() ? *element : OrderNode::object());
        copy->put("size70a", OrderNode::shared_leaf());
        element = std::move(copy);
    }
    // The value before is the session's own stone array: for a uniform layout the model holds only
    // the centres and colours, and undo must give back every member of every stone.
    // A stone-array entry keeps its values as they are (no sparse form), so this one is a copy.
    auto before = current_stones_view(session);
    if (!before) return std::unexpected(std::move(before.error()));
    return stone_array_transaction(*array_node, std::move(list), make_shared_json(**before), std::move(job.stones),
                                   captured.owner, captured.session, captured.revision);
}

std::expected<ProjectTransaction, std::string> apply_owned_repair_result_g153(DocumentSessions& sessions,
                                                                              OwnedRepairJob job,
                                                                              const MixedRepairApply& mixed_road) {
    if (auto live = check_transaction_cancelled(job.cancel); !live) return std::unexpected(std::move(live.error()));
    const EditingSource& captured = job.context;
    auto now = check_mixed_repair_preconditions(sessions, captured.owner, job.session, job.revision);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!repair_contexts_equal(*now, captured)) return fail("Native repair state changed after preview");
    auto found = find_document_session(sessions, captured.owner, job.session, job.revision);
    if (!found) return std::unexpected(std::move(found.error()));
    // Branches only after the cancel, precondition, context and session checks, so a mixed road
    // receives a job that has passed all of them. The uniform steps below are then not run.
    if (captured.mixed_repair_input) {
        if (!mixed_road) return fail(kMixedRepairApplyUnavailable);
        return mixed_road(sessions, std::move(job));
    }
    const DocumentSession& session = **found;
    const OrderNode* array_node = order_tree_get(session.order, body_member_path(session.body_path, "stones"));
    if (array_node == nullptr) return fail("Missing native repair point order");
    auto elements = point_order_array(*array_node);
    if (!elements) return std::unexpected(std::move(elements.error()));
    std::vector<OrderNodePtr> list(elements->begin(), elements->end());

    static const json kNoStones = json::array();
    // Missing or non-array records count as none, so the loop below adds no nodes.
    const json& records = job.stones && job.stones->is_array() ? *job.stones : kNoStones;
    const std::size_t n = captured.stones && captured.stones->is_array() ? captured.stones->size() : 0;
    // Only records past the captured count need new order nodes; earlier stones keep theirs. With
    // 3 captured stones and 5 records, i runs over 3 and 4 and two nodes are appended.
    for (std::size_t i = n; i < records.size(); ++i) {
        auto node = order_node_of_value(records[i], "Native repair added-point order");
        if (!node) return std::unexpected(std::move(node.error()));
        list.push_back(std::move(*node));
    }
    // The captured stones can serve as the value before, since the context check above found them
    // equal to the session's current ones. A null capture becomes an empty array.
    SharedJson before = captured.stones ? captured.stones : make_shared_json(json::array());
    return stone_array_transaction(*array_node, std::move(list), std::move(before), std::move(job.stones),
                                   captured.owner, job.session, job.revision);
}

}  // namespace corv
