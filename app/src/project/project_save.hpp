#pragma once
// Saving a session's document to a file the user chooses. The text is validated for saving before
// the dialog opens, written to a temporary file beside the destination, and moved over the
// destination only while the session is still at the revision the page asked to save, so the file
// always holds exactly that revision. The session's document never changes; a written file marks
// that revision as saved.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_save.hpp"
#include "document/document_sessions.hpp"

namespace corv {

inline constexpr std::uint64_t kProjectSaveLimit = 60'000'000;
inline constexpr std::string_view kProjectSaveNamePrefix = "Corvenstead-native.";


// The save command's task: the written file's path (lossy text), or nothing when cancelled. The
// sessions lock is held for the validation and again for the final re-check and replace, never
// across the dialog. A temporary file never outlives a failure.
std::expected<std::optional<std::string>, std::string> save_native_project(DocumentSessionsState& sessions,
                                                                           std::string_view owner,
                                                                           std::uint64_t session,
                                                                           std::uint64_t expected_revision,
                                                                           const ChooseSaveDestination& choose);

}  // namespace corv
