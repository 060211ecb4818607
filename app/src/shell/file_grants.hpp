#pragma once
// The work of the page's file commands: a pick opens the file the user chose in the open dialog and
// makes it the one file grant, a read returns the granted file's bytes and uses the grant up, and a
// save writes a raw body under the name the user confirms in the save dialog. The grant services
// are shared with other subsystems' commands that take files by grant.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/command_table.hpp"
#include "common/file_access.hpp"
#include "common/file_dialogs.hpp"
#include "shell/managed_states.hpp"

namespace corv {

// The largest grant id ever issued (2^53 - 1): the page holds it as an exact number.
inline constexpr std::uint64_t kMaxFileGrantId = 9'007'199'254'740'991;
inline constexpr std::size_t kMaxExportNameBytes = 180;
inline constexpr std::string_view kExportNameHeader = "x-corvenstead-name";
inline constexpr std::string_view kGrantExpiredText = "File grant expired; select it again";

// The current grant of `Files`: the chosen file, open for reading, and the path it was chosen at
// (empty for bytes the page made itself).
struct FileGrant {
    std::uint64_t id = 0;
    UniqueFd file;
    std::filesystem::path path;
};

// With `Files` locked: issues the next id for `file` and makes it the current grant (closing the
// one it replaces). "File grant identity exhausted" once 2^53 - 1 has been issued; `file` is then
// closed and the current grant stays.
std::expected<std::uint64_t, std::string> issue_file_grant(Files& files, UniqueFd file,
                                                           std::filesystem::path path = {});

// A grant taken: its file, which the taker now owns, and the path it was chosen at.
struct TakenFileGrant {
    UniqueFd file;
    std::filesystem::path path;
};

// With `Files` locked: removes the current grant when its id is `grant` and hands it to the
// caller; otherwise kGrantExpiredText and nothing changes.
std::expected<TakenFileGrant, std::string> take_file_grant_with_path(Files& files, std::uint64_t grant);

// The same, for a taker that needs only the file.
std::expected<UniqueFd, std::string> take_file_grant(Files& files, std::uint64_t grant);

// A taker of the current grant for another subsystem's command: the grant's file, the expiry
// sentence, or `unavailable` for an unusable lock.
std::function<std::expected<UniqueFd, std::string>(std::uint64_t grant)> file_grant_taker(std::shared_ptr<Files> files,
                                                                                         std::string unavailable);

struct PickedFile {
    std::uint64_t grant = 0;
    std::string name;  // lossy text of the final component
    std::string path;  // lossy text of the whole path
    // Bytes of the file as opened: the page tells the user a size limit before anything reads it.
    std::uint64_t size = 0;
};

// The pick command's work; nothing when the user cancelled.
std::expected<std::optional<PickedFile>, std::string> pick_file(Files& files, FileDialogFacility* dialogs,
                                                                std::string_view kind);

// Bytes the page made itself (an image it drew) as the one file grant, so that they reach every
// command that takes a file by grant exactly as a picked file would. The bytes are held in an
// anonymous, sealed memory file: nothing is written to the disk and nothing can change them once
// granted. Failures: "Binary file content required" (not a raw body), "Empty file", kFileTooLargeText
// (more than kUserFileLimit), "Cannot hold file: {error}", and the grant's own sentences.
std::expected<PickedFile, std::string> grant_page_file(Files& files, bool raw_body, std::string_view bytes);

// The read command's work: the granted file's bytes (at most kUserFileLimit).
std::expected<std::string, std::string> read_selected(Files& files, std::uint64_t grant);

// Steps 1 to 4 of a save: the header's value, percent-decoded, as a UTF-8 export file name of 1 to
// 180 bytes without control characters or / \ : * ? " < > |, whose extension "save" accepts.
std::expected<std::string, std::string> export_name_from_headers(const CommandHeaders& headers);

// The save command's work after the header: the answer, the final path (saved_path_answer), made
// before the file took its place; nothing when cancelled. A destination inside the library folder
// `library_root` is refused before anything is written ("Invalid file location").
std::expected<std::optional<nlohmann::json>, std::string> save_file(FileDialogFacility* dialogs,
                                                                 const std::filesystem::path& library_root,
                                                                 bool raw_body, std::string_view bytes,
                                                                 const CommandHeaders& headers);


}  // namespace corv
