#pragma once
// The host's file dialogs as the areas see them: what a dialog is asked to show and what the user
// chose. The dialogs themselves come from the host's dialog facility, a managed state registered at
// start-up, so every area that asks the user for files runs the same against the desktop window and
// a test's stand-in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace corv {

// What an open dialog lets the user choose (a save dialog chooses one new name).
enum class FileDialogSelection : std::uint8_t {
    one_file,
    several_files,
    folder,  // no filter
};

// What the facility is asked to show.
struct FileDialogRequest {
    bool save = false;  // false: an open dialog of `selection`
    FileDialogSelection selection = FileDialogSelection::one_file;
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;  // lower case, without the dot; matched in any ASCII case
    std::string default_name;             // save only: the preset file name
};

struct FileDialogCancelled {};
// The chosen path, the user's cancel, or the facility's failure text.
using FileDialogResult = std::expected<std::variant<std::filesystem::path, FileDialogCancelled>, std::string>;
// The chosen local paths in the dialog's order (entries that are no local path are left out), the
// user's cancel, or the facility's failure text.
using FileDialogPicks =
    std::expected<std::variant<std::vector<std::filesystem::path>, FileDialogCancelled>, std::string>;

// The host's dialog facility. `show` and `pick` block their calling thread (a blocking task) until
// the user answers; the dialog is modal over the main window.
class FileDialogFacility {
public:
    virtual ~FileDialogFacility() = default;
    // The main window exists and has a native window.
    virtual bool main_window_available() const = 0;
    // A save dialog or an open dialog for one file.
    virtual FileDialogResult show(const FileDialogRequest& request) = 0;
    // An open dialog for several files or for one folder.
    virtual FileDialogPicks pick(const FileDialogRequest& request) {
        (void)request;
        return std::unexpected(std::string("Unsupported file operation"));
    }
};

}  // namespace corv
