#pragma once
// Opening a project file the user picked: the file, already opened by the pick, is read with the
// project size limit and handed unchanged to the project authority, which decides whether it is a
// project at all; a parsed document becomes a session at revision 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/file_access.hpp"
#include "document/document_sessions.hpp"

namespace corv {

inline constexpr std::uint64_t kProjectFileLimit = 60'000'000;

// The open command's task. Reads the file outside any lock (closing it in every case), then
// parses, inserts and snapshots under three holdings of the sessions lock. Failures: the read's
// text or "File exceeds 60 MB", "Native project lock unavailable", the parser's sentences,
// "Native document session budget exceeded", the snapshot's sentences. Answers the text of the
// new session's snapshot, with kNewerReleaseMember naming the release that wrote the project when it
// is newer than `running_release` (the program's own). `replaced`: the page's own session that the
// opened project is to take the place of, counted as free by the session budget
// (insert_document_session); it stays open.
// `path`: where `file` was chosen, which the session then watches as the file that holds its project
// (saved_file_check); empty for bytes that came from no file.
std::expected<JsonText, std::string> open_native_project(DocumentSessionsState& sessions, std::string_view owner,
                                                         std::string_view running_release, UniqueFd file,
                                                         std::optional<ReplacedSession> replaced = std::nullopt,
                                                         const std::filesystem::path& path = {});

}  // namespace corv
