#pragma once
// The desktop's file dialogs: GtkFileChooserNative (the desktop portal where one runs), modal over
// the main window. Command bodies call `show` from worker threads; the dialog itself lives on the
// GTK main thread and the caller waits for the user's answer.

#include <atomic>
#include <filesystem>
#include <vector>

#include "common/file_dialogs.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileChooser GtkFileChooser;
typedef struct _GtkNativeDialog GtkNativeDialog;

namespace corv {

class DesktopHost;

class GtkFileDialogFacility final : public FileDialogFacility {
public:
    // Main thread. The facility exists from start-up; the window joins when the setup step has
    // opened it, and leaves when it is destroyed.
    void attach(DesktopHost* host);

    bool main_window_available() const override;
    FileDialogResult show(const FileDialogRequest& request) override;
    FileDialogPicks pick(const FileDialogRequest& request) override;

private:
    std::atomic<DesktopHost*> host_{nullptr};
    std::atomic<bool> window_open_{false};
};

// The local paths of the chosen entries, in the chooser's order; others (a remote location offered
// by a portal) are left out.
std::vector<std::filesystem::path> chosen_local_paths(GtkFileChooser* chooser);

// Drops the last reference of an answered dialog once the click or key press that answered it has
// been handled: dropped in its response handler, the dialog would be destroyed under that event.
void release_answered_dialog(GtkNativeDialog* dialog);

// GTK patterns of the filter: "*.png" matched without regard to letter case.
std::string case_blind_pattern(std::string_view extension);

}  // namespace corv
