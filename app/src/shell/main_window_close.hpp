#pragma once
// The main window's close handshake, host side: a close request of the window never closes it
// directly but asks the page (`close_request_script`), the page confirms with
// `confirm_main_window_close_rr15`, and at the end of the event loop the exit handler stops the
// running portrait job. The window itself belongs to the desktop host, which registers a
// MainWindowControl as a managed state.

#include <expected>
#include <string>
#include <string_view>

#include "shell/command_table.hpp"
#include "common/state_registry.hpp"

namespace corv {

// Evaluated in the page for every close request of the main window.
inline constexpr std::string_view kCloseRequestScript = "window.KVUnsavedWork?.requestClose()";
inline constexpr std::string_view kOnlyMainWindowText = "Only the main Corvenstead window may close itself";

class MainWindowControl {
public:
    virtual ~MainWindowControl() = default;
    // Destroys the main window without raising another close request; the host's text when it
    // cannot. Called from the dispatcher's thread.
    virtual std::expected<void, std::string> destroy_main_window() = 0;
    // A stand-in window (the browser test host's) stays open after destroy_main_window, and the
    // process keeps running.
    virtual bool stays_open() const { return false; }
};

// The command's work: the failure text when no main window can close itself.
std::expected<void, std::string> confirm_main_window_close(MainWindowControl* window);


// The exit event: raises the running portrait job's cancel flag (without waiting for the job)
// and releases the portrait runtime, whatever happens.
void handle_exit_event(StateRegistry& states);

}  // namespace corv
