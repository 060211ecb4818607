#include "library/library_open.hpp"

#include <utility>

#include "common/json.hpp"
#include "library/blob_store.hpp"

namespace corv {

std::expected<nlohmann::json, std::string> open_library_project_task(DocumentSessionsState& sessions,
                                                                     LibraryHandle& library, std::string_view owner,
                                                                     std::string_view id) {
    auto read = read_library_item_verified(library, id);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->item.kind != "project") return std::unexpected(std::string(kNotEditableProjectText));

    auto guard = lock_document_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The parse, the insert and the new session's snapshot leave the sessions as they were when they
    // fail by an exception (no memory): the lock is given back by hand instead of being poisoned.
    auto snapshot = release_on_throw(*guard, [&]() -> std::expected<nlohmann::json, std::string> {
        auto parsed = parse_native_document(owner, std::move(read->bytes));
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        auto inserted = insert_document_session(sessions.data, std::move(*parsed));
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        return snapshot_new_session(sessions.data, owner, *inserted);
    });
    if (!snapshot) return snapshot;
    guard->unlock();

    const LibraryItem& item = read->item;
    (*snapshot)["libraryItemId"] = item.id;
    (*snapshot)["libraryItemName"] = item.name;
    (*snapshot)["libraryItemFolder"] = item.folder;
    (*snapshot)["libraryItemRevision"] = item.item_revision;
    return snapshot;
}

}  // namespace corv
