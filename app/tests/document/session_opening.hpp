#pragma once
// Opening a project text as a live session, capturing a job's context of it and renaming the project
// as another edit would, for the tests of every area whose work starts from a session; the first two
// check what they expect to succeed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "document/session_history.hpp"

namespace corv::test {

// The new session's id; 0 when the text or the session is refused.
inline std::uint64_t open_document_session(DocumentSessions& sessions, const std::string& owner,
                                           const std::string& text) {
    auto parsed = parse_native_document(owner, text);
    EXPECT_TRUE(parsed) << reason(parsed);
    if (!parsed) return 0;
    parsed->saved_revision = parsed->revision;  // opened: held where the text came from
    auto id = insert_document_session(sessions, std::move(*parsed));
    EXPECT_TRUE(id) << reason(id);
    return id.value_or(0);
}

// The context a job captures of the session at revision 0; an empty one when refused.
inline ActivationContext captured_context(DocumentSessions& sessions, std::string_view owner, std::uint64_t id) {
    auto context = capture_activation_context(sessions, owner, id, 0);
    EXPECT_TRUE(context) << reason(context);
    return context ? std::move(*context) : ActivationContext{};
}

// The project's name set to `name` as `owner`'s change of `session` at `revision`: the edit of
// another command or of the user, made while a job runs. The name the session's body holds now is
// recorded before it (none when it has none or there is no such session), so that taking the change
// back, as an undo or a refused snapshot does, gives the name back instead of erasing it.
inline std::expected<ProjectTransaction, std::string> project_rename(const DocumentSessions& sessions,
                                                                     const std::string& name, const std::string& owner,
                                                                     std::uint64_t session, std::uint64_t revision) {
    const nlohmann::json* before = nullptr;
    if (const auto found = sessions.sessions.find(session); found != sessions.sessions.end()) {
        const nlohmann::json* body = found->second.document.get();
        for (const std::string& key : found->second.body_path) {
            if (body == nullptr || !body->is_object() || !body->contains(key)) {
                body = nullptr;
                break;
            }
            body = &(*body)[key];
        }
        if (body != nullptr && body->is_object() && body->contains("name")) before = &(*body)["name"];
    }
    HistoryEntry entry;
    entry.target = HistoryTargetKind::project_name;
    entry.value_before = before != nullptr ? make_history_value(*before) : nullptr;
    entry.value_after = make_history_value(nlohmann::json(name));
    entry.order_before = before != nullptr ? OrderNode::shared_leaf() : nullptr;
    entry.order_after = OrderNode::shared_leaf();
    auto recorded = record_session_history(std::move(entry));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return ProjectTransaction{TransactionOperation::change, std::move(*recorded), owner, session, revision};
}

}  // namespace corv::test
