#include "project/project_read.hpp"

#include <utility>

#include "common/json.hpp"

#include "common/json_reply_text.hpp"
#include "document/read_reply.hpp"

namespace corv {

std::expected<JsonText, std::string> read_native_project(DocumentSessionsState& sessions, std::string_view owner,
                                                         std::uint64_t session,
                                                         std::optional<std::uint64_t> expected_revision,
                                                         bool repair_inspection) {
    // The read changes nothing in the sessions (a stones' shared form is made whole or not at all).
    return read_document_sessions(sessions, [&](DocumentSessions& data) -> std::expected<JsonText, std::string> {
        std::uint64_t revision = 0;
        if (expected_revision) {
            revision = *expected_revision;
        } else {
            const auto it = data.sessions.find(session);
            if (it == data.sessions.end() || it->second.owner != owner)
                return std::unexpected(std::string("Native project owner/session mismatch"));
            revision = it->second.revision;
        }

        // The plain read answers the snapshot's text as written here: a large project's opened text
        // is then held once, not copied into a reply value as well.
        if (!repair_inspection) return project_session_snapshot_text(data, owner, session, revision);
        auto snapshot = project_session_snapshot(data, owner, session, revision);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));

        const auto member = snapshot->find("revision");
        if (member == snapshot->end() || !member->is_number_unsigned())
            return std::unexpected(std::string("Missing repair revision"));
        return json_value_reply(build_project_read_reply_g139(data, owner, session, member->get<std::uint64_t>()));
    });
}

}  // namespace corv
