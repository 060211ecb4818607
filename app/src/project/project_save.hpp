#pragma once
// Saving a session's document to a file the user chooses. The text is validated for saving before
// the dialog opens, written to a temporary file beside the destination, and moved over the
// destination only while the session is still at the revision the page asked to save, so the file
// always holds exactly that revision. The session's document never changes; a written file marks
// that revision as saved.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/file_access.hpp"
#include "common/file_save.hpp"
#include "document/document_sessions.hpp"
#include "project/cutting_machine.hpp"

namespace corv {

inline constexpr std::uint64_t kProjectSaveLimit = 60'000'000;
inline constexpr std::string_view kProjectSaveNamePrefix = "Corvenstead-native.";
// The project's cutting machine travels in the saved file's root under kProjectMachineMember, its
// compact text within kMaxSavedCutterBytes.
inline constexpr std::string_view kInvalidSavedCutter = "Invalid cutting machine snapshot; project not saved.";


// The save command's task: the answer, the written file's path (saved_path_answer), or nothing when
// cancelled. The
// sessions lock is held for the validation and again for the final re-check and replace, never
// across the dialog. A temporary file never outlives a failure.
//
// `cutter`, when given, is the page's cutting-machine configuration (an object): the file is the
// session's document with that value as the root member "exportCutterCT01" (replacing the one the
// document holds). Without it the file is the document as it stands. The session's
// document itself never changes.
std::expected<std::optional<nlohmann::json>, std::string> save_native_project(DocumentSessionsState& sessions,
                                                                           std::string_view owner,
                                                                           std::uint64_t session,
                                                                           std::uint64_t expected_revision,
                                                                           const ChooseSaveDestination& choose,
                                                                           const nlohmann::json* cutter = nullptr);

// Whether the file the session was opened from or last saved to still holds what the session read
// or wrote there: nothing when the session came from no file, else {"path": the file (as
// saved_path_answer writes it), "changed": true when the file is gone or was replaced or written
// since}. The session is found as
// for a save ("Native document session unavailable", "Native document owner or revision
// mismatch", "Native project lock unavailable").
std::expected<std::optional<nlohmann::json>, std::string> saved_file_check(DocumentSessionsState& sessions,
                                                                         std::string_view owner,
                                                                         std::uint64_t session,
                                                                         std::uint64_t expected_revision);

}  // namespace corv
