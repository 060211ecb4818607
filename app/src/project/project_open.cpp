#include "project/project_open.hpp"

#include <utility>
#include <vector>

#include "common/json.hpp"
#include "document/saving_release.hpp"

#include "project/project_create.hpp"
#include "project/project_save.hpp"

namespace corv {

std::expected<JsonText, std::string> open_native_project(DocumentSessionsState& sessions, std::string_view owner,
                                                         std::string_view running_release, UniqueFd file,
                                                         std::optional<ReplacedSession> replaced,
                                                         const std::filesystem::path& path) {
    // Taken before the read: a file written while it is read may not hold what was read, and then
    // no longer matches.
    std::optional<SavedFileStamp> stamp = file_stamp_of(file, path);
    // A slow disk must not hold up other session commands: the file is read before any lock.
    auto bytes = read_selected_file_bounded(std::move(file), kProjectFileLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (stamp) stamp->content = saved_content_digest(*bytes);
    DocumentSession parsed;
    {
        auto guard = lock_document_sessions(sessions);
        if (!guard) return std::unexpected(std::move(guard.error()));
        // The parse writes only values of its own: one that fails by an exception (no memory for the
        // session) gives the lock back by hand instead of poisoning it.
        auto session = release_on_throw(*guard, [&] { return parse_native_document(owner, std::move(*bytes)); });
        if (!session) return std::unexpected(std::move(session.error()));
        parsed = std::move(*session);
    }
    parsed.saved_file = std::move(stamp);
    parsed.saved_revision = parsed.revision;
    const std::optional<std::string> newer = newer_saving_release(parsed, running_release);
    std::vector<SnapshotMember> members;
    if (newer) members.push_back({kNewerReleaseMember, std::string_view(*newer)});
    return register_parsed_session(sessions, owner, std::move(parsed), replaced, members);
}

}  // namespace corv
