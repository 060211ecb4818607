#pragma once
// The desktop side of the close handshake: every close request of the main window becomes the
// page's close script, and the page's confirmation destroys the window. When the page cannot
// answer, the host decides, and asks the user itself unless it knows that nothing is unsaved.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/close_question.hpp"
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

// How long a close request waits for the page to take it before the host asks by itself.
inline constexpr unsigned kPageTakesCloseMilliseconds = 5000;
// A page that takes the request later than this before the host's own limit leaves it alone: its
// answer could not reach the host in time, and the host will have asked by itself.
inline constexpr unsigned kCloseAnswerTravelMilliseconds = 500;

// The close script, wrapped so that its result says whether the page took the request: true when
// the page has the handshake's object. A promise is not a value the view can hand back, so the
// page's own answer is never waited for. A page that runs it after `deadline_ms` (the wall clock's
// milliseconds since 1970, as the page's Date.now reads them) does nothing and answers false: a
// page that was busy or stopped must not raise its own prompt after the host has asked, or after
// the user has already answered the host.
std::string close_request_probe_script(std::int64_t deadline_ms);

// What the host asks when the page cannot answer. `may_have_unsaved_work` must not wait for a
// command nor long for a disk (it runs on the window's thread) and says true whenever it cannot tell.
struct CloseFallback {
    std::function<bool()> may_have_unsaved_work;
    std::shared_ptr<CloseQuestion> question;
};

// Main thread. A close request asks the page. A page that cannot answer (no handshake object, a
// failed evaluation, a page process that ended and is being reloaded, no answer in time) never
// closes the window over unsaved work: with nothing unsaved the window closes at once, otherwise
// the host asks its own question and closes only on Close.
void install_close_handshake(DesktopHost& host, CloseFallback fallback);

}  // namespace corv
