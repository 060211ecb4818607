#include "project/project_close.hpp"

#include <memory>
#include <utility>

namespace corv {

std::expected<void, std::string> close_native_project(DocumentSessionsState& sessions, std::string_view owner,
                                                      std::uint64_t session, std::uint64_t expected_revision) {
    auto guard = lock_document_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The close writes only once it has found the session, and nothing after that can fail: a refusal
    // that fails by an exception (no memory for its sentence) gives the lock back by hand.
    return release_on_throw(*guard,
                            [&] { return close_document_session(sessions.data, owner, session, expected_revision); });
}

}  // namespace corv
