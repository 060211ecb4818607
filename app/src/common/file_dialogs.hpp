#pragma once
// The program's file dialogs: the open dialogs for artwork ("image") and projects ("project") and
// the save dialog ("save"), each with its title and single filter, and the checks that keep file
// names honest around them. The facility that shows them is common/file_dialog_service.hpp; the
// project save and the library's portable copy both use them.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/file_dialog_service.hpp"
#include "common/file_save.hpp"

namespace corv {

inline constexpr std::string_view kMainWindowUnavailableText = "Main application window unavailable";
// The title of every save dialog the program opens.
inline constexpr std::string_view kSaveDialogTitle = "Save Corvenstead file";

// The final component's text after its last "." (the lossy text of the bytes, ASCII letters
// lower-cased); empty for no extension, a trailing ".", a leading-dot-only name or no final
// component.
std::string lowercase_extension(const std::filesystem::path& path);

// The lossy text of the path's final component; empty when it has none (a root, "." or "..").
std::string path_file_name(const std::filesystem::path& path);

// Whether `kind` ("image", "project", "save"; exact bytes) accepts the lower-case extension.
bool kind_accepts_extension(std::string_view kind, std::string_view extension);

// The filter name of the save dialog for a lower-case extension accepted by "save".
std::string_view save_filter_name(std::string_view extension);

// The request `show_save_dialog` hands to the facility, or its failure text: "Unsupported export
// format" or "Unsupported file operation".
std::expected<FileDialogRequest, std::string> file_dialog_request(std::string_view kind,
                                                                  std::optional<std::string_view> default_name);

// Shows the dialog of `kind` (the default name is required by "save" and ignored otherwise).
// Without a main window every kind fails with kMainWindowUnavailableText before the kind is looked
// at.
FileDialogResult show_save_dialog(FileDialogFacility* facility, std::string_view kind,
                                  std::optional<std::string_view> default_name);

// The path to write for a chosen path and the export's lower-case extension: the chosen path when
// its extension matches; the path completed with the extension when it has none and nothing
// stands under the completed name; otherwise the mismatch or "already exists" sentence.
struct SavePath {
    std::filesystem::path path;
    bool completed = false;  // the program added the extension; the user never saw this name
};
std::expected<SavePath, std::string> check_save_extension(const std::filesystem::path& chosen,
                                                          std::string_view expected);

// "{path} already exists. Please choose a different name or explicitly select the existing
// .{expected} file to replace it."
std::string completed_name_exists_text(const std::filesystem::path& path, std::string_view expected);

// The save dialog of the main window for `default_name`, then the extension check of the chosen
// path and the refusal of a destination inside the library folder `library_root` ("Invalid file
// location", before anything is written); nothing when the user cancelled.
std::expected<std::optional<SaveDestination>, std::string> choose_project_save_destination(
    FileDialogFacility* dialogs, const std::filesystem::path& library_root, std::string_view default_name,
    std::string_view extension);

}  // namespace corv
