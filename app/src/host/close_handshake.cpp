/*
 * Turns a close request of the main window into a script run in the page, and lets the host decide
 * when that script does not report true in time. A timer and the script's result share one settled
 * flag per request; both run on the main loop, so a plain bool is enough and the first to arrive
 * silences the other. The actual destruction asked for through DesktopWindowControl is posted to
 * the main loop.
 */
#include "host/close_handshake.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "host/desktop_host.hpp"

namespace corv {

// The host is published before the open flag, and destroy_main_window needs both. The window's
// destroy signal keeps the address of window_open_, so this object must outlive the window.
void DesktopWindowControl::attach(DesktopHost* host) {
    host_.store(host, std::memory_order_release);
    DesktopHost::track_window_open(host, window_open_);
}

std::expected<void, std::string> DesktopWindowControl::destroy_main_window() {
    DesktopHost* host = host_.load(std::memory_order_acquire);
    if (host == nullptr || !window_open_.load(std::memory_order_acquire)) {
        return std::unexpected(std::string(kOnlyMainWindowText));
    }
    // A second confirmation while the first is on its way changes nothing.
    if (closing_.exchange(true, std::memory_order_acq_rel)) return {};
    // The queued call holds a bare pointer, so the host must live until the loop has run it.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            (void)static_cast<DesktopHost*>(data)->destroy_main_window();
            return G_SOURCE_REMOVE;
        },
        host, nullptr);
    return {};
}

// The comma expression gives true whatever the close script itself returns.
std::string close_request_probe_script(std::int64_t deadline_ms) {
    return "Date.now() <= " + std::to_string(deadline_ms) + " && window.KVUnsavedWork ? (" +
           std::string(kCloseRequestScript) + ", true) : false";
}

namespace {

struct Handshake {
    DesktopHost* host;
    CloseFallback fallback;

    // The page could not take the request.
    void decide() {
        // The window may have gone while the request was waiting for the page.
        if (!host->window_open()) return;
        // With no callback to ask, work counts as unsaved.
        const bool unsaved = !fallback.may_have_unsaved_work || fallback.may_have_unsaved_work();
        if (!unsaved) {
            (void)host->destroy_main_window();
            return;
        }
        // Without a way to ask, the window stays: closing could lose the work.
        if (!fallback.question) return;
        fallback.question->ask(host->window(), [h = host](bool close) {
            if (close) (void)h->destroy_main_window();
        });
    }
};

}  // namespace

void install_close_handshake(DesktopHost& host, CloseFallback fallback) {
    // Shared because the close handler, the timer and the script's callback each hold it and may
    // end in any order.
    auto handshake = std::make_shared<Handshake>(Handshake{&host, std::move(fallback)});
    host.set_close_request_handler([handshake] {
        DesktopHost* h = handshake->host;
        if (h->page_process_lost()) {
            handshake->decide();
            return;
        }
        // One request, settled once: by the page's result or by the time limit, whichever comes first.
        auto settled = std::make_shared<bool>(false);
        auto* timer_state = new std::pair<std::shared_ptr<Handshake>, std::shared_ptr<bool>>(handshake, settled);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kPageTakesCloseMilliseconds,
            [](gpointer data) -> gboolean {
                auto* state = static_cast<std::pair<std::shared_ptr<Handshake>, std::shared_ptr<bool>>*>(data);
                if (!*state->second) {
                    *state->second = true;
                    state->first->decide();
                }
                return G_SOURCE_REMOVE;
            },
            timer_state, [](gpointer data) { delete static_cast<std::pair<std::shared_ptr<Handshake>, std::shared_ptr<bool>>*>(data); });
        // g_get_real_time counts microseconds, hence the division. With limits of 5000 and 500 the
        // page has 4500 ms to begin.
        const std::int64_t deadline_ms =
            g_get_real_time() / 1000 + kPageTakesCloseMilliseconds - kCloseAnswerTravelMilliseconds;
        h->evaluate(close_request_probe_script(deadline_ms), [handshake, settled](std::expected<std::string, std::string> result) {
            if (*settled) return;
            *settled = true;
            // Results arrive as JSON text, so the boolean true reads "true".
            if (!result || *result != "true") handshake->decide();
        });
    });
}

}  // namespace corv
