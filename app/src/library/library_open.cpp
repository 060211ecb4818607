#include "library/library_open.hpp"

#include <utility>
#include <vector>

#include "common/json.hpp"
#include "document/saving_release.hpp"
#include "library/blob_store.hpp"

namespace corv {

std::expected<JsonText, std::string> open_library_project_task(DocumentSessionsState& sessions, LibraryHandle& library,
                                                               std::string_view owner,
                                                               std::string_view running_release, std::string_view id,
                                                               std::optional<ReplacedSession> replaced) {
    auto read = read_library_item_verified(library, id);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->item.kind != "project") return std::unexpected(std::string(kNotEditableProjectText));

    // The item's members go into the snapshot's text, written before the session is kept: a
    // failure after the session exists would answer "failed" for a session the page never learns of.
    const LibraryItem& item = read->item;
    std::vector<SnapshotMember> members = {{"libraryItemId", std::string_view(item.id)},
                                           {"libraryItemName", std::string_view(item.name)},
                                           {"libraryItemFolder", std::string_view(item.folder)},
                                           {"libraryItemRevision", item.item_revision}};
    members.reserve(members.size() + 1);  // room for the newer release, taken before the sessions lock
    std::optional<std::string> newer;
    auto guard = lock_document_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The parse, the insert and the new session's snapshot leave the sessions as they were when they
    // fail by an exception (no memory): the lock is given back by hand instead of being poisoned.
    return release_on_throw(*guard, [&]() -> std::expected<JsonText, std::string> {
        auto parsed = parse_native_document(owner, std::move(read->bytes));
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        parsed->saved_revision = parsed->revision;  // the library entry holds it
        newer = newer_saving_release(*parsed, running_release);
        if (newer) members.push_back({kNewerReleaseMember, std::string_view(*newer)});
        auto inserted = insert_document_session(sessions.data, std::move(*parsed), replaced);
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        return snapshot_new_session(sessions.data, owner, *inserted, members);
    });
}

}  // namespace corv
