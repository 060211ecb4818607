#pragma once
// A stored project opened as a new document session: the item read and verified under the library
// locks, then parsed, registered and answered under one hold of the sessions lock. The library
// locks and the sessions lock are never held together.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "document/document_sessions.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kNotEditableProjectText = "Selected library item is not an editable project";
inline constexpr std::string_view kLibraryOpenFailedText = "Native library open task failed";

// The text of the new session's snapshot with libraryItemId, libraryItemName, libraryItemFolder and
// libraryItemRevision added (a generic object: members in ascending byte order of their names),
// and kNewerReleaseMember when a release newer than `running_release` (the program's own) wrote the
// project, written before the session is kept.
// Failures: read_library_item_verified's, kNotEditableProjectText, "Native project lock
// unavailable", and those of parse_native_document, insert_document_session (the session budget)
// and the snapshot (the session is then removed again). `replaced`: the page's own session the opened
// project is to take the place of, counted as free by the session budget (insert_document_session);
// it stays open.
std::expected<JsonText, std::string> open_library_project_task(DocumentSessionsState& sessions, LibraryHandle& library,
                                                               std::string_view owner,
                                                               std::string_view running_release, std::string_view id,
                                                               std::optional<ReplacedSession> replaced = std::nullopt);

}  // namespace corv
