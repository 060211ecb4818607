#include "project/project_edit.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "document/color_state_order.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"
#include "document/step_label.hpp"
#include "project/owned_apply_support.hpp"

namespace corv {
namespace {

using nlohmann::json;

std::expected<const json*, std::string> resolve_body(const DocumentSession& session) {
    auto body = resolve_session_body(session);
    if (body && !(*body)->is_object()) return fail(kDocumentPathCorrupted);
    return body;
}

// The shared node at a path of the session's order tree (the root is copied: it is held by value).
OrderNodePtr order_node_at(const ProjectOrderTree& root, const std::vector<std::string>& path) {
    if (path.empty()) return std::make_shared<OrderNode>(root);
    const std::span<const std::string> parent_path(path.data(), path.size() - 1);
    const OrderNode* parent = order_tree_get(root, parent_path);
    if (parent == nullptr) return nullptr;
    const std::string& last = path.back();
    if (parent->is_array()) {
        const auto index = parse_order_index(last);
        if (!index || *index >= parent->size()) return nullptr;
        return parent->child_ptr_at(static_cast<std::size_t>(*index));
    }
    if (!parent->is_object()) return nullptr;
    for (std::size_t i = 0; i < parent->size(); ++i) {
        if (parent->key_at(i) == last) return parent->child_ptr_at(i);
    }
    return nullptr;
}

struct BeforeState {
    HistoryValue value;  // nullptr: absent
    OrderNodePtr order;
    // Stones held shared: the session's stones and the outcome's, in place of the two values (of
    // their "stones" for a change of stones and layers, whose new layers are then `after_layers`).
    SharedJsonArrayPtr shared_before;
    SharedJsonArrayPtr shared_after;
    HistoryValue after_layers;
};

HistoryValue copy_of(const json* value) { return value != nullptr ? make_history_value(*value) : nullptr; }

using SharedPair = std::pair<SharedJsonArrayPtr, SharedJsonArrayPtr>;

// The session's stones and the outcome's new stones (`changed`, written with `changed_order`, or the
// outcome's own shared stones), both shared, when the change can be held that way: both are
// arrays. A pair of nullptr otherwise.
std::expected<SharedPair, std::string> shared_stones_change(DocumentSession& session, const json& body,
                                                            const EditOutcome& outcome, const json* changed,
                                                            const OrderNode* changed_order) {
    const json* current = member(body, "stones");
    if (current == nullptr || !current->is_array()) return SharedPair{};
    SharedJsonArrayPtr live = session_shared_stones(session);
    if (!live) return SharedPair{};
    if (outcome.shared_value) return SharedPair{std::move(live), outcome.shared_value};
    if (changed == nullptr || !changed->is_array()) return SharedPair{};
    auto after = share_changed_array(*live, *current, *changed, changed_order);
    if (!after) return fail("Native history encoding failed");
    return SharedPair{std::move(live), std::make_shared<const SharedJsonArray>(std::move(*after))};
}

// The current value of the part an outcome replaces, with its key order.
std::expected<BeforeState, std::string> before_state(DocumentSession& session, const json& body,
                                                     const EditOutcome& outcome) {
    BeforeState before;
    const OrderNodePtr& leaf = OrderNode::shared_leaf();
    switch (outcome.target) {
        case EditTarget::project_name: {
            before.value = copy_of(member(body, "name"));
            if (before.value) before.order = leaf;
            return before;
        }
        case EditTarget::layer_visibility: {
            const json* layers = member(body, "layers");
            if (layers == nullptr || !layers->is_array() || outcome.layer_index >= layers->size())
                return fail("Layer outside native project");
            const json& layer = (*layers)[static_cast<std::size_t>(outcome.layer_index)];
            if (!layer.is_object()) return fail("Layer outside native project");
            before.value = copy_of(member(layer, "hidden"));
            if (before.value) before.order = leaf;
            return before;
        }
        case EditTarget::stones: {
            before.order = order_node_at(session.order, body_member_path(session.body_path, "stones"));
            if (auto shared = shared_stones_change(session, body, outcome, outcome.value.get(), outcome.order.get());
                !shared) {
                return std::unexpected(std::move(shared.error()));
            } else if (shared->first) {
                before.shared_before = std::move(shared->first);
                before.shared_after = std::move(shared->second);
                return before;
            }
            before.value = copy_of(member(body, "stones"));
            return before;
        }
        case EditTarget::stones_and_layers: {
            auto captured = capture_color_state_order(session);
            if (!captured) return std::unexpected(std::move(captured.error()));
            OrderNodePtr order = std::move(*captured);
            // The stones shared, the layers (a few colours) as a value of their own.
            const json* changed = outcome.value && outcome.value->is_object() ? member(*outcome.value, "stones") : nullptr;
            const OrderNode* changed_order = outcome.order ? outcome.order->child("stones") : nullptr;
            const bool layers_given = outcome.value && outcome.value->is_object() && outcome.value->contains("layers");
            if (auto shared = layers_given ? shared_stones_change(session, body, outcome, changed, changed_order)
                                           : SharedPair{};
                !shared) {
                return std::unexpected(std::move(shared.error()));
            } else if (shared->first) {
                before.value = make_history_value(copied_members(body, {"layers"}));
                before.after_layers = make_history_value(json{{"layers", outcome.value->at("layers")}});
                before.shared_before = std::move(shared->first);
                before.shared_after = std::move(shared->second);
                before.order = std::move(order);
                return before;
            }
            before.value = make_history_value(copied_members(body, {"stones", "layers"}));
            before.order = std::move(order);
            return before;
        }
        case EditTarget::body: {
            before.value = make_history_value(body);
            before.order = order_node_at(session.order, session.body_path);
            return before;
        }
        case EditTarget::document: {
            before.value = make_history_value(*session.document);
            before.order = std::make_shared<OrderNode>(session.order);
            return before;
        }
        case EditTarget::project_machine: {
            // The member as the document holds it, key order and all: an undo gives back what a
            // project file brought.
            const std::vector<std::string> path{std::string(kProjectMachineMember)};
            before.value = copy_of(member(*session.document, kProjectMachineMember));
            if (before.value) {
                before.order = order_node_at(session.order, path);
                if (!before.order) before.order = leaf;
            }
            return before;
        }
    }
    return fail(kDocumentPathCorrupted);
}

// Whether the entry an undo or redo would take is the step it names, if it names one: a window
// that shows the project as it is may still not have seen the step on top of its history (another
// window made a step and undid it), and would take back or bring again one it never showed.
bool is_step_meant(const HistoryEntry& top, const std::optional<std::uint64_t>& step) {
    return !step || *step == top.step;
}

// What the task hands to the commit, or the snapshot reason it failed for; `found_no_placement`
// tells what the action said of a search for places that found none.
std::expected<ProjectTransaction, std::string> prepare_transaction(DocumentSessions& sessions,
                                                                   DocumentSession& session, std::string_view owner,
                                                                   std::uint64_t session_id, std::uint64_t revision,
                                                                   const Edit& edit, const CancelFlag& cancel,
                                                                   bool& found_no_placement) {
    ProjectTransaction transaction;
    if (const auto* undo = std::get_if<edit::Undo>(&edit)) {
        if (session.undo.empty()) return fail("Nothing to undo");
        if (!is_step_meant(session.undo.back(), undo->step)) return fail(kSessionMismatch);
        transaction.operation = TransactionOperation::undo;
        transaction.entry = session.undo.back();  // entries share their values: a cheap copy
        return transaction;
    }
    if (const auto* redo = std::get_if<edit::Redo>(&edit)) {
        if (session.redo.empty()) return fail("Nothing to redo");
        if (!is_step_meant(session.redo.back(), redo->step)) return fail(kSessionMismatch);
        transaction.operation = TransactionOperation::redo;
        transaction.entry = session.redo.back();
        return transaction;
    }

    // Actions that change stones build on their shared form; making it now costs what the next
    // document text would have cost.
    session_shared_stones(session);
    const EditActionContext context{sessions, session, owner, session_id, revision, cancel};
    auto outcome = run_edit_action(context, edit);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    found_no_placement = outcome->found_no_placement;
    return transaction_for_outcome(session, *outcome);
}

}  // namespace

std::expected<ProjectTransaction, std::string> transaction_for_outcome(DocumentSession& session,
                                                                       const EditOutcome& outcome) {
    ProjectTransaction transaction;
    auto body = resolve_body(session);
    if (!body) return std::unexpected(std::move(body.error()));
    auto before = before_state(session, **body, outcome);
    if (!before) return std::unexpected(std::move(before.error()));

    const HistoryValue& after_value = before->after_layers ? before->after_layers : outcome.value;
    const bool values_equal = (!before->value && !after_value) ||
                              (before->value && after_value && json_equal_exact(*before->value, *after_value));
    const bool unchanged =
        before->shared_before
            ? shared_arrays_equal(*before->shared_before, *before->shared_after) && (!before->after_layers || values_equal)
            : values_equal;
    if (unchanged) {
        transaction.operation = TransactionOperation::no_change;
        return transaction;
    }

    HistoryEntry entry;
    entry.target = static_cast<HistoryTargetKind>(outcome.target);
    entry.layer_index = outcome.layer_index;
    entry.value_before = std::move(before->value);
    entry.value_after = before->after_layers ? before->after_layers : before->shared_after ? nullptr : outcome.value;
    entry.shared_before = std::move(before->shared_before);
    entry.shared_after = std::move(before->shared_after);
    entry.order_before = std::move(before->order);
    entry.order_after = outcome.value || entry.shared_after ? outcome.order : nullptr;
    auto recorded = record_session_history(std::move(entry));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    transaction.operation = TransactionOperation::change;
    transaction.entry = std::move(*recorded);
    return transaction;
}

std::expected<JsonText, std::string> run_project_edit_task(DocumentSessionsState& sessions, const CancelFlag& cancel,
                                                           std::string_view owner, std::uint64_t session,
                                                           std::uint64_t expected_revision, const Edit& edit,
                                                           std::span<const SnapshotMember> members,
                                                           std::string label) {
    // The transaction is built into values of its own from reads of the session, which it changes
    // only by making its stones' shared form (whole or not at all): a build that fails by an
    // exception (no memory for it) gives the lock back by hand instead of poisoning it.
    using Built = std::expected<ProjectTransaction, std::string>;
    bool found_no_placement = false;
    auto transaction = read_document_sessions(sessions, [&](DocumentSessions& data) -> Built {
        if (auto live = check_transaction_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        auto found = find_document_session(data, owner, session, expected_revision);
        if (!found) return std::unexpected(std::move(found.error()));
        // A committed revision must stay an exact number on the page.
        if ((*found)->revision >= kMaxPageIdentifier) return fail("Native revision limit");
        auto prepared =
            prepare_transaction(data, **found, owner, session, expected_revision, edit, cancel, found_no_placement);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        if (auto live = check_transaction_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        prepared->owner = std::string(owner);
        prepared->session = session;
        prepared->expected_revision = expected_revision;
        if (prepared->operation == TransactionOperation::change) prepared->entry.label = std::move(label);
        return prepared;
    });
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // An unchanged answer says when it is a refusal: the stones stayed because no place was found
    // for them, not because they already stood where they were asked to go.
    if (found_no_placement && transaction->operation == TransactionOperation::no_change) {
        std::vector<SnapshotMember> with_refusal(members.begin(), members.end());
        with_refusal.push_back({"noPlacement", true});
        return commit_and_snapshot(sessions, std::move(*transaction), cancel, nullptr, with_refusal);
    }
    return commit_and_snapshot(sessions, std::move(*transaction), cancel, nullptr, members);
}

std::expected<JsonText, std::string> run_project_edit(FilledJobs& jobs, DocumentSessionsState& sessions,
                                                      const ProjectEditArgs& args) {
    if (args.job_id == 0 || args.job_id > kMaxPageIdentifier) return fail("Unsupported native project job identity");
    auto label = read_step_label(args.label);
    if (!label) return std::unexpected(std::move(label.error()));

    // The answer's "jobId" member is written into the snapshot's text before the edit counts: once
    // it has, the answer must not need memory, or a failure would be answered for a changed project.
    const SnapshotMember job_member{"jobId", args.job_id};

    const CancelFlag cancel = make_cancel_flag();
    switch (list_job_unless_full(jobs, args.job_id, cancel)) {
        case FilledJobListing::listed:
            break;
        case FilledJobListing::refused:
            return fail("Native project job limit reached");
        case FilledJobListing::unusable:
            return fail("Native job map unavailable");
    }

    std::optional<std::expected<JsonText, std::string>> result;
    try {
        result = run_project_edit_task(sessions, cancel, args.owner, args.session, args.expected_revision, args.edit,
                                       std::span(&job_member, 1), std::move(*label));
    } catch (...) {
        result.reset();
    }

    // A committed edit is answered whatever the job table meets (the project has changed); any
    // other outcome of a job that cannot be unlisted is "Native job map unavailable".
    const bool unlisted = remove_job_if_current(jobs, args.job_id, cancel);
    if (result && *result) return std::move(**result);
    if (!unlisted) return fail("Native job map unavailable");
    if (!result) return fail("Native project edit task failed");
    return std::unexpected(std::move(result->error()));
}

}  // namespace corv
