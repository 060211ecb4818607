#pragma once
// A new, empty project made in memory from the default project options and opened as a document
// session, and the registration step (insert, then snapshot at revision 0) that opening a project
// file repeats. Nothing here touches the disk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "project/cutting_machine.hpp"

namespace corv {

inline constexpr std::string_view kNewProjectAppVersion = "1.0.17";
inline constexpr std::string_view kNewProjectDefaultName = "New native project";
inline constexpr std::string_view kNewProjectLayerColor = "#7655c5";
inline constexpr std::size_t kMaxNewProjectNameUnits = 80;  // UTF-16 code units
// The document sessions' lock is broken: the adoption here and the studio's steps answer this.
inline constexpr std::string_view kStudioProjectUnavailable = "The project is unavailable.";
inline constexpr double kMinNewProjectSide = 10.0;          // mm
inline constexpr double kMaxNewProjectSide = 600.0;         // mm

// The `request` argument of the create command. Absent and null mean the same.
struct NewProjectRequest {
    std::optional<std::string> name;
    std::optional<double> width;
    std::optional<double> height;
};

// Object with at most the three keys, or an array of exactly three values (name, width, height).
std::expected<NewProjectRequest, std::string> read_new_project_request(const nlohmann::json& v,
                                                                       RepeatCursor at = {});


// The new document's text: compact, keys of every object in ascending byte order. `machine`, when
// given and not null, is the page's cutting machine, which the project holds from its creation in
// the document's root (an undo of the first machine chosen for it goes back to that one, and every
// save carries it). Failures in check order: "Unsupported new native project name", "Invalid
// compiled native defaults", "Native new-project dimensions must be10–600mm",
// kInvalidNewProjectCutter (a machine that is no object or too large), "Native new-project
// serialization failed".
std::expected<std::string, std::string> new_project_document_text(const NewProjectRequest& request,
                                                                  const nlohmann::json* machine = nullptr);

// The create command's task: the text of the session's snapshot at revision 0, or the first failing
// step's sentence. The sessions lock is taken three times (build and parse, insert, snapshot).
// `replaced`: the page's own session the new project takes the place of, counted as free by the
// session budget as for insert_document_session; it stays open.
std::expected<JsonText, std::string> create_native_project(DocumentSessionsState& sessions, std::string_view owner,
                                                           const NewProjectRequest& request,
                                                           const nlohmann::json* machine = nullptr,
                                                           std::optional<ReplacedSession> replaced = std::nullopt);

// Inserts a parsed document as a new session under its own holding of the lock, then answers the
// text of its snapshot at revision 0 under another. When the snapshot or its text fails the session
// is closed again (while it is still untouched at revision 0): the caller never learns its id, so it
// could never close it. `replaced`: the session the new one takes the place of, as for
// insert_document_session. `members` are written into the snapshot as for snapshot_new_session.
std::expected<JsonText, std::string> register_parsed_session(DocumentSessionsState& sessions, std::string_view owner,
                                                             DocumentSession parsed,
                                                             std::optional<ReplacedSession> replaced = std::nullopt,
                                                             std::span<const SnapshotMember> members = {});

// For callers that parsed a document themselves and take the snapshot on their own. Failures:
// kStudioProjectUnavailable (broken sessions lock), "Native document session budget exceeded".
std::expected<std::uint64_t, std::string> register_adopted_session(DocumentSessionsState& sessions,
                                                                   DocumentSession parsed);

}  // namespace corv
