#pragma once
// Sessions for the owned-job apply tests: opening a text as a session and the session's saved text
// for byte-for-byte comparisons, beside the projects and job records.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "document/document_sessions.hpp"
#include "document/session_opening.hpp"
#include "project/owned_apply_records.hpp"

namespace corv::test {

inline std::uint64_t open_text_session(DocumentSessions& sessions, const std::string& text,
                                       const std::string& owner = kApplyOwner) {
    return open_document_session(sessions, owner, text);
}

// The session's document written with its own order: what a save would store.
inline std::string session_text(const DocumentSessions& sessions, std::uint64_t id) {
    const DocumentSession& session = sessions.sessions.at(id);
    auto text = encode_ordered_project_json(*session.document, &session.order);
    return text ? *text : std::string("<unwritable>");
}

}  // namespace corv::test
