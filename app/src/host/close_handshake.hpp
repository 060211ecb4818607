#pragma once
// The desktop side of the close handshake: every close request of the main window becomes the
// page's close script, and the page's confirmation destroys the window.

#include <atomic>
#include <expected>
#include <string>

#include "shell/main_window_close.hpp"

namespace corv {

class DesktopHost;

class DesktopWindowControl final : public MainWindowControl {
public:
    // Main thread, once the setup step has opened the window.
    void attach(DesktopHost* host);
    // Any thread. The window goes at the main loop's next turn, so the command that asked for it
    // is answered first and the view is never destroyed inside its own request handler.
    std::expected<void, std::string> destroy_main_window() override;

private:
    std::atomic<DesktopHost*> host_{nullptr};
    std::atomic<bool> window_open_{false};
    std::atomic<bool> closing_{false};
};

// The close script, wrapped so that its result says whether the page took the request: true when
// the page has the handshake's object. A promise is not a value the view can hand back, so the
// page's own answer is never waited for.
std::string close_request_probe_script();

// Main thread. A close request asks the page; a page without the handshake's object (a failed
// load, a page process that is gone) cannot answer, and the window then closes at once rather
// than staying unclosable.
void install_close_handshake(DesktopHost& host);

}  // namespace corv
