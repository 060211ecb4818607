#include "host/close_handshake.hpp"

#include <gtk/gtk.h>

#include "host/desktop_host.hpp"

namespace corv {

namespace {

void on_window_destroyed(GtkWidget*, gpointer data) {
    static_cast<std::atomic<bool>*>(data)->store(false, std::memory_order_release);
}

}  // namespace

void DesktopWindowControl::attach(DesktopHost* host) {
    host_.store(host, std::memory_order_release);
    const bool open = host != nullptr && host->window() != nullptr;
    window_open_.store(open, std::memory_order_release);
    if (open) g_signal_connect(host->window(), "destroy", G_CALLBACK(on_window_destroyed), &window_open_);
}

std::expected<void, std::string> DesktopWindowControl::destroy_main_window() {
    DesktopHost* host = host_.load(std::memory_order_acquire);
    if (host == nullptr || !window_open_.load(std::memory_order_acquire)) {
        return std::unexpected(std::string(kOnlyMainWindowText));
    }
    // A second confirmation while the first is on its way changes nothing.
    if (closing_.exchange(true, std::memory_order_acq_rel)) return {};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            (void)static_cast<DesktopHost*>(data)->destroy_main_window();
            return G_SOURCE_REMOVE;
        },
        host, nullptr);
    return {};
}

std::string close_request_probe_script() {
    return "window.KVUnsavedWork ? (" + std::string(kCloseRequestScript) + ", true) : false";
}

void install_close_handshake(DesktopHost& host) {
    DesktopHost* h = &host;
    host.set_close_request_handler([h] {
        h->evaluate(close_request_probe_script(), [h](std::expected<std::string, std::string> result) {
            if (!result || *result != "true") (void)h->destroy_main_window();
        });
    });
}

}  // namespace corv
