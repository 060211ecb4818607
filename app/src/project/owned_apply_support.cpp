/*
 * Gives the apply steps their shared helpers: comparing captured arrays, viewing a value inside
 * the session's document, copying order nodes and filling in transactions. A stone-array change is
 * built as a history entry, passed through record_session_history, and only the recorded entry
 * goes into a change transaction. Owner, session and revision are carried along unchanged, and
 * nothing here writes to a session.
 */
#include "project/owned_apply_support.hpp"

#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

using nlohmann::json;

bool shared_arrays_equal(const SharedJson& a, const SharedJson& b) {
    // Static, so the references below stay valid, and two missing values meet at one address and
    // compare equal by the pointer test.
    static const json kEmpty = json::array();
    const json& left = a ? *a : kEmpty;
    const json& right = b ? *b : kEmpty;
    // A missing pointer has become an empty array by now, but a pointer to a JSON null has not, so
    // it gives false even against itself.
    if (!left.is_array() || !right.is_array()) return false;
    // A job's view of the session's layout and the session's own are one value while the session
    // has not written it (it copies a document a view holds before writing it).
    if (&left == &right) return true;
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!json_equal_exact(left[i], right[i])) return false;
    }
    return true;
}

SharedJson session_value_view(const DocumentSession& session, const json& inside) {
    // The aliasing constructor shares ownership of the document while pointing at `inside`, so no
    // JSON is copied; `inside` must really lie in that document, or nothing keeps it alive.
    return SharedJson(session.document, &inside);
}

OrderNodePtr object_child_copy(const OrderNode& node, std::string_view key) {
    const OrderNode* child = node.child(key);
    if (child != nullptr && child->is_object()) return std::make_shared<OrderNode>(*child);
    return std::make_shared<OrderNode>(OrderNode::object());
}

ProjectTransaction change_transaction(HistoryEntry entry, std::string owner, std::uint64_t session,
                                      std::uint64_t revision) {
    ProjectTransaction transaction;
    transaction.operation = TransactionOperation::change;
    transaction.entry = std::move(entry);
    transaction.owner = std::move(owner);
    transaction.session = session;
    transaction.expected_revision = revision;
    return transaction;
}

ProjectTransaction no_change_transaction(std::string owner, std::uint64_t session, std::uint64_t revision) {
    ProjectTransaction transaction;
    transaction.operation = TransactionOperation::no_change;
    transaction.owner = std::move(owner);
    transaction.session = session;
    transaction.expected_revision = revision;
    return transaction;
}

std::vector<std::string> body_member_path(std::span<const std::string> body_path, std::string_view member) {
    std::vector<std::string> path(body_path.begin(), body_path.end());
    path.emplace_back(member);
    return path;
}

std::expected<ProjectTransaction, std::string> stone_array_transaction(const OrderNode& array_before,
                                                                       std::vector<OrderNodePtr> elements,
                                                                       SharedJson before, SharedJson after,
                                                                       std::string owner, std::uint64_t session,
                                                                       std::uint64_t revision) {
    auto array_after = std::make_shared<OrderNode>(OrderNode::array());
    for (OrderNodePtr& element : elements) array_after->push(std::move(element));
    HistoryEntry entry;
    entry.target = HistoryTargetKind::stone_array;
    // The caller's node is only borrowed, so the entry gets its own copy.
    entry.order_before = std::make_shared<OrderNode>(array_before);
    entry.order_after = std::move(array_after);
    entry.value_before = std::move(before);
    // Only the value after is filled in when missing; a missing value before is handed on as it
    // is.
    entry.value_after = after ? std::move(after) : make_history_value(json::array());
    auto recorded = record_session_history(std::move(entry));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return change_transaction(std::move(*recorded), std::move(owner), session, revision);
}

}  // namespace corv
