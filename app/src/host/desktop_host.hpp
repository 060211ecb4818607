#pragma once
// The desktop host: one GTK window with one WebKit view showing the page from the embedded asset
// table through the app's own scheme, and the page's command channel on that scheme. Everything
// here runs on the GTK main thread unless a member says otherwise.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/window_fit.hpp"
#include "shell/app_context.hpp"
#include "shell/command_channel.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace corv {

struct DesktopHostConfig {
    const AssetTable* assets = nullptr;
    std::vector<std::string> policy;   // the configured directives
    CommandChannel* channel = nullptr;  // outlives the host
    WindowConfig window;                // already fitted
    // Where the view keeps its profile data between runs; empty: nothing is kept.
    std::filesystem::path web_data_folder;
    std::filesystem::path web_cache_folder;
    // The file in which the page's saved machines are shared with every other instance of the
    // program on the same data folder (see shared_page_storage.hpp); empty: the view's own local
    // storage keeps them, as it keeps everything else.
    std::filesystem::path shared_storage_file;
    // Hands an outside http or https address the user followed to the desktop; empty: the
    // desktop's default handler for the address.
    std::function<void(const std::string&)> open_externally;
    // Called when the main view starts loading a document (a reload included), before its page
    // exists: host state tied to the previous page can be let go.
    std::function<void()> load_started;
};

using EvaluateResultFn = std::function<void(std::expected<std::string, std::string>)>;

class DesktopHost {
public:
    // Requires an initialised GTK. Creates the window and its view, injects the bridge, the shared
    // saved-machine storage (with a `shared_storage_file`) and the five feature flags for every
    // main-frame document and the context-menu guard for the first one, and starts loading the page.
    static std::expected<std::unique_ptr<DesktopHost>, std::string> open(DesktopHostConfig config);
    ~DesktopHost();

    DesktopHost(const DesktopHost&) = delete;
    DesktopHost& operator=(const DesktopHost&) = delete;

    // Runs `script` in the page; `done` (optional) gets the result as JSON text ("null" for
    // undefined) or the failure text.
    void evaluate(const std::string& script, EvaluateResultFn done = {});

    // Delivers a host event to the page's listeners. Any thread.
    void emit(std::string event, std::string payload_json);

    // With a handler set, a close request of the window is prevented and the handler runs instead;
    // without one the window closes.
    void set_close_request_handler(std::function<void()> handler);

    // Destroys the window without a close request. Its end quits the GTK main loop.
    std::expected<void, std::string> destroy_main_window();

    // Called for every finished load of the main view, with its URI.
    void set_load_finished_handler(std::function<void(const std::string&)> handler);

    // True from an unexpected end of the page process until the page started again has loaded:
    // meanwhile nothing in the view can answer for the page.
    bool page_process_lost() const;

    bool window_open() const;
    const std::string& label() const;
    GtkWindow* window() const;
    WebKitWebView* view() const;

    // Sets `open` to whether `host` has a main window, and back to false when that window is
    // destroyed; `open` must outlive the window.
    static void track_window_open(DesktopHost* host, std::atomic<bool>& open);

    struct Impl;

private:
    explicit DesktopHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The work area the main window is fitted to (`monitor_to_fit`), in physical pixels, with its scale.
std::optional<MonitorWorkArea> primary_monitor_work_area();

}  // namespace corv
