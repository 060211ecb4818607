#pragma once
// Ending a session: the document and its histories are dropped, its bytes return to the budget and
// its move gestures are cancelled. A closed id is never issued again. The owned jobs still working
// on it live in registries above this area; the close command's task ends them once this has
// closed the session.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "document/document_sessions.hpp"

namespace corv {

// Failures: "Native project lock unavailable", "Native document session unavailable", "Native
// document owner or revision mismatch"; the session stays open and unchanged then.
std::expected<void, std::string> close_native_project(DocumentSessionsState& sessions, std::string_view owner,
                                                      std::uint64_t session, std::uint64_t expected_revision);

}  // namespace corv
