// Desktop smoke test: boots the real host (GTK window, WebKit view, app scheme, bridge, flags,
// context-menu guard) under a display and checks from inside the page what the host promises.
//
//   corv_host_smoke fixture   the fixture page with a test command channel; a close request at the
//                           end closes the window at once: that page has no close handshake and
//                           no document session is open
//   corv_host_smoke unsaved   the fixture page again, with an open and edited document session: a
//                           close request opens the host's own question; Cancel keeps the window,
//                           Close closes it
//   corv_host_smoke start     the embedded START.html with the program's own channel; a close request
//                           with unsaved work opens the page's prompt, and its "Discard changes"
//                           closes the window through the page's confirmation; before that, the
//                           page's pick_file and save_file go through the real file dialogs, and
//                           a layout SVG export of a project session lands where the real save
//                           dialog points, in point units; the update panel runs its start-up
//                           check against the real update commands and shows a progress event
//                           the host sends from a worker thread
//   corv_host_smoke repair    START.html with the program's own channel and an ordinary workspace's
//                           editor state: Smart Repair analyses, previews and applies a repair of
//                           a lattice with three holes in the real window
//   corv_host_smoke stage     START.html with the program's own channel: a project opened through the
//                           real Open dialog is edited on the stage with the view's own pointer and
//                           keys: clicks with Shift and Ctrl, a selection box, a drag that lands,
//                           one refused, one given up with Escape, a wheel notch
//   corv_host_smoke portrait  START.html with the program's own channel and a portrait package root
//                           of its own, empty at first: the download is offered with its size and
//                           put off, the package is installed from its file through the real file
//                           dialog, a photograph is chosen through it in the portrait dialog, people
//                           are refused (the package's face landmarker is a stand-in), another
//                           subject is previewed and the preview is applied
//   corv_host_smoke portrait-resources
//                           the same program: files that are no package or are damaged are refused
//                           with the package sentence, a model file removed after the installation
//                           refuses the next preview, Cancel while the page waits on a generation
//                           leaves the project as it was, the applied portrait is saved and
//                           opened again through the real dialogs with the settings it was made
//                           with, and the package is downloaded from a loopback server with its
//                           progress shown in the panel
//   corv_host_smoke exports   START.html with the program's own channel: a project opened through the
//                           real Open dialog has its stone list, image, tiled package, layout SVG
//                           and the cutting-machine dialog's package saved through the real save
//                           dialog, with names completed, refused, cancelled and replaced
//   corv_host_smoke shared-storage
//                           two instances (this program started again as a second process) on one
//                           data folder: each reads the saved-machine record the other wrote to
//                           its local storage
//   corv_host_smoke measure-host | measure-bare
//                           time from GTK start to the first finished load: the host with
//                           START.html, and the bound, a bare WebKit view with an empty page
//
// Exit status 0 when every check holds; the failed checks are printed.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/json.hpp"
#include "common/sha256.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "document/document_sessions.hpp"
#include "host/close_handshake.hpp"
#include "host/close_question.hpp"
#include "host/desktop_event_sink.hpp"
#include "host/desktop_host.hpp"
#include "host/file_dialog_facility.hpp"
#include "host/navigation_policy.hpp"
#include "host/page_file_chooser.hpp"
#include "unregistered_commands.hpp"
#include "../export/zip_members.hpp"
#include "host/window_fit.hpp"
#include "portrait/package_download.hpp"
#include "portrait/package_folder.hpp"
#include "portrait/package_pins.hpp"
#include "portrait/runtime_prerequisites.hpp"
#include "portrait/package_settings.hpp"
#include "portrait/portrait_jobs.hpp"
#include "portrait/runtime_pool.hpp"
#include "project/project_edit.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_table.hpp"
#include "host/setup_step.hpp"
#include "host/shared_page_storage.hpp"
#include "shell/command_dispatch.hpp"
#include "commands/command_registry.hpp"
#include "shell/main_window_close.hpp"
#include "shell/managed_states.hpp"
#include "support/loopback_https_server.hpp"
#include "updates/update_operations.hpp"

namespace corv {
const AssetTable& host_smoke_asset_table();
}

namespace {

using Clock = std::chrono::steady_clock;

// Test double: `echo` answers its arguments from another thread, `echo_raw` describes its raw body.
class EchoChannel final : public corv::CommandChannel {
public:
    void call(corv::CommandCall call, corv::CommandAnswerFn answer) override {
        if (call.name == "echo") {
            std::thread([body = call.body, answer = std::move(answer)] { answer({true, body}); }).detach();
        } else if (call.name == "echo_raw") {
            std::string header;
            for (const auto& [name, value] : call.headers) {
                if (name == "x-qms-test") header = value;
            }
            nlohmann::json reply = {{"raw", call.raw_body}, {"size", call.body.size()}, {"header", header}};
            answer({true, reply.dump()});
        } else {
            answer({false, "Command " + call.name + " not found"});
        }
    }
};

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
}

// Every critical or warning message of the toolkit during the run is a failure: each one names a
// misuse of a widget (an event for a dialog already gone, a call on a destroyed window).
int toolkit_complaints = 0;

void on_toolkit_message(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    ++toolkit_complaints;
    const char* kind = (level & G_LOG_LEVEL_CRITICAL) != 0 ? "CRITICAL" : "WARNING";
    std::fprintf(stderr, "%s-%s **: %s\n", domain != nullptr ? domain : "?", kind, message);
}

void watch_toolkit_messages() {
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);
    for (const char* domain : {"Gtk", "Gdk", "GLib-GObject", "GdkPixbuf"}) {
        g_log_set_handler(domain, levels, on_toolkit_message, nullptr);
    }
}

// The script the run waits on last, so that a run which times out says which step never came.
std::string waiting_on;

// Evaluates `script` every 100 ms until it yields something other than null, then calls `done`.
void poll(corv::DesktopHost& host, std::string script, std::function<void(const nlohmann::json&)> done) {
    waiting_on = script;
    auto shared = std::make_shared<std::function<void()>>();
    *shared = [&host, script, done, shared] {
        host.evaluate(script, [&host, done, shared](std::expected<std::string, std::string> result) {
            if (result && *result != "null") {
                done(nlohmann::json::parse(*result));
                return;
            }
            g_timeout_add(100, [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<std::function<void()>>*>(data)->get())();
                return G_SOURCE_REMOVE;
            }, new std::shared_ptr<std::function<void()>>(shared));
        });
    };
    (*shared)();
}

// The host's fallback over `sessions`, as the program installs it.
corv::CloseFallback sessions_fallback(std::shared_ptr<corv::DocumentSessionsState> sessions) {
    return {[sessions] { return corv::document_sessions_may_have_unsaved_work(*sessions); },
            std::make_shared<corv::GtkCloseQuestion>()};
}

corv::WindowConfig main_window_entry() {
    auto context = corv::build_app_context(corv::embedded_asset_table());
    corv::WindowConfig entry = context->windows.front();
    corv::fit_main_window(entry, corv::primary_monitor_work_area());
    return entry;
}

// The main window's host over `config` (its window the main window's), or null with the failure
// checked and the loop ended.
corv::DesktopHost* open_host(corv::DesktopHostConfig config) {
    config.window = main_window_entry();
    auto host = corv::DesktopHost::open(std::move(config));
    if (!host) {
        check(false, "open: " + host.error());
        gtk_main_quit();
        return nullptr;
    }
    return host->release();
}

// The host of the program's own pages and policy over `channel`.
corv::DesktopHost* open_program_host(corv::CommandChannel& channel, corv::DesktopHostConfig config = {}) {
    auto context = corv::build_app_context(corv::embedded_asset_table());
    config.assets = context->assets;
    config.policy = context->security_policy;
    config.channel = &channel;
    return open_host(std::move(config));
}

// The fixture page's host; `config` may bring folders of its own.
corv::DesktopHost* open_fixture_host(corv::DesktopHostConfig config = {}) {
    static EchoChannel channel;
    config.assets = &corv::host_smoke_asset_table();
    config.policy = corv::configured_security_policy();
    config.channel = &channel;
    return open_host(std::move(config));
}

void run_fixture() {
    corv::DesktopHost* h = open_fixture_host();
    if (h == nullptr) return;
    if (std::getenv("CORV_SMOKE_DEBUG")) {
        g_timeout_add(3000, [](gpointer data) -> gboolean {
            static_cast<corv::DesktopHost*>(data)->evaluate(
                std::getenv("CORV_SMOKE_DEBUG"),
                [](std::expected<std::string, std::string> r) { std::fprintf(stderr, "debug: %s\n", r ? r->c_str() : r.error().c_str()); });
            return G_SOURCE_CONTINUE;
        }, h);
    }
    poll(*h, "window.__checksDone ? {probe: window.__probe, checks: window.__checks} : null", [h](const nlohmann::json& r) {
        const auto& probe = r["probe"];
        const auto& c = r["checks"];
        std::fprintf(stderr, "fixture results: %s\n", r.dump().c_str());
        check(probe["flags"] == nlohmann::json::array({true, true, true, true, true}), "five flags before page scripts");
        check(probe["bridge"] == "object" && probe["invoke"] == "function", "bridge before page scripts");
        check(!c.contains("failure"), "checks ran through");
        check(c["eval"] == "EvalError", "eval refused");
        check(c["newFunction"] == "EvalError", "new Function refused");
        check(c["crossFetch"] == "refused", "fetch to another origin refused");
        check(c["echo"] == nlohmann::json({{"a", 1}, {"b", "x"}}), "invoke round trip");
        check(c["echoNoArgs"] == nlohmann::json::object(), "invoke without arguments sends {}");
        check(c["nope"] == "Command nope not found", "unknown command rejects with its sentence");
        check(c["raw"] == nlohmann::json({{"raw", true}, {"size", 3}, {"header", "7"}}), "raw body with x- header");
        check(c["bareStatus"] == 403, "call without the bridge token refused");
        check(c["worker"]["ran"] == true && c["worker"]["bridge"] == "undefined", "worker from assets runs");
        check(c["worker"]["ipc"] == 403, "worker cannot reach the command channel");
        check(c["menuOpens"] == nlohmann::json({{"plain", false}, {"field", true}, {"area", true}, {"inner", false}}),
              "context menu suppressed outside inputs only");
        check(c["storage"] == "kept", "local storage works");
        check(c["opened"] == "refused", "no new windows");
        check(c["frozen"] == true, "bridge object frozen");
        bool saw_connect = false;
        for (const auto& v : c["violations"]) saw_connect = saw_connect || v == "connect-src";
        check(saw_connect, "connect-src violation reported");

        h->emit("kv-smoke-event", "{\"n\":1}");
        poll(*h, "window.__checks.events.length ? window.__checks.events : null", [h](const nlohmann::json& events) {
            check(events == nlohmann::json::array({{{"n", 1}}}), "host event reaches listener");
            // Navigation away from the app origin is refused; the page stays.
            h->evaluate("location.href = 'https://example.com/'; 1", [h](auto) {
                g_timeout_add(500, [](gpointer data) -> gboolean {
                    auto* host = static_cast<corv::DesktopHost*>(data);
                    const char* uri = webkit_web_view_get_uri(host->view());
                    check(uri != nullptr && corv::is_app_origin_uri(uri), std::string("stays on the app origin: ") + (uri ? uri : "(none)"));
                    // No close handshake on this page: the close request must not leave the window
                    // unclosable. The loop ends only if the window goes.
                    corv::install_close_handshake(*host, sessions_fallback(std::make_shared<corv::DocumentSessionsState>()));
                    gtk_window_close(host->window());
                    return G_SOURCE_REMOVE;
                }, h);
            });
        });
    });
}

// The desktop's window control, counting the page's confirmations.
class CountingWindowControl final : public corv::MainWindowControl {
public:
    corv::DesktopWindowControl desktop;
    std::atomic<int> confirmations{0};
    std::expected<void, std::string> destroy_main_window() override {
        ++confirmations;
        return desktop.destroy_main_window();
    }
};

CountingWindowControl* start_control = nullptr;
bool start_prompt_seen = false;
std::shared_ptr<corv::StateRegistry> start_states;

// A close request with unsaved work: the prompt opens and the window stays; "Discard changes"
// confirms, the window goes and the loop ends.
void close_through_the_page(corv::DesktopHost* h, CountingWindowControl* control) {
    h->evaluate("window.markDirty(); true", [h, control](auto) {
        gtk_window_close(h->window());
        poll(*h,
             "(() => { const d = document.getElementById('kv-unsaved-work');"
             " return d && d.open ? {title: document.getElementById('kv-unsaved-title').textContent} : null; })()",
             [h, control](const nlohmann::json& prompt) {
                 start_prompt_seen = true;
                 check(prompt["title"] == "Close Corvenstead?", "close request asks the page: " + prompt.dump());
                 g_timeout_add(300, [](gpointer data) -> gboolean {
                     auto* host = static_cast<corv::DesktopHost*>(data);
                     check(host->window_open(), "window stays open while the page asks");
                     host->evaluate("document.getElementById('kv-unsaved-discard').click(); true");
                     return G_SOURCE_REMOVE;
                 }, h);
                 (void)control;
             });
    });
}

// The last visible top-level window that `matches`, or null.
GtkWidget* shown_window(bool (*matches)(GtkWindow*)) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && matches(window)) found = GTK_WIDGET(window);
    }
    g_list_free(windows);
    return found;
}

// Calls `then` with the window `find` answers, asking every 100 ms until it answers one.
void when_shown(GtkWidget* (*find)(), std::function<void(GtkWidget*)> then) {
    struct Pending {
        GtkWidget* (*find)();
        std::function<void(GtkWidget*)> then;
    };
    g_timeout_add(100, [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        GtkWidget* window = pending->find();
        if (window == nullptr) return G_SOURCE_CONTINUE;
        pending->then(window);
        delete pending;
        return G_SOURCE_REMOVE;
    }, new Pending{find, std::move(then)});
}

// The file dialog the facility has on screen (GTK's own chooser when no portal runs), or null.
GtkWidget* shown_file_dialog() {
    return shown_window([](GtkWindow* window) -> bool { return GTK_IS_FILE_CHOOSER_DIALOG(window); });
}

void when_dialog_shown(std::function<void(GtkWidget*)> then) { when_shown(shown_file_dialog, std::move(then)); }

// The chooser checks a typed or set name asynchronously (does it exist, is its folder there) and
// shows a busy cursor on its window until the check answers; a passed check then presses the
// dialog's own Save or Open button, which answers a quarter of a second later, when the button's
// pressed look ends. A press in either stretch answers at once and leaves the other one to run
// against the hidden chooser, where it finds the file the host has just written and asks to
// replace it under a dialog that is being released. A press before the folder has loaded is
// dropped without a check, so the button is pressed again, but only when the chooser is idle and
// `ready` says it shows what the test chose.
bool chooser_busy(GtkWidget* dialog) {
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (window != nullptr && gdk_window_get_cursor(window) != nullptr) return true;
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return accept != nullptr && (gtk_widget_get_state_flags(accept) & GTK_STATE_FLAG_ACTIVE) != 0;
}

void accept_when_idle(std::function<bool(GtkWidget*)> ready) {
    auto* pending = new std::function<bool(GtkWidget*)>(std::move(ready));
    g_timeout_add_full(G_PRIORITY_DEFAULT, 250, [](gpointer data) -> gboolean {
        auto* is_ready = static_cast<std::function<bool(GtkWidget*)>*>(data);
        GtkWidget* shown = shown_file_dialog();
        if (shown == nullptr) return G_SOURCE_REMOVE;
        if (!(*is_ready)(shown) || chooser_busy(shown)) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_CONTINUE;
    }, pending, [](gpointer data) { delete static_cast<std::function<bool(GtkWidget*)>*>(data); });
}

// The folder the start run's dialogs point at. It is removed only after the window has closed: a
// chooser that opens where an earlier one was, in a folder that is gone, falls back to the parent
// folder asynchronously and can end up saving there.
std::string dialog_folder;

// The chooser moves to a folder asynchronously: Save is pressed once it is there.
bool in_dialog_folder(GtkWidget* shown) {
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(shown));
    const bool there = current != nullptr && dialog_folder == current;
    g_free(current);
    return there;
}

std::string filter_name(GtkWidget* dialog) {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
    const char* name = filter ? gtk_file_filter_get_name(filter) : nullptr;
    return name ? name : "";
}

// The page picks a file in the artwork dialog and reads its bytes: a binary reply over the app's
// scheme.
void pick_and_read(corv::DesktopHost* h, const std::string& folder, std::function<void()> done) {
    static std::string art;
    art = folder + "/Art.png";
    const std::string bytes("\x89PNG\0\xFF", 6);
    g_file_set_contents(art.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    h->evaluate("window.__read = null; CorvensteadHost.invoke('pick_file', {kind: 'image'})"
                ".then(p => CorvensteadHost.invoke('read_selected', {grant: p.grant}).then(b => window.__read ="
                " {name: p.name, binary: b instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(b))}))"
                ".catch(f => window.__read = {failure: String(f)}); true");
    when_dialog_shown([](GtkWidget* dialog) {
        // The chooser selects the file once it has loaded the folder; until then an accept is ignored.
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), art.c_str());
        accept_when_idle([](GtkWidget* shown) {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(shown), art.c_str());
            return true;
        });
    });
    poll(*h, "window.__read", [done](const nlohmann::json& read) {
        check(read == nlohmann::json({{"name", "Art.png"}, {"binary", true}, {"bytes", {0x89, 'P', 'N', 'G', 0, 0xFF}}}),
              "picked file read as raw bytes: " + read.dump());
        g_unlink(art.c_str());
        done();
    });
}

// The page opens the artwork dialog (cancelled) and the save dialog (a file is written), each modal
// over the main window, with the titles, filters and preset name the commands ask for.
void dialogs_through_the_window(corv::DesktopHost* h, std::function<void()> done) {
    h->evaluate("window.__pick = null; CorvensteadHost.invoke('pick_file', {kind: 'image'})"
                ".then(v => window.__pick = {value: v}, f => window.__pick = {failure: f}); true");
    when_dialog_shown([h, done](GtkWidget* dialog) {
        check(gtk_window_get_title(GTK_WINDOW(dialog)) == std::string("Open artwork"), "artwork dialog title");
        check(filter_name(dialog) == "Artwork", "artwork dialog filter: " + filter_name(dialog));
        check(gtk_window_get_transient_for(GTK_WINDOW(dialog)) == h->window(), "dialog owned by the main window");
        check(gtk_window_get_modal(GTK_WINDOW(dialog)), "dialog modal");
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        poll(*h, "window.__pick", [h, done](const nlohmann::json& pick) {
            check(pick == nlohmann::json({{"value", nullptr}}), "cancelled pick answers null: " + pick.dump());
            h->evaluate("window.__save = null; CorvensteadHost.invoke('save_file', new TextEncoder().encode('<svg/>'),"
                        " {headers: {'x-corvenstead-name': 'Layout.SVG'}})"
                        ".then(v => window.__save = {value: v}, f => window.__save = {failure: f}); true");
            when_dialog_shown([h, done](GtkWidget* dialog) {
                auto* chooser = GTK_FILE_CHOOSER(dialog);
                check(gtk_window_get_title(GTK_WINDOW(dialog)) == std::string("Save Corvenstead file"), "save dialog title");
                check(filter_name(dialog) == "SVG cut file", "save dialog filter: " + filter_name(dialog));
                gchar* name = gtk_file_chooser_get_current_name(chooser);
                check(name != nullptr && std::string(name) == "Layout.SVG", "save dialog proposes the name");
                g_free(name);
                gtk_file_chooser_set_current_folder(chooser, dialog_folder.c_str());
                accept_when_idle(in_dialog_folder);
                poll(*h, "window.__save", [h, done](const nlohmann::json& save) {
                    const std::string path = dialog_folder + "/Layout.SVG";
                    check(save == nlohmann::json({{"value", path}}), "save answers the written path: " + save.dump());
                    gchar* bytes = nullptr;
                    gsize length = 0;
                    check(g_file_get_contents(path.c_str(), &bytes, &length, nullptr) &&
                              std::string(bytes, length) == "<svg/>",
                          "saved file holds the page's bytes");
                    g_free(bytes);
                    g_unlink(path.c_str());
                    pick_and_read(h, dialog_folder, done);
                });
            });
        });
    });
}

void page_file_input_without_a_click_of_its_own(corv::DesktopHost* h, std::function<void()> done);
void page_file_input_by_key_and_label(corv::DesktopHost* h, std::function<void()> done);
void press_key_in_view(corv::DesktopHost& host, guint keyval);
void in_a_moment(std::function<void()> run);

// Text Studio's "Open lettering" opens the program's own dialog over the window: titled, its one
// filter offering exactly the drafts' and the projects' extensions, and the chosen file reaches the
// page's input.
void page_file_input_through_the_window(corv::DesktopHost* h, std::function<void()> done) {
    static std::string draft;
    draft = dialog_folder + "/Lettering.kvtext";
    g_file_set_contents(draft.c_str(), "{}", 2, nullptr);
    h->evaluate("window.__input = null; QMSTextStudioEntry.open(); (() => {"
                " const hostOf = (node) => node.shadowRoot && node.shadowRoot.getElementById('ts-open-file') ? node :"
                " [...node.children].map(hostOf).find(Boolean);"
                " const root = hostOf(QMSTextStudioEntry.dialog()).shadowRoot;"
                " root.getElementById('ts-open-file').addEventListener('change', (e) => window.__input ="
                " {names: [...e.target.files].map(f => f.name)}, {once: true});"
                " root.getElementById('ts-open').click(); })(); true");
    when_dialog_shown([h, done](GtkWidget* dialog) {
        check(gtk_window_get_title(GTK_WINDOW(dialog)) == std::string(corv::kPageFileDialogTitle),
              std::string("Open lettering dialog title: ") + gtk_window_get_title(GTK_WINDOW(dialog)));
        check(filter_name(dialog) == ".json, .kvtext, .qmsproject, .qms65, .qms70, .qms70a, .qms70p, .qms70s",
              "Open lettering filter: " + filter_name(dialog));
        GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
        check(g_slist_length(filters) == 1, "Open lettering offers one filter");
        g_slist_free(filters);
        check(gtk_window_get_transient_for(GTK_WINDOW(dialog)) == h->window() && gtk_window_get_modal(GTK_WINDOW(dialog)),
              "Open lettering dialog modal over the main window");
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), draft.c_str());
        accept_when_idle([](GtkWidget* shown) {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(shown), draft.c_str());
            return true;
        });
        poll(*h, "window.__input", [h, done](const nlohmann::json& input) {
            check(input == nlohmann::json({{"names", {"Lettering.kvtext"}}}), "the chosen draft reaches the input: " + input.dump());
            g_unlink(draft.c_str());
            h->evaluate("QMSTextStudioEntry.close(); true");
            page_file_input_without_a_click_of_its_own(h, done);
        });
    });
}

// The view gives an input opened by a key or through its label the click that records its accept
// list, as it gives one to a pointer's click.
void page_file_input_by_key_and_label(corv::DesktopHost* h, std::function<void()> done) {
    h->evaluate("(() => { const label = document.createElement('label'); label.id = 'smoke-file-label'; label.textContent = 'Pick';"
                " const input = document.createElement('input'); input.type = 'file'; input.accept = '.abc'; label.append(input);"
                " document.body.prepend(label); input.focus(); })(); true");
    in_a_moment([h, done] {
        press_key_in_view(*h, GDK_KEY_space);
        when_dialog_shown([h, done](GtkWidget* keyed) {
            check(filter_name(keyed) == ".abc", "a chooser opened by Space on its input: " + filter_name(keyed));
            gtk_dialog_response(GTK_DIALOG(keyed), GTK_RESPONSE_CANCEL);
            h->evaluate("(() => { const label = document.getElementById('smoke-file-label');"
                        " label.querySelector('input').accept = '.def'; label.click(); })(); true");
            when_dialog_shown([h, done](GtkWidget* labelled) {
                check(filter_name(labelled) == ".def", "a chooser opened through its label: " + filter_name(labelled));
                gtk_dialog_response(GTK_DIALOG(labelled), GTK_RESPONSE_CANCEL);
                h->evaluate("document.getElementById('smoke-file-label').remove(); true");
                done();
            });
        });
    });
}

// A click on the studio's input that opens nothing (its default prevented) leaves no accept list
// for the next chooser, from an input outside the document that records none: that chooser is
// filtered by the input's own media type, asked at once, or by nothing, asked later, never by the
// lettering's extensions.
void page_file_input_without_a_click_of_its_own(corv::DesktopHost* h, std::function<void()> done) {
    static constexpr const char* kPreventedClick =
        "const root = [...document.querySelectorAll('.ts-host')].map((n) => n.shadowRoot)"
        ".find((r) => r && r.getElementById('ts-open-file'));"
        " const lettering = root.getElementById('ts-open-file');"
        " lettering.addEventListener('click', (e) => e.preventDefault(), {once: true}); lettering.click();";
    static constexpr const char* kDetachedClick =
        " const other = document.createElement('input'); other.type = 'file'; other.accept = ";
    h->evaluate(std::string("(() => { QMSTextStudioEntry.open(); ") + kPreventedClick + kDetachedClick +
                "'image/png'; other.click(); })(); true");
    when_dialog_shown([h, done](GtkWidget* dialog) {
        check(filter_name(dialog) == "image/png", "a detached input's chooser filter: " + filter_name(dialog));
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        h->evaluate(std::string("(() => { ") + kPreventedClick + " QMSTextStudioEntry.close(); })(); true");
        h->evaluate(std::string("(() => {") + kDetachedClick + "'.png'; other.click(); })(); true");
        when_dialog_shown([h, done](GtkWidget* later) {
            check(filter_name(later).empty(), "a detached input's chooser filter after a while: " + filter_name(later));
            gtk_dialog_response(GTK_DIALOG(later), GTK_RESPONSE_CANCEL);
            page_file_input_by_key_and_label(h, done);
        });
    });
}

// The page exports the layout SVG of an open project session: the real save dialog offers
// "Corvenstead-native.svg", and the file that lands in the chosen folder is in point units.
void export_through_the_window(corv::DesktopHost* h, std::function<void()> done) {
    auto sessions = start_states->get<corv::DocumentSessionsState>();
    const std::string text =
        R"({"appVersion":"1.0.17","format":"CorvensteadDivurarozoRurade","layers":[{"color":"#7655c5","hidden":false}],)"
        R"("name":"Smoke","options":{"bagPrice":8,"bagQty":1440,"density":100,"diameter":2.8,"gap":0.6,"height":254,)"
        R"("holeExtra":0.2,"mode":"fill","size":"SS10","spaceX":0,"spaceY":0,"width":254},"palette":[],"source":null,)"
        R"("stones":[{"x":10,"y":10,"color":0},{"x":20,"y":10,"color":0},{"x":30,"y":12.5,"color":0}],"version":1})";
    std::uint64_t session = 0;
    {
        auto guard = corv::lock_document_sessions(*sessions);
        auto opened = guard ? corv::open_document_session(sessions->data, corv::project_owner_text(), text)
                            : std::expected<nlohmann::json, std::string>(std::unexpected(guard.error()));
        check(opened.has_value(), "export session opened: " + (opened ? std::string() : opened.error()));
        if (opened) session = (*opened)["session"].get<std::uint64_t>();
    }
    h->evaluate("window.__export = null; CorvensteadHost.invoke('native_project_export_g150', {request: {session: " +
                std::to_string(session) +
                ", revision: 0, format: 'svg', mirror: false, jobId: 939000001}})"
                ".then(v => window.__export = {value: v}, f => window.__export = {failure: String(f)}); true");
    when_dialog_shown([h, done, sessions, session](GtkWidget* dialog) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        check(filter_name(dialog) == "SVG cut file", "export dialog filter: " + filter_name(dialog));
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        check(name != nullptr && std::string(name) == "Corvenstead-native.svg", "export dialog proposes the name");
        g_free(name);
        gtk_file_chooser_set_current_folder(chooser, dialog_folder.c_str());
        accept_when_idle(in_dialog_folder);
        poll(*h, "window.__export", [done, sessions, session](const nlohmann::json& reply) {
            const std::string path = dialog_folder + "/Corvenstead-native.svg";
            check(reply == nlohmann::json({{"value", path}}), "export answers the written path: " + reply.dump());
            gchar* bytes = nullptr;
            gsize length = 0;
            const bool read = g_file_get_contents(path.c_str(), &bytes, &length, nullptr);
            const std::string svg = read ? std::string(bytes, length) : std::string();
            g_free(bytes);
            check(svg.find("width=\"720pt\" height=\"720pt\" viewBox=\"0 0 720 720\"") != std::string::npos,
                  "exported SVG in point units: " + svg.substr(0, 200));
            check(svg.find("<desc>3 holes; 2.8 mm stone; 3.00 mm hole.") != std::string::npos,
                  "exported SVG describes the layout");
            g_unlink(path.c_str());
            if (auto guard = corv::lock_document_sessions(*sessions)) {
                (void)corv::close_document_session(sessions->data, corv::project_owner_text(), session, 0);
            }
            done();
        });
    });
}


// A page file handed to the host as a Blob (the cutting package goes so, not read into the page
// first) arrives whole through this engine's scheme handler: every byte of a Blob made of parts.
void blob_saved_through_the_window(corv::DesktopHost* h, std::function<void()> done) {
    h->evaluate("window.__blob = null; (() => { const bytes = new Uint8Array(300000);"
                " for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7 + 3) & 255;"
                " CorvensteadHost.invoke('save_file', new Blob([bytes.subarray(0, 100000), bytes.subarray(100000)]),"
                " {headers: {'x-corvenstead-name': 'Blob-check.zip'}})"
                ".then(v => window.__blob = {value: v}, f => window.__blob = {failure: String(f)}); })(); true");
    when_dialog_shown([h, done](GtkWidget* dialog) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), dialog_folder.c_str());
        accept_when_idle(in_dialog_folder);
        poll(*h, "window.__blob", [done](const nlohmann::json& reply) {
            const std::string path = dialog_folder + "/Blob-check.zip";
            check(reply == nlohmann::json({{"value", path}}), "a Blob saves to the chosen path: " + reply.dump());
            gchar* bytes = nullptr;
            gsize length = 0;
            const bool read = g_file_get_contents(path.c_str(), &bytes, &length, nullptr);
            bool same = read && length == 300000;
            for (gsize i = 0; same && i < length; ++i) {
                same = static_cast<unsigned char>(bytes[i]) == static_cast<unsigned char>((i * 7 + 3) & 255);
            }
            g_free(bytes);
            check(same, "the saved Blob holds every byte the page gave, in order (" + std::to_string(length) + " bytes)");
            g_unlink(path.c_str());
            done();
        });
    });
}

// A workspace without a native session saved into My Library through the real window: the page
// hands this bridge its document in the form the bridge can send (this engine cannot send a
// Blob-backed request body), and the library holds exactly the bytes of the page's JSON text,
// characters beyond ASCII included.
void library_saved_through_the_window(corv::DesktopHost* h, std::function<void()> done) {
    h->evaluate(
        "window.__librarySave = null; (() => {"
        " const stones = Array.from({length: 6000}, (_, i) => ({x: 5 + (i % 60) * 4, y: 5 + Math.floor(i / 60) * 4, color: 0}));"
        " const project = {format: 'Corvenstead70Development', version: 1, project: {name: 'Smoke Caf\\u00e9 \\u{1F48E}',"
        " options: {width: 250, height: 410, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, mode: 'fill'},"
        " layers: [{color: '#112233', hidden: false}], stones}};"
        " window.stones = stones; window.project70 = () => project;"
        " if (!KVDesignLibraryNative.openSaveDialog(true)) { window.__librarySave = {failure: 'the save dialog did not open'}; return; }"
        " document.getElementById('kv-lib-save-name').value = 'Smoke save';"
        " const dialog = document.getElementById('kv-lib-confirm-dialog');"
        " dialog.querySelector('button.kv-primary').click();"
        " const text = JSON.stringify(project);"
        " const ended = async () => {"
        "  if (dialog.open) {"
        "   const line = dialog.querySelector('.kv-lib-save-error');"
        "   if (line && line.dataset.tone === 'error') window.__librarySave = {failure: line.textContent};"
        "   else setTimeout(ended, 50);"
        "   return;"
        "  }"
        "  const saved = KVDesignLibraryNative.getActiveProject();"
        "  const listed = await CorvensteadHost.invoke('library_list_v1', {});"
        "  const item = saved ? listed.items.find((entry) => entry.id === saved.id) : null;"
        "  window.__librarySave = {text, sha256: item ? item.sha256 : null, name: item ? item.name : null};"
        " };"
        " setTimeout(ended, 50);"
        "})(); true");
    poll(*h, "window.__librarySave", [h, done](const nlohmann::json& reply) {
        check(!reply.contains("failure"), "the library save succeeds: " + reply.dump().substr(0, 240));
        const std::string text = reply.value("text", std::string());
        check(text.size() > 100000 && reply.value("sha256", std::string()) == corv::sha256_hex(text),
              "the library holds every byte of the page's document (" + std::to_string(text.size()) + " bytes)");
        check(reply.value("name", std::string()) == "Smoke save", "the entry takes the name given in the dialog");
        h->evaluate("delete window.stones; delete window.project70; true");
        done();
    });
}

// The update panel in the real view: its start-up check has gone to the program's own update
// commands and ended (the gate open, the dialog closed) with what the host answers, a failure
// arriving as the host's {code, message} object; then a progress event sent the way an update
// operation sends it, through the program's event sink from a worker thread, reaches the panel.
void update_panel_in_the_view(corv::DesktopHost* h, std::shared_ptr<corv::DesktopEventSink> events,
                              std::function<void()> next) {
    poll(*h,
         "(() => { const gate = window.QMSProfessionalHost41; const d = document.getElementById('kv-update-dialog');"
         " if (!gate || gate.startupPending || !d || d.open || d.dataset.status === 'checking') return null;"
         " const text = (id) => document.getElementById(id).textContent;"
         " const help = [...document.querySelectorAll('details.kv-menu')]"
         "   .find((menu) => menu.querySelector('summary').textContent.trim() === 'Help');"
         " return {bridge: typeof window.CorvensteadUpdaterNativeBridge, status: d.dataset.status,"
         " body: text('kv-update-state-body'), installed: text('kv-update-installed'), mode: text('kv-update-mode'),"
         " help: [...help.querySelectorAll('.kv-menu-items button')].map((entry) => entry.textContent)}; })()",
         [h, events, next](const nlohmann::json& panel) {
             std::fprintf(stderr, "update panel after start-up: %s\n", panel.dump().c_str());
             check(panel["bridge"] == "object" && panel["mode"] == "CORVENSTEAD SOFTWARE UPDATES",
                   "the update panel finds the updater bridge");
             check(panel["installed"] == std::string(corv::kVersionText), "the panel shows the host's installed version");
             check(panel["help"] == nlohmann::json::array({"Check for Updates…", "View Changelog…", "About Corvenstead Studio…"}),
                   "Help lists the update entries: " + panel["help"].dump());
             // The host's own answer to a check, for what the panel showed of it.
             poll(*h,
                  "window.__updateCheck || (CorvensteadHost.invoke('update_check41').then("
                  "v => window.__updateCheck = {value: v}, f => window.__updateCheck = {failure: f}), null)",
                  [h, events, next, panel](const nlohmann::json& reply) {
                      if (reply.contains("failure")) {
                          const nlohmann::json& failure = reply["failure"];
                          check(failure.is_object() && failure.contains("code") && failure["code"].is_string() &&
                                    failure.contains("message") && failure["message"].is_string(),
                                "an update failure reaches the page as {code, message}: " + failure.dump());
                          check(failure.is_object() && panel["body"] == failure.value("message", std::string()),
                                "the panel shows the host's failure message");
                      } else {
                          check(panel["status"] == "current" || panel["status"] == "available",
                                "the panel shows the host's check: " + reply.dump());
                      }
                      std::thread([events] {
                          events->emit(corv::kUpdateProgressEvent,
                                       corv::update_progress_json("signature-invalid", 0, std::nullopt,
                                                                  "Signature verification failed; installation blocked."));
                      }).join();
                      poll(*h,
                           "(() => { const d = document.getElementById('kv-update-dialog');"
                           " const i = document.getElementById('kv-update-indicator');"
                           " return d.dataset.status === 'signature-invalid' ? {body: document.getElementById("
                           "'kv-update-state-body').textContent, indicator: i.hidden ? null : i.textContent} : null; })()",
                           [next](const nlohmann::json& shown) {
                               check(shown == nlohmann::json({{"body", "Signature verification failed; installation blocked."},
                                                              {"indicator", "⚠ Update blocked"}}),
                                     "a host progress event reaches the update panel: " + shown.dump());
                               next();
                           });
                  });
         });
}

// A lettering font loads from the asset scheme in the real view and draws; the log says whether this
// view's canvas spaces letters itself or the page does.
void lettering_font_in_the_view(corv::DesktopHost* h, std::function<void()> next) {
    poll(*h,
         "window.__lettering || (document.fonts.load(type65FontCSS({font: 'lora', size: 20}), 'A').then(faces => {"
         " const c = document.createElement('canvas').getContext('2d'); c.font = type65FontCSS({font: 'lora', size: 20});"
         " window.__lettering = {faces: faces.length, width: c.measureText('A').width,"
         " canvasSpacing: QMSLetteringRender.lettersSpacedByCanvas()}; },"
         " f => window.__lettering = {failure: String(f)}), null)",
         [next](const nlohmann::json& r) {
             check(r.value("faces", 0) == 1 && r.value("width", 0.0) > 0, "a lettering font loads and draws: " + r.dump());
             std::fprintf(stderr, "lettering: letter spacing is applied by %s\n",
                          r.value("canvasSpacing", false) ? "the canvas (letterSpacing supported)"
                                                          : "the page, character by character (no letterSpacing)");
             next();
         });
}

// Text Studio opens in its modal dialog with the focus in the studio's words box and the dialog
// shown from its top. The studio lives in a shadow root, which this engine's modal focusing does
// not enter: left to it, the focus lands on the closing button at the dialog's end, the dialog
// scrolls down to it and the words box is out of sight.
void text_studio_focus_in_the_view(corv::DesktopHost* h, std::function<void()> next) {
    poll(*h,
         "window.__studio || (() => { QMSTextStudioEntry.open(); const d = QMSTextStudioEntry.dialog();"
         " const a = document.activeElement; const inner = a && a.shadowRoot ? a.shadowRoot.activeElement : null;"
         " window.__studio = {open: d.open, focused: inner ? inner.id : (a ? a.id || a.tagName : ''),"
         " top: d.scrollTop}; QMSTextStudioEntry.close(); return null; })()",
         [next](const nlohmann::json& r) {
             check(r.value("open", false) && r.value("focused", "") == "ts-words" && r.value("top", -1) == 0,
                   "Text Studio opens with its words box focused, from the dialog's top: " + r.dump());
             next();
         });
}

// A press and release of `keyval` as the desktop delivers it to `window`'s widget, which has the focus.
void press_keyval(GdkWindow* window, guint keyval) {
    GdkDisplay* display = gdk_window_get_display(window);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

// A press and release of `keyval` as the desktop delivers it to the view, which has the focus.
void press_key_in_view(corv::DesktopHost& host, guint keyval) {
    gtk_widget_grab_focus(GTK_WIDGET(host.view()));
    press_keyval(gtk_widget_get_window(GTK_WIDGET(host.window())), keyval);
}

// Runs `run` once the page has had time to act on what came before.
void in_a_moment(std::function<void()> run) {
    g_timeout_add(700, [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> step(static_cast<std::function<void()>*>(data));
        (*step)();
        return G_SOURCE_REMOVE;
    }, new std::function<void()>(std::move(run)));
}

// Runs `then` with what `script` answers once the page has had time to act on what came before.
void after_a_moment(corv::DesktopHost* h, const std::string& script, std::function<void(const nlohmann::json&)> then) {
    in_a_moment([h, script, then = std::move(then)] { poll(*h, script, then); });
}

// The Design Library opens with the focus in its search box, and Escape there behaves as in any
// other field of a modal dialog: with words in the box it clears them and the library stays; in
// the empty box it closes the library. This engine's search box takes every Escape for itself,
// even with nothing to clear, so the dialog never hears it unless the page passes it on.
void library_escape_in_the_view(corv::DesktopHost* h, std::function<void()> next) {
    const std::string state =
        "(() => { const d = document.getElementById('kv-lib-dialog'); const s = d && d.querySelector('.kv-lib-search');"
        " return {open: !!(d && d.open), search: s ? s.value : null,"
        " focused: document.activeElement === s}; })()";
    poll(*h,
         "(() => { const d = document.getElementById('kv-lib-dialog'); const s = d && d.querySelector('.kv-lib-search');"
         " if (!(d && d.open) && !window.__libraryAsked) { const open = document.getElementById('kv-lib-menu-open');"
         "   if (open) { window.__libraryAsked = true; open.click(); } return null; }"
         " if (!d.open || document.activeElement !== s) return null;"
         " s.value = 'star'; s.dispatchEvent(new Event('input', {bubbles: true})); return true; })()",
         [h, state, next](const nlohmann::json&) {
             press_key_in_view(*h, GDK_KEY_Escape);
             after_a_moment(h, state, [h, state, next](const nlohmann::json& cleared) {
                 check(cleared == nlohmann::json({{"open", true}, {"search", ""}, {"focused", true}}),
                       "Escape in the library's search box clears its words and the library stays: " + cleared.dump());
                 press_key_in_view(*h, GDK_KEY_Escape);
                 after_a_moment(h, state, [next](const nlohmann::json& closed) {
                     check(closed.value("open", true) == false,
                           "Escape in the library's empty search box closes the library: " + closed.dump());
                     next();
                 });
             });
         });
}

void run_start() {
    // The program's own states and dispatcher, as the desktop program wires them.
    auto states = std::make_shared<corv::StateRegistry>();
    corv::register_startup_states(*states);
    static CountingWindowControl control;
    start_control = &control;
    start_states = states;
    states->add<corv::MainWindowControl>(std::shared_ptr<corv::MainWindowControl>(&control, [](corv::MainWindowControl*) {}));
    static auto events = std::make_shared<corv::DesktopEventSink>();
    states->add<corv::HostEventSink>(events);
    gchar* made = g_dir_make_tmp("corv-smoke-dialogs-XXXXXX", nullptr);
    dialog_folder = made != nullptr ? made : "";
    g_free(made);
    check(!dialog_folder.empty(), "a folder for the dialogs");
    static auto dialogs = std::make_shared<corv::GtkFileDialogFacility>();
    states->add<corv::FileDialogFacility>(dialogs);
    static corv::CommandDispatcher channel(corv::build_command_table().value(), states);
    if (auto setup = corv::run_setup_before_window(*states); !setup) {
        check(false, "setup: " + setup.error());
    } else {
        struct stat root {};
        check(::stat(setup->library_root.c_str(), &root) == 0 && (root.st_mode & 07777) == 0700,
              "the library folder is private to its user");
    }
    corv::DesktopHost* h = open_program_host(channel);
    if (h == nullptr) return;
    const std::string title = gtk_window_get_title(h->window());
    check(title == corv::kProductName, "window titled with the product name");
    GList* icons = gtk_window_get_icon_list(h->window());
    check(g_list_length(icons) == 6, "the window carries the program's icon in six sizes");
    g_list_free(icons);
    poll(*h,
         "(() => { const s = document.getElementById('kv-start-status');"
         " const b = document.getElementById('kv-start-new');"
         " return s && b && window.KVEditorGuide ? {status: s.hidden ? '' : s.textContent, ready: !b.disabled,"
         " title: document.title, w: window.innerWidth, h: window.innerHeight} : null; })()",
         [h](const nlohmann::json& r) {
             std::fprintf(stderr, "start results: %s\n", r.dump().c_str());
             check(r["status"] == "" && r["ready"] == true, "start screen offers its first steps without a warning");
             check(r["title"] == corv::kProductName, "page title");
             gint width = 0, height = 0;
             gtk_window_get_size(h->window(), &width, &height);
             const corv::WindowConfig entry = main_window_entry();
             check(width == static_cast<gint>(entry.width) && height == static_cast<gint>(entry.height),
                   "window at the fitted size " + std::to_string(width) + "x" + std::to_string(height));
             poll(*h,
                  "window.__cancel || (CorvensteadHost.invoke('native_filled_cancel', {jobId: 5}).then("
                  "v => window.__cancel = {value: v}, f => window.__cancel = {failure: f}), null)",
                  [h](const nlohmann::json& reply) {
                      check(reply == nlohmann::json({{"value", false}}), "registered command round-trips: " + reply.dump());
                      lettering_font_in_the_view(h, [h] { text_studio_focus_in_the_view(h, [h] { library_escape_in_the_view(h, [h] {
                          control.desktop.attach(h);
                          dialogs->attach(h);
                          events->attach(h);
                          corv::install_close_handshake(*h, sessions_fallback(start_states->get<corv::DocumentSessionsState>()));
                          update_panel_in_the_view(h, events, [h] {
                              dialogs_through_the_window(h, [h] {
                                  page_file_input_through_the_window(h, [h] { export_through_the_window(h, [h] {
                                      blob_saved_through_the_window(h, [h] {
                                          library_saved_through_the_window(h, [h] { close_through_the_page(h, &control); });
                                      });
                                  }); });
                              });
                          });
                      }); }); });
                  });
         });
}

// The host's question on screen, or null.
GtkWidget* shown_close_question() {
    return shown_window([](GtkWindow* window) -> bool {
        const char* title = gtk_window_get_title(window);
        return GTK_IS_MESSAGE_DIALOG(window) && title != nullptr && title == std::string(corv::kCloseQuestionTitle);
    });
}

void when_question_shown(std::function<void(GtkWidget*)> then) { when_shown(shown_close_question, std::move(then)); }

std::string button_label(GtkWidget* dialog, gint response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    const char* label = button != nullptr && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return label ? label : "";
}

bool unsaved_closed = false;
int unsaved_answers = 0;  // questions answered by this test

// The page cannot answer and a session holds an edit: the host asks; Cancel keeps the window, the
// second request's Close ends it.
void run_unsaved() {
    corv::DesktopHost* h = open_fixture_host();
    if (h == nullptr) return;
    static auto sessions = std::make_shared<corv::DocumentSessionsState>();
    const std::string text =
        R"({"format":"Corvenstead70Development","version":1,"project":{"name":"Smoke","options":{"width":100,)"
        R"("height":80,"diameter":2.8,"holeExtra":0.2,"gap":0.6,"density":100},"layers":[{"color":"#112233"}],)"
        R"("stones":[{"x":5,"y":5,"color":0}]}})";
    auto opened = corv::open_document_session(sessions->data, "smoke", text);
    check(opened.has_value(), "session opens: " + (opened ? std::string() : opened.error()));
    check(!corv::document_sessions_may_have_unsaved_work(*sessions), "a session just opened holds nothing unsaved");
    static corv::FilledJobs jobs;
    auto edited = corv::run_project_edit(jobs, *sessions, {"smoke", 1, 0, 1, corv::edit::Rename{"Edited"}});
    check(edited.has_value(), "session edits: " + (edited ? std::string() : edited.error()));
    check(corv::document_sessions_may_have_unsaved_work(*sessions), "the edit is unsaved");

    g_signal_connect(h->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { unsaved_closed = true; }), nullptr);
    poll(*h, "document.readyState === 'complete' && window.__checksDone ? true : null", [h](const nlohmann::json&) {
        corv::install_close_handshake(*h, sessions_fallback(sessions));
        gtk_window_close(h->window());
        when_question_shown([h](GtkWidget* dialog) {
            check(h->window_open(), "the window stays while the host asks");
            check(gtk_window_get_transient_for(GTK_WINDOW(dialog)) == h->window(), "question owned by the main window");
            check(gtk_window_get_modal(GTK_WINDOW(dialog)), "question modal");
            gchar* headline = nullptr;
            gchar* text = nullptr;
            g_object_get(dialog, "text", &headline, "secondary-text", &text, nullptr);
            check(headline != nullptr && headline == std::string(corv::kCloseQuestionTitle),
                  std::string("question headline: ") + (headline ? headline : ""));
            check(text != nullptr && text == std::string(corv::kCloseQuestionText), std::string("question text: ") + (text ? text : ""));
            g_free(headline);
            g_free(text);
            check(button_label(dialog, GTK_RESPONSE_CANCEL) == "_Cancel", "Cancel button: " + button_label(dialog, GTK_RESPONSE_CANCEL));
            check(button_label(dialog, GTK_RESPONSE_ACCEPT) == "_Close", "Close button: " + button_label(dialog, GTK_RESPONSE_ACCEPT));
            GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            check(cancel != nullptr && gtk_widget_has_default(cancel), "Cancel is the default");
            check(cancel != nullptr && gtk_window_get_focus(GTK_WINDOW(dialog)) == cancel, "Cancel has the focus");
            // A second request while asking brings the same question forward, not another one.
            gtk_window_close(h->window());
            g_timeout_add(300, [](gpointer data) -> gboolean {
                auto* host = static_cast<corv::DesktopHost*>(data);
                GList* windows = gtk_window_list_toplevels();
                int questions = 0;
                for (GList* item = windows; item != nullptr; item = item->next) {
                    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) ++questions;
                }
                g_list_free(windows);
                check(questions == 1, "one question at a time: " + std::to_string(questions));
                GtkWidget* shown = shown_close_question();
                if (shown == nullptr) return G_SOURCE_REMOVE;
                ++unsaved_answers;
                gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL)));
                g_timeout_add(500, [](gpointer data) -> gboolean {
                    auto* host = static_cast<corv::DesktopHost*>(data);
                    check(host->window_open(), "Cancel keeps the window");
                    check(shown_close_question() == nullptr, "Cancel ends the question");
                    gtk_window_close(host->window());
                    when_question_shown([host](GtkWidget* again) {
                        check(host->window_open(), "asked again on the next request");
                        ++unsaved_answers;
                        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(again), GTK_RESPONSE_ACCEPT)));
                    });
                    return G_SOURCE_REMOVE;
                }, host);
                return G_SOURCE_REMOVE;
            }, h);
        });
    });
}

Clock::time_point measure_start;

void report(const char* what) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - measure_start).count();
    std::printf("%s: %.1f ms from GTK start to the first load-finished\n", what, ms);
}

void on_bare_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    report("bare WebKitGTK window, empty page");
    gtk_widget_destroy(GTK_WIDGET(window));
    gtk_main_quit();
}

// The bound: a bare WebKit view loading an empty page.
void run_measure_bare() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 1000);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_load), window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><title></title>", nullptr);
    gtk_widget_show_all(window);
}

void run_measure_host() {
    static corv::UnregisteredCommandChannel channel;
    corv::DesktopHost* h = open_program_host(channel);
    if (h == nullptr) return;
    h->set_load_finished_handler([h](const std::string&) {
        report("host window, START.html");
        h->destroy_main_window();
    });
}

// ---- Outside links on START.html ------------------------------------------------------------------

std::vector<std::string> launched;  // the addresses handed to the desktop

// A pointer event at (x, y) of the view, as the desktop delivers it: a motion (with the buttons and
// modifiers held in `state`), a press or release of `button`, or a wheel notch up.
void pointer_in_view(corv::DesktopHost& host, GdkEventType type, double x, double y, guint state, guint button = 1) {
    GtkWidget* widget = GTK_WIDGET(host.view());
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    GdkEvent* event = gdk_event_new(type);
    // Motion, wheel and button events keep these fields in members of their own under one name.
    const auto place = [&](auto& fields) {
        fields.window = GDK_WINDOW(g_object_ref(window));
        fields.send_event = TRUE;
        fields.time = GDK_CURRENT_TIME;
        fields.x = x;
        fields.y = y;
        fields.state = state;
    };
    if (type == GDK_MOTION_NOTIFY) {
        place(event->motion);
    } else if (type == GDK_SCROLL) {
        place(event->scroll);
        event->scroll.direction = GDK_SCROLL_UP;
    } else {
        place(event->button);
        event->button.button = button;
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// A real click of the pointer's first button at (x, y) of the view, as the desktop delivers it.
void click_view_at(corv::DesktopHost& host, double x, double y) {
    pointer_in_view(host, GDK_MOTION_NOTIFY, x, y, 0);
    pointer_in_view(host, GDK_BUTTON_PRESS, x, y, 0);
    pointer_in_view(host, GDK_BUTTON_RELEASE, x, y, GDK_BUTTON1_MASK);
}

int toplevel_count() {
    GList* windows = gtk_window_list_toplevels();
    int count = 0;
    for (GList* item = windows; item != nullptr; item = item->next) count += gtk_widget_get_visible(GTK_WIDGET(item->data)) ? 1 : 0;
    g_list_free(windows);
    return count;
}

// Clicks the cutting-machine dialog's link after `prepare` (a script) has set it up; `then` runs
// once the page has had time to act on the click.
void click_link(corv::DesktopHost* h, const std::string& prepare, std::function<void()> then) {
    poll(*h,
         "(() => { " + prepare + " const r = document.getElementById('cutterSpecLink').getBoundingClientRect();"
         " return r.width > 0 ? {x: r.left + r.width / 2, y: r.top + r.height / 2} : null; })()",
         [h, then = std::move(then)](const nlohmann::json& at) {
             const double zoom = webkit_web_view_get_zoom_level(h->view());
             click_view_at(*h, at["x"].get<double>() * zoom, at["y"].get<double>() * zoom);
             in_a_moment(then);
         });
}

// Runs `then` once `ready` holds, checking every 100 ms for up to `tries` checks: on a busy machine
// the page's handling of a click can take far longer than any fixed pause.
void when_ready(std::function<bool()> ready, std::function<void()> then, int tries = 300) {
    struct Wait {
        std::function<bool()> ready;
        std::function<void()> then;
        int tries;
    };
    auto* wait = new Wait{std::move(ready), std::move(then), tries};
    g_timeout_add(100, [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        if (!w->ready() && --w->tries > 0) return G_SOURCE_CONTINUE;
        w->then();
        delete w;
        return G_SOURCE_REMOVE;
    }, wait);
}

void run_links() {
    auto states = std::make_shared<corv::StateRegistry>();
    corv::register_startup_states(*states);
    static corv::CommandDispatcher channel(corv::build_command_table().value(), states);
    corv::DesktopHostConfig config;
    config.open_externally = [](const std::string& uri) { launched.push_back(uri); };
    corv::DesktopHost* h = open_program_host(channel, std::move(config));
    if (h == nullptr) return;
    const std::string choose =
        "if (!document.getElementById('kv-cutter').open) { window.QMSCutterCT01.open();"
        " const preset = document.getElementById('cutterPreset'); preset.value = 'brother-sdx900-12';"
        " preset.dispatchEvent(new Event('change')); }";
    poll(*h, "window.QMSCutterCT01 && window.QMSCutterPresetsCT01 ? window.QMSCutterPresetsCT01[2].source : null",
         [h, choose](const nlohmann::json& source) {
             click_link(h, choose, [h, source] { when_ready([] { return !launched.empty(); }, [h, source] {
                 const char* uri = webkit_web_view_get_uri(h->view());
                 check(uri != nullptr && std::string(uri) == corv::app_page_uri("START.html"),
                       std::string("the page stays at START.html: ") + (uri ? uri : "(none)"));
                 check(launched == std::vector<std::string>{source.get<std::string>()},
                       "the maker's address went to the desktop once: " + nlohmann::json(launched).dump());
                 check(toplevel_count() == 1, "no second window");
                 const std::string unsafe =
                     "const link = document.getElementById('cutterSpecLink');"
                     " if (!link.dataset.unsafe) { link.dataset.unsafe = '1'; link.href = 'file:///etc/passwd'; }";
                 click_link(h, unsafe, [h] {
                     const std::string script =
                         "const link = document.getElementById('cutterSpecLink');"
                         " if (link.dataset.unsafe === '1') { link.dataset.unsafe = '2'; link.href = 'javascript:void(0)'; }";
                     click_link(h, script, [h] {
                         check(launched.size() == 1, "file: and javascript: addresses launch nothing: " + nlohmann::json(launched).dump());
                         const char* now = webkit_web_view_get_uri(h->view());
                         check(now != nullptr && std::string(now) == corv::app_page_uri("START.html"), "still at START.html");
                         check(toplevel_count() == 1, "still one window");
                         gtk_main_quit();
                     });
                 });
             }); });
         });
}

// ---- Smart Repair on START.html ----------------------------------------------------------------

// An ordinary workspace's editor state on the page: a 24 x 24 lattice at a 4 mm pitch, 4 mm in from
// the edges of a 104 mm design, with the stones at (34, 34), (54, 54) and (74, 74) left out; an undo
// history with checkpoint and undo, a canvas of its own over the stage, and a filled square as the
// processed and original previews of the source.
constexpr const char* kRepairEditor = R"JS((() => {
  const side = 104;
  const copy = (value) => JSON.parse(JSON.stringify(value));
  const stones = [];
  for (let row = 0; row < 24; row++) {
    for (let column = 0; column < 24; column++) {
      const x = 6 + 4 * column;
      const y = 6 + 4 * row;
      if ((x === 34 && y === 34) || (x === 54 && y === 54) || (x === 74 && y === 74)) continue;
      stones.push({ x, y, color: 0 });
    }
  }
  window.stones = stones;
  window.options = { width: side, height: side, mode: 'fill', diameter: 2.8, holeExtra: 0.2, gap: 0.9, density: 100 };
  window.layers = [{ color: '#c2185b' }];
  window.selected = new Set();
  window.undoStack = [];
  window.redoStack = [];
  window.revision = 1;
  window.sourceSelectionSequence = 1;
  window.checkpoint = () => {
    window.undoStack.push({ stones: copy(window.stones) });
    window.redoStack = [];
  };
  window.undo = () => {
    const step = window.undoStack.pop();
    if (!step) return;
    window.redoStack.push({ stones: copy(window.stones) });
    window.stones.splice(0, window.stones.length, ...step.stones);
    window.update();
  };
  window.update = () => window.draw();
  window.snapshot = () => copy({ stones: window.stones, options: window.options, layers: window.layers });
  const canvas = document.createElement('canvas');
  canvas.style.cssText = 'position:absolute;inset:0;width:100%;height:100%';
  document.getElementById('kv-stage').append(canvas);
  window.canvas = canvas;
  window.tool = 'select';
  window.fit = () => {
    const box = canvas.getBoundingClientRect();
    window.zoom = Math.max(0.1, Math.min((box.width - 40) / side, (box.height - 40) / side));
    window.panX = (box.width - side * window.zoom) / 2;
    window.panY = (box.height - side * window.zoom) / 2;
  };
  window.draw = () => {
    const box = canvas.getBoundingClientRect();
    canvas.width = Math.max(1, Math.round(box.width));
    canvas.height = Math.max(1, Math.round(box.height));
    if (!Number.isFinite(window.zoom)) window.fit();
    const context = canvas.getContext('2d');
    context.setTransform(window.zoom, 0, 0, window.zoom, window.panX, window.panY);
    context.fillStyle = window.layers[0].color;
    for (const stone of window.stones) {
      context.beginPath();
      context.arc(stone.x, stone.y, 1.5, 0, 2 * Math.PI);
      context.fill();
    }
  };
  const square = () => {
    const preview = document.createElement('canvas');
    preview.width = side;
    preview.height = side;
    const context = preview.getContext('2d');
    context.fillStyle = '#c2185b';
    context.fillRect(0, 0, side, side);
    return preview;
  };
  window.source = { name: 'square', colorSettings: null };
  window.processedPreview = square();
  window.originalPreview = square();
  window.previewKey = 'square-1';
  window.draw();
  return true;
})())JS";

// The open panel's message once it starts with `prefix`, with the editor's stone and history counts.
std::string repair_message_once(const std::string& prefix) {
    return "(() => { const m = document.getElementById('repairMessage');"
           " return m && !document.getElementById('repairPanel').hidden && m.textContent.startsWith(" + nlohmann::json(prefix).dump() + ")"
           " ? {message: m.textContent, stones: window.stones.length, history: window.undoStack.length,"
           " apply: !document.getElementById('applyRepair').disabled} : null; })()";
}

// A real click on the button `id` once it is shown, then `then` with the panel's message once it
// starts with `prefix`.
void click_for_message(corv::DesktopHost* h, const std::string& id, const std::string& prefix,
                       std::function<void(const nlohmann::json&)> then) {
    poll(*h,
         "(() => { const b = document.getElementById(" + nlohmann::json(id).dump() + ");"
         " if (!b || b.disabled) return null; const r = b.getBoundingClientRect();"
         " return r.width > 0 ? {x: r.left + r.width / 2, y: r.top + r.height / 2} : null; })()",
         [h, prefix, then = std::move(then)](const nlohmann::json& at) {
             const double zoom = webkit_web_view_get_zoom_level(h->view());
             click_view_at(*h, at["x"].get<double>() * zoom, at["y"].get<double>() * zoom);
             poll(*h, repair_message_once(prefix), then);
         });
}

// The repaired design analysed again under the raw policy: a new session, its artwork sent as raw
// bodies with their headers over the app scheme.
void analyse_raw(corv::DesktopHost* h) {
    const std::string choose =
        "(() => { const s = window.QMSNativeRepairPolicy70Z.set('native-raw'); return s.policy + ' ' + s.raw; })()";
    h->evaluate(choose, [h](std::expected<std::string, std::string> set) {
        check(set && *set == "\"native-raw true\"", "the raw policy is chosen: " + (set ? *set : set.error()));
        click_for_message(h, "analyzeRepair", "Analyzed", [h](const nlohmann::json& analysed) {
            check(analysed["message"] ==
                      "Analyzed 576 stones. 0 physical conflicts; 0 boundary problems. Preview to evaluate improvements.",
                  "analysis over raw bodies: " + analysed.dump());
            h->evaluate("typeof new Uint8Array(0).toBase64 === 'function'", [](std::expected<std::string, std::string> own) {
                std::fprintf(stderr, "repair: base64 pieces encoded by %s\n",
                             own && *own == "true" ? "the byte array's own encoder" : "btoa over 8,192-byte slices");
                gtk_main_quit();
            });
        });
    });
}

// Analyse, preview and apply a repair of the lattice in the real window: the bridge runs the host
// session over the app scheme (begin, the artwork's base64 pieces, prepare, run) and the applied
// proposal fills the three holes as one undoable step.
void run_repair() {
    auto states = std::make_shared<corv::StateRegistry>();
    corv::register_startup_states(*states);
    static corv::CommandDispatcher channel(corv::build_command_table().value(), states);
    corv::DesktopHost* h = open_program_host(channel);
    if (h == nullptr) return;
    const std::string ready =
        "(() => { const gate = window.QMSProfessionalHost41; const dialog = document.getElementById('kv-update-dialog');"
        " return window.QMSNativeSmartRepair70Z && window.QMSNativeSmartRepairCodec70Z && document.getElementById('smartRepair')"
        " && gate && !gate.startupPending && !(dialog && dialog.open) ? true : null; })()";
    poll(*h, ready, [h](const nlohmann::json&) {
        h->evaluate(kRepairEditor, [h](std::expected<std::string, std::string> installed) {
            check(installed && *installed == "true", "the editor state is on the page: " + (installed ? *installed : installed.error()));
            click_for_message(h, "smartRepair", "Ready to analyze", [h](const nlohmann::json& opened) {
                check(opened["message"] == "Ready to analyze. Your saved positions will be preserved.",
                      "the panel opens: " + opened.dump());
                click_for_message(h, "analyzeRepair", "Analyzed", [h](const nlohmann::json& analysed) {
                    check(analysed["message"] ==
                              "Analyzed 573 stones. 0 physical conflicts; 0 boundary problems. Preview to evaluate improvements.",
                          "analysis: " + analysed.dump());
                    click_for_message(h, "previewRepair", "Proposal:", [h](const nlohmann::json& previewed) {
                        check(previewed["message"] == "Proposal: 0 move, 3 add, 0 remove. 0 unresolved confirmed problems." &&
                                  previewed["apply"] == true && previewed["stones"] == 573,
                              "preview: " + previewed.dump());
                        click_for_message(h, "applyRepair", "Repair applied", [h](const nlohmann::json& applied) {
                            check(applied["message"] == "Repair applied as one undoable step. Save your project to keep it." &&
                                      applied["stones"] == 576 && applied["history"] == 1,
                                  "apply: " + applied.dump());
                            poll(*h,
                                 "JSON.stringify(window.stones.slice(573).map(s => [s.x, s.y]).sort((a, b) => a[0] - b[0]))",
                                 [h](const nlohmann::json& added) {
                                     check(added == "[[34,34],[54,54],[74,74]]", "the additions fill the holes: " + added.dump());
                                     analyse_raw(h);
                                 });
                        });
                    });
                });
            });
        });
    });
}

// One step of a drive through the page: a real click on the element `click` names (a script; none
// when empty), after the next open dialog has been told to take `file` (none when empty), then
// `until` polled until it yields something other than null, which must equal `expected`.
struct PageStep {
    std::string what;
    std::string click;
    std::string until;
    nlohmann::json expected;
    std::string file = {};
};

// The centre of the element `element` names, in the view's pixels, once it is enabled, drawn with a
// size, on top at its centre and at the same place in two polls running: a dialog that has just
// opened still lays out its parts, and a click where a button was drawn a moment ago is lost.
std::string centre_of(const std::string& element) {
    return "(() => { const e = " + element + "; if (!e || e.disabled) return null; const r = e.getBoundingClientRect();"
           " if (!(r.width > 0 && r.height > 0)) return null;"
           " const at = {x: r.left + r.width / 2, y: r.top + r.height / 2}; const key = JSON.stringify(at);"
           " const hit = document.elementFromPoint(at.x, at.y);"
           " const steady = window.__centre === key && hit !== null && e.contains(hit);"
           " window.__centre = steady ? undefined : key; return steady ? at : null; })()";
}

void run_page_steps(corv::DesktopHost* h, std::shared_ptr<const std::vector<PageStep>> steps, std::size_t index,
                    std::function<void()> done) {
    if (index == steps->size()) {
        done();
        return;
    }
    const PageStep& step = (*steps)[index];
    auto wait = [h, steps, index, done] {
        const PageStep& current = (*steps)[index];
        poll(*h, current.until, [h, steps, index, done](const nlohmann::json& got) {
            const PageStep& answered = (*steps)[index];
            check(got == answered.expected, answered.what + ": " + got.dump());
            run_page_steps(h, steps, index + 1, done);
        });
    };
    if (!step.file.empty()) {
        static std::string chosen;
        chosen = step.file;
        when_dialog_shown([](GtkWidget* dialog) {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str());
            accept_when_idle([](GtkWidget* shown) {
                gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(shown), chosen.c_str());
                return true;
            });
        });
    }
    if (step.click.empty()) {
        wait();
        return;
    }
    poll(*h, centre_of(step.click), [h, wait](const nlohmann::json& at) {
        const double zoom = webkit_web_view_get_zoom_level(h->view());
        click_view_at(*h, at["x"].get<double>() * zoom, at["y"].get<double>() * zoom);
        wait();
    });
}

// The keys of `text` as the keyboard delivers them, sent now.
void type_now(corv::DesktopHost& host, const std::string& text) {
    GtkWidget* widget = GTK_WIDGET(host.view());
    gtk_widget_grab_focus(widget);
    for (const char c : text) {
        press_keyval(gtk_widget_get_window(widget), gdk_unicode_to_keyval(static_cast<unsigned char>(c)));
    }
}

// Types `text` into the focused element of the view a moment after the click that focused it, as a
// person does, then calls `then`.
void type_into_view(corv::DesktopHost& host, const std::string& text, std::function<void()> then) {
    struct Typing {
        corv::DesktopHost* host;
        std::string text;
        std::function<void()> then;
    };
    g_timeout_add(300, [](gpointer data) -> gboolean {
        std::unique_ptr<Typing> typing(static_cast<Typing*>(data));
        type_now(*typing->host, typing->text);
        typing->then();
        return G_SOURCE_REMOVE;
    }, new Typing{&host, text, std::move(then)});
}

// Scripts naming the Design Library's parts.
std::string library_button(const std::string& scope, const std::string& label) {
    return "[...document.querySelectorAll(" + nlohmann::json(scope + " button").dump() + ")].find((b) => b.textContent === " +
           nlohmann::json(label).dump() + " && !b.hidden)";
}
std::string first_card(const std::string& inner) {
    return "document.querySelector('#kv-lib-dialog .kv-lib-grid article " + inner + "')";
}
std::string panel_status_once(const std::string& prefix) {
    return "(() => { const s = document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status');"
           " return s.textContent.startsWith(" + nlohmann::json(prefix).dump() + ") ? s.textContent : null; })()";
}
std::string main_status_once(const std::string& prefix) {
    return "(() => { const s = document.getElementById('kv-status');"
           " return s && s.textContent.startsWith(" + nlohmann::json(prefix).dump() + ") ? s.textContent : null; })()";
}

// The grid's cards once each shows its thumbnail: their titles, and whether each card within the
// grid's view is drawn. A card the engine keeps skipped as off the screen while it is on it is
// drawn blank and takes no clicks.
constexpr const char* kCardsShown =
    "(() => { const main = document.querySelector('#kv-lib-dialog .kv-lib-main').getBoundingClientRect();"
    " const cards = [...document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article')];"
    " if (cards.length === 0 || cards.some((c) => { const i = c.querySelector('img'); return !i.complete || i.naturalWidth === 0; }))"
    "   return null;"
    " if (window.__settled === undefined) { window.__settled = false; setTimeout(() => { window.__settled = true; }, 1000); }"
    " if (!window.__settled) return null; window.__settled = undefined;"
    " return cards.map((c) => { const r = c.getBoundingClientRect(); const shown = r.bottom > main.top && r.top < main.bottom;"
    "   return [c.querySelector('h3').textContent, shown ? c.checkVisibility({contentVisibilityAuto: true}) : 'off the view']; }); })()";

// The Design Library in the real window, driven by real clicks and typing: the workspace saved into
// My Library, its card drawn and its details opened, renamed and filed, moved to the Trash and
// restored, opened again; artwork imported through the real file dialog and used in the workspace.
std::string library_data;

// A data folder of the run's own, so that every run starts from an empty one; it is removed once
// the loop has ended.
void use_own_data_folder(const char* name_template) {
    gchar* data = g_dir_make_tmp(name_template, nullptr);
    library_data = data != nullptr ? data : "";
    g_free(data);
    check(!library_data.empty(), std::string("a data folder of its own: ") + name_template);
    g_setenv("XDG_DATA_HOME", library_data.c_str(), TRUE);
}

// The program's own states with its event sink and file dialogs, as the desktop program wires them.
struct ProgramStates {
    std::shared_ptr<corv::StateRegistry> states;
    std::shared_ptr<corv::DesktopEventSink> events;
    std::shared_ptr<corv::GtkFileDialogFacility> dialogs;
};

ProgramStates program_states() {
    ProgramStates program{std::make_shared<corv::StateRegistry>(), std::make_shared<corv::DesktopEventSink>(),
                          std::make_shared<corv::GtkFileDialogFacility>()};
    corv::register_startup_states(*program.states);
    program.states->add<corv::HostEventSink>(program.events);
    program.states->add<corv::FileDialogFacility>(program.dialogs);
    return program;
}

// The program's window over `channel`, with the event sink and file dialogs of `program` attached.
corv::DesktopHost* open_program_window(const ProgramStates& program, corv::CommandChannel& channel) {
    corv::DesktopHost* h = open_program_host(channel);
    if (h != nullptr) {
        program.dialogs->attach(h);
        program.events->attach(h);
    }
    return h;
}

void run_library() {
    use_own_data_folder("corv-smoke-library-data-XXXXXX");
    static const ProgramStates program = program_states();
    const auto& states = program.states;
    static corv::CommandDispatcher channel(corv::build_command_table().value(), states);
    if (auto setup = corv::run_setup_before_window(*states); !setup) check(false, "setup: " + setup.error());
    // The artwork to import lies there too, so that it goes with the folder however the run ends.
    static std::string artwork;
    artwork = library_data + "/Petal.png";
    // A real PNG of the program's own: the petal design the collection's samples carry.
    const corv::AssetEntry* petal = corv::embedded_asset_table().find("/assets/design-library/petal-rosette.png");
    auto bytes = petal != nullptr ? corv::decompress_asset(*petal) : std::expected<std::string, std::string>(std::unexpected("no petal"));
    check(bytes && g_file_set_contents(artwork.c_str(), bytes->data(), static_cast<gssize>(bytes->size()), nullptr),
          "the artwork to import is written");
    corv::DesktopHost* h = open_program_window(program, channel);
    if (h == nullptr) return;
    const std::string ready =
        "(() => { const gate = window.QMSProfessionalHost41; const d = document.getElementById('kv-update-dialog');"
        " return window.KVDesignLibraryNative && document.getElementById('kv-start-new') && gate && !gate.startupPending"
        " && !(d && d.open) ? true : null; })()";
    const std::string detail_name = "document.getElementById('kv-lib-detail-name')";
    auto opening = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the start screen starts a project", "document.getElementById('kv-start-new')",
         main_status_once("Native empty project created."),
         "Native empty project created. Artwork/generation integration remains guarded."},
        {"the library opens", "", "window.KVDesignLibraryNative.open() && document.getElementById('kv-lib-dialog').open", true},
        {"Save Current Project asks for the entry's name", library_button("#kv-lib-dialog .kv-lib-toolbar", "Save Current Project"),
         "(() => { const d = document.getElementById('kv-lib-confirm-dialog');"
         " return d.open ? document.getElementById('kv-lib-save-name').value : null; })()",
         "New native project"},
        {"the save is confirmed", "document.querySelector('#kv-lib-confirm-dialog button.kv-primary')",
         panel_status_once("Saved "), "Saved \"New native project\" to My Library."},
        {"the saved entry's card is drawn", "", kCardsShown, nlohmann::json::array({{"New native project", true}})},
        {"the card's Details opens", first_card("button[data-action=detail]"),
         "(() => { const d = document.getElementById('kv-lib-detail-dialog');"
         " return d.open ? document.getElementById('kv-lib-detail-name').value : null; })()",
         "New native project"},
        {"the name field takes the keyboard", detail_name,
         "(() => { const f = document.getElementById('kv-lib-detail-name');"
         " if (document.activeElement !== f) return null; f.select(); return true; })()",
         true},
    });
    // Keys go to the page one after another and a click can pass those still on their way: each
    // typed text is waited for before the next click.
    auto filing = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the typed name arrives", "", detail_name + ".value === 'Crest' || null", true},
        {"the folder field takes the keyboard", "document.getElementById('kv-lib-detail-folder')",
         "document.activeElement === document.getElementById('kv-lib-detail-folder') || null", true},
    });
    auto after_typing = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the typed folder arrives", "", "document.getElementById('kv-lib-detail-folder').value === 'Holidays' || null", true},
        {"the typed name and folder are saved", library_button("#kv-lib-detail-dialog", "Save Name & Folder"),
         panel_status_once("Updated "), "Updated \"Crest\"."},
        {"the folder is listed and the card renamed", "",
         "(() => { const f = [...document.querySelectorAll('#kv-lib-dialog .kv-lib-folder')].map((b) => b.textContent);"
         " const t = document.querySelector('#kv-lib-dialog .kv-lib-grid article h3');"
         " return f.length && t && t.textContent === 'Crest' ? f : null; })()",
         nlohmann::json::array({"All folders", "Holidays"})},
        {"Details of the renamed entry opens", first_card("button[data-action=detail]"),
         "document.getElementById('kv-lib-detail-dialog').open || null", true},
        {"Move to Trash", library_button("#kv-lib-detail-dialog", "Move to Trash"), panel_status_once("Moved "),
         "Moved item to Trash. Original disk files are untouched."},
        {"the Trash lists the entry", library_button("#kv-lib-dialog", "⌫ Trash1"),
         "(() => { const t = document.querySelector('#kv-lib-dialog .kv-lib-grid article.kv-lib-trashed h3');"
         " return t ? t.textContent : null; })()",
         "Crest"},
        {"Restore", first_card("button[data-action=restore]"), panel_status_once("Restored "), "Restored item from Trash."},
        {"My Projects lists the entry again", library_button("#kv-lib-dialog", "◈ My Projects1"), kCardsShown,
         nlohmann::json::array({{"Crest", true}})},
        // A press while the panel is busy with the listing is not taken: Save is offered again once
        // it is done.
        {"the panel is done with the listing", "",
         "!document.querySelector('#kv-lib-dialog .kv-lib-toolbar button').disabled || null", true},
        {"Open Project asks first about the renamed workspace's unsaved work", first_card(".kv-primary"),
         "(() => { const d = document.getElementById('kv-confirm');"
         " return d.open ? document.getElementById('kv-confirm-title').textContent : null; })()",
         "Open project from My Library?"},
        {"the question's Open opens the stored entry", "document.getElementById('kv-confirm-ok')",
         main_status_once("Library project opened: "), "Library project opened: New native project.qmsproject"},
        {"the library opens at My Artwork", "",
         "window.KVDesignLibraryNative.open('artwork') && document.getElementById('kv-lib-dialog').open", true},
        {"artwork is imported through the file dialog", library_button("#kv-lib-dialog .kv-lib-toolbar", "Import Artwork…"),
         panel_status_once("1 artwork"), "1 artwork added · 0 already stored", artwork},
        {"the artwork's card is drawn", "", kCardsShown, nlohmann::json::array({{"Petal", true}})},
        {"Use Artwork brings it into the workspace", first_card(".kv-primary"), main_status_once("Artwork imported: "),
         "Artwork imported: Petal.png"},
    });
    poll(*h, ready, [h, opening, filing, after_typing](const nlohmann::json&) {
        run_page_steps(h, opening, 0, [h, filing, after_typing] {
            type_into_view(*h, "Crest", [h, filing, after_typing] { run_page_steps(h, filing, 0, [h, after_typing] {
                type_into_view(*h, "Holidays", [h, after_typing] { run_page_steps(h, after_typing, 0, [] {
                    gtk_main_quit();
                }); });
            }); });
        });
    });
}


// ---- Stone editing on the stage with the pointer ---------------------------------------------------

// A point of the view in its own pixels.
struct ViewPoint {
    double x;
    double y;
};

void press_at(corv::DesktopHost& host, ViewPoint at, guint modifiers = 0) {
    pointer_in_view(host, GDK_MOTION_NOTIFY, at.x, at.y, modifiers);
    pointer_in_view(host, GDK_BUTTON_PRESS, at.x, at.y, modifiers);
}

// Moves the held first button from `from` towards `to` in a few steps, as a hand does.
void drag_to(corv::DesktopHost& host, ViewPoint from, ViewPoint to) {
    for (int step = 1; step <= 4; ++step) {
        const double t = step / 4.0;
        pointer_in_view(host, GDK_MOTION_NOTIFY, from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t, GDK_BUTTON1_MASK);
    }
}

void release_at(corv::DesktopHost& host, ViewPoint at, guint modifiers = 0) {
    pointer_in_view(host, GDK_BUTTON_RELEASE, at.x, at.y, modifiers | GDK_BUTTON1_MASK);
}

void click_at(corv::DesktopHost& host, ViewPoint at, guint modifiers = 0) {
    press_at(host, at, modifiers);
    release_at(host, at, modifiers);
}

// What a stage step shows: the selection, the stones' positions, the zoom and the status line.
constexpr const char* kStageState =
    "JSON.stringify({selection: KVEditorStage.selection, zoom: KVEditorStage.zoom,"
    " stones: QMSProjectAuthorityG139.project.stones.map((s) => [s.x, s.y]),"
    " status: document.getElementById('kv-status').textContent})";

// One step of the stage run: what the hand does, then what the page shows once it has acted.
struct StageStep {
    std::string what;
    std::function<void(corv::DesktopHost&)> act;
    std::function<bool(const nlohmann::json&)> holds;
};

void run_stage_steps(corv::DesktopHost* h, std::shared_ptr<std::vector<StageStep>> steps, std::size_t at) {
    if (at == steps->size()) {
        gtk_main_quit();
        return;
    }
    (*steps)[at].act(*h);
    after_a_moment(h, kStageState, [h, steps, at](const nlohmann::json& text) {
        const nlohmann::json shown = nlohmann::json::parse(text.get<std::string>());
        check((*steps)[at].holds(shown), (*steps)[at].what + ": " + shown.dump());
        run_stage_steps(h, steps, at + 1);
    });
}

// The page is ready for a project to be opened onto its stage: the start-up update check is over
// and Open is offered.
constexpr const char* kStageReady =
    "(() => { const gate = window.QMSProfessionalHost41; const dialog = document.getElementById('kv-update-dialog');"
    " const open = document.getElementById('open');"
    " return window.KVEditorStage && open && !open.disabled && gate && !gate.startupPending && !(dialog && dialog.open)"
    " ? true : null; })()";

// Five stones in a row at x = 20, 50, 80, 110, 140 mm, y = 80 mm, on a 200 x 160 mm design.
constexpr const char* kStageProject =
    R"({"appVersion":"1.0.17","format":"CorvensteadDivurarozoRurade","layers":[{"color":"#ff0000","hidden":false}],)"
    R"("name":"Stage","options":{"bagPrice":8,"bagQty":1440,"density":100,"diameter":4,"gap":1,"height":160,)"
    R"("holeExtra":2,"mode":"fill","size":"SS10","spaceX":0,"spaceY":0,"width":200},"palette":[],"source":null,)"
    R"("stones":[{"x":20,"y":80,"color":0},{"x":50,"y":80,"color":0},{"x":80,"y":80,"color":0},)"
    R"({"x":110,"y":80,"color":0},{"x":140,"y":80,"color":0}],"version":1})";

// Clicks with and without Shift and Ctrl, a selection box, a drag of the selection that lands, one
// the session refuses, one given up with Escape, and a wheel notch, each through the real view's
// pointer and keys, on a project opened through the real Open dialog.
void run_stage() {
    auto states = std::make_shared<corv::StateRegistry>();
    corv::register_startup_states(*states);
    static auto dialogs = std::make_shared<corv::GtkFileDialogFacility>();
    states->add<corv::FileDialogFacility>(dialogs);
    static corv::CommandDispatcher channel(corv::build_command_table().value(), states);
    if (auto setup = corv::run_setup_before_window(*states); !setup) check(false, "setup: " + setup.error());
    gchar* made = g_dir_make_tmp("corv-smoke-stage-XXXXXX", nullptr);
    static std::string project = made != nullptr ? std::string(made) + "/Stage.qmsproject" : std::string();
    g_free(made);
    g_file_set_contents(project.c_str(), kStageProject, -1, nullptr);
    corv::DesktopHost* h = open_program_host(channel);
    if (h == nullptr) return;
    dialogs->attach(h);
    poll(*h, kStageReady, [h](const nlohmann::json&) {
        // The start-up update check has shown its dialog and closed it again; nothing of the
        // page had the focus before it, and Tab goes on from the page's beginning.
        press_key_in_view(*h, GDK_KEY_Tab);
        after_a_moment(h,
                       "(() => { const a = document.activeElement; return {body: a === document.body,"
                       " shown: a.checkVisibility(), text: a === document.body ? '' : (a.textContent || '').trim()}; })()",
                       [h](const nlohmann::json& focused) {
        check(focused == nlohmann::json({{"body", false}, {"shown", true}, {"text", "File"}}),
              "Tab after the start-up check's dialog goes to the first menu: " + focused.dump());
        h->evaluate("document.getElementById('open').click(); true");
        when_dialog_shown([](GtkWidget* dialog) {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), project.c_str());
            accept_when_idle([](GtkWidget* shown) {
                gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(shown), project.c_str());
                return true;
            });
        });
        // Where each stone is in the view's pixels once the project shows and the panels beside
        // the stage have taken their room.
        poll(*h,
             "(() => { const a = window.QMSProjectAuthorityG139; return a && a.project && a.project.stones.length === 5"
             " && KVEditorStage.view.width ? true : null; })()",
             [h](const nlohmann::json&) { after_a_moment(h,
             "(() => { KVEditorStage.drawNow(); const box = KVEditorStage.canvas.getBoundingClientRect();"
             " return {zoom: KVEditorStage.zoom, at: QMSProjectAuthorityG139.project.stones.map((s) => {"
             " const p = KVEditorStage.toScreen(s.x, s.y); return [box.left + p.x, box.top + p.y]; })}; })()",
             [h](const nlohmann::json& shown) {
                 g_unlink(project.c_str());
                 g_rmdir(std::filesystem::path(project).parent_path().c_str());
                 const double scale = webkit_web_view_get_zoom_level(h->view());
                 std::vector<ViewPoint> stone;
                 for (const auto& p : shown["at"]) stone.push_back({p[0].get<double>() * scale, p[1].get<double>() * scale});
                 // 40 page pixels down, in millimetres at the stage's zoom, rounded as the host rounds.
                 const double zoom = shown["zoom"].get<double>();
                 const double down = std::round((80 + 40 / zoom) * 10000) / 10000;
                 const ViewPoint below{0, 40 * scale};
                 const auto selection = [](std::vector<int> expected) {
                     return [expected](const nlohmann::json& s) { return s["selection"] == nlohmann::json(expected); };
                 };
                 const nlohmann::json row = {{20, 80}, {50, 80}, {80, 80}, {110, 80}, {140, 80}};
                 auto steps = std::make_shared<std::vector<StageStep>>(std::vector<StageStep>{
                     {"a click selects the stone", [stone](auto& host) { click_at(host, stone[0]); }, selection({0})},
                     {"Shift adds a stone", [stone](auto& host) { click_at(host, stone[2], GDK_SHIFT_MASK); }, selection({0, 2})},
                     {"Ctrl takes one out", [stone](auto& host) { click_at(host, stone[0], GDK_CONTROL_MASK); }, selection({2})},
                     {"a box from an empty place selects the stones in it",
                      [stone](auto& host) {
                          const ViewPoint from{stone[3].x - 15, stone[3].y - 30};
                          press_at(host, from);
                          drag_to(host, from, {stone[4].x + 15, stone[4].y + 30});
                          release_at(host, {stone[4].x + 15, stone[4].y + 30});
                      },
                      selection({3, 4})},
                     {"a drag of a selected stone moves the selection",
                      [stone, below](auto& host) {
                          press_at(host, stone[3]);
                          drag_to(host, stone[3], {stone[3].x, stone[3].y + below.y});
                          release_at(host, {stone[3].x, stone[3].y + below.y});
                      },
                      [row, down](const nlohmann::json& s) {
                          nlohmann::json moved = row;
                          moved[3][1] = down;
                          moved[4][1] = down;
                          return s["stones"] == moved && s["selection"] == nlohmann::json({3, 4}) &&
                                 s["status"] == "Native-owned stones moved. Undo restores the prior positions.";
                      }},
                     {"a drop onto a neighbour is refused with the session's sentence",
                      [stone](auto& host) {
                          press_at(host, stone[0]);
                          drag_to(host, stone[0], stone[1]);
                          release_at(host, stone[1]);
                      },
                      [down](const nlohmann::json& s) {
                          return s["stones"][0] == nlohmann::json({20, 80}) && s["stones"][3] == nlohmann::json({110, down}) &&
                                 s["status"].get<std::string>().starts_with("No valid ordinary placement");
                      }},
                     // The view hands keys to the page apart from the pointer, so Escape waits
                     // until the drag is seen to be under way, as a person's would.
                     {"a drag under way shows where it would land",
                      [stone](auto& host) {
                          press_at(host, stone[2]);
                          drag_to(host, stone[2], {stone[2].x, stone[2].y - 60});
                      },
                      [](const nlohmann::json& s) {
                          return s["stones"][2] == nlohmann::json({80, 80}) && s["status"] == "Placement ready";
                      }},
                     {"Escape during a drag gives it up",
                      [](auto& host) { press_key_in_view(host, GDK_KEY_Escape); },
                      [](const nlohmann::json& s) {
                          return s["stones"][2] == nlohmann::json({80, 80}) &&
                                 s["status"] == "Drag cancelled; the stones stay where they were.";
                      }},
                     {"the release after Escape drops nothing",
                      [stone](auto& host) { release_at(host, {stone[2].x, stone[2].y - 60}); },
                      [](const nlohmann::json& s) {
                          return s["stones"][2] == nlohmann::json({80, 80}) &&
                                 s["status"] == "Drag cancelled; the stones stay where they were.";
                      }},
                     {"a wheel notch up zooms in",
                      [stone](auto& host) { pointer_in_view(host, GDK_SCROLL, stone[2].x, stone[2].y, 0); },
                      [zoom](const nlohmann::json& s) { return s["zoom"].get<double>() > zoom * 1.05; }},
                 });
                 run_stage_steps(h, steps, 0);
             }); });
        });
    });
}

// ---- The spacing tools and the owned edits of an open project ---------------------------------------

// Five stones along one row at x = 20, 30, 80, 110, 140 mm, y = 80 mm, on a 200 x 160 mm design: an
// uneven stroke whose ends even spacing keeps.
constexpr const char* kSpacingProject =
    R"({"appVersion":"1.0.17","format":"CorvensteadDivurarozoRurade","layers":[{"color":"#aa3300","hidden":false}],)"
    R"("name":"Spacing","options":{"density":100,"diameter":2.8,"gap":0.6,"height":160,"holeExtra":0.2,"mode":"fill",)"
    R"("size":"SS10","spaceX":0,"spaceY":0,"width":200},"palette":[],"source":null,)"
    R"("stones":[{"x":20,"y":80,"color":0},{"x":30,"y":80,"color":0},{"x":80,"y":80,"color":0},)"
    R"({"x":110,"y":80,"color":0},{"x":140,"y":80,"color":0}],"version":1})";

// The project's stones as [x, y] pairs with their own sizes (null when they have none), once the
// session is idle and the status line starts with `prefix`.
std::string spacing_stones_once(const std::string& prefix) {
    return "(() => { const a = window.QMSProjectAuthorityG139; const s = document.getElementById('kv-status');"
           " if (!a || a.busy || !a.project || !s.textContent.startsWith(" + nlohmann::json(prefix).dump() + ")) return null;"
           " return a.project.stones.map((t) => [t.x, t.y, t.size70a ?? null]); })()";
}

// Picks `value` in the select `id` as a person's choice does, and answers it.
std::string spacing_choice(const std::string& id, const std::string& value) {
    return "(() => { const s = document.getElementById(" + nlohmann::json(id).dump() + "); if (!s || s.disabled) return null;"
           " s.value = " + nlohmann::json(value).dump() + "; s.dispatchEvent(new Event('change', {bubbles: true}));"
           " return s.value; })()";
}

// Selects the stones `indices` on the stage and answers the selection the session holds.
std::string spacing_selection(const std::string& indices) {
    return "(() => { KVEditorStage.select(" + indices + "); return QMSProjectAuthorityG139.selection; })()";
}

// The element `selector` names, brought into the view first: the side panels scroll, and the tools
// sit below the fold of a small window.
std::string spacing_part(const std::string& selector) {
    return "(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() + ");"
           " if (e) e.scrollIntoView({block: 'nearest'}); return e; })()";
}
std::string spacing_button(const std::string& id) { return spacing_part("#" + id); }

// The project saved through the real save dialog into the run's folder under `name`, then `then`
// with the written file's path.
void save_spacing_project(corv::DesktopHost* h, const std::string& name, std::function<void(const std::string&)> then) {
    // The chooser loads the folder it is sent to asynchronously and may show its own proposed name
    // again meanwhile: the name is given again until both stand.
    when_dialog_shown([name](GtkWidget* dialog) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), dialog_folder.c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
        accept_when_idle([name](GtkWidget* shown) {
            // The next dialog, the Open of the saved file, may already show: it is not this one's.
            if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(shown)) != GTK_FILE_CHOOSER_ACTION_SAVE) return false;
            gchar* current = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(shown));
            const bool named = current != nullptr && name == current;
            g_free(current);
            if (!named) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(shown), name.c_str());
            return named && in_dialog_folder(shown);
        });
    });
    poll(*h, centre_of(spacing_button("save")), [h, name, then = std::move(then)](const nlohmann::json& at) {
        const double zoom = webkit_web_view_get_zoom_level(h->view());
        click_view_at(*h, at["x"].get<double>() * zoom, at["y"].get<double>() * zoom);
        poll(*h, main_status_once("Native project saved: "), [name, then](const nlohmann::json&) {
            then(dialog_folder + "/" + name);
        });
    });
}

// The saved file `saved` opened through the Open dialog (the question over unsaved work answered),
// with what `shown` answers of it once the session shows it and is idle.
PageStep reopen_saved(const std::string& what, const std::string& saved, const std::string& shown, nlohmann::json expected) {
    // The line may still say that the last file opened: the open waited for is the one of a new session.
    return {what, "(() => { window.__openedBefore = QMSProjectAuthorityG139.status?.session; return " + spacing_button("open") + "; })()",
            "(() => { const d = document.getElementById('kv-confirm'); if (d.open) { document.getElementById('kv-confirm-ok').click();"
            " return null; } const a = window.QMSProjectAuthorityG139; const s = document.getElementById('kv-status');"
            " if (!a || a.busy || a.status?.session === window.__openedBefore || !s.textContent.startsWith('Native-owned project opened.'))"
            " return null; return " + shown + "; })()",
            std::move(expected), saved};
}

// Even spacing, the switch to mixed stones and a selected size through the real window's clicks and
// file dialogs: each previewed and applied as one step, the spacing undone and redone, each result
// saved through the save dialog and opened again from the file. What the host refuses is said in
// its own words and leaves the project as it was: the switch of a repaired project, a second
// spacing of an even stroke, a Repair Stones edit of a mixed-size design.
void run_spacing() {
    static const ProgramStates program = program_states();
    static corv::CommandDispatcher channel(corv::build_command_table().value(), program.states);
    if (auto setup = corv::run_setup_before_window(*program.states); !setup) check(false, "setup: " + setup.error());
    gchar* made = g_dir_make_tmp("corv-smoke-spacing-XXXXXX", nullptr);
    dialog_folder = made != nullptr ? made : "";
    g_free(made);
    static std::string project;
    project = dialog_folder + "/Spacing.qmsproject";
    check(!dialog_folder.empty() && g_file_set_contents(project.c_str(), kSpacingProject, -1, nullptr),
          "the project to open is written");
    corv::DesktopHost* h = open_program_window(program, channel);
    if (h == nullptr) return;
    static const nlohmann::json uneven = {{20, 80, nullptr}, {30, 80, nullptr}, {80, 80, nullptr}, {110, 80, nullptr}, {140, 80, nullptr}};
    static const nlohmann::json even = {{20, 80, nullptr}, {50, 80, nullptr}, {80, 80, nullptr}, {110, 80, nullptr}, {140, 80, nullptr}};
    static const nlohmann::json sized = {{20, 80, nullptr}, {30, 80, "SS6"}, {80, 80, nullptr}, {110, 80, "SS6"}, {140, 80, nullptr}};
    const std::string stones = "a.project.stones.map((t) => [t.x, t.y, t.size70a ?? null])";
    auto spacing = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the project opens through the Open dialog", spacing_button("open"), spacing_stones_once("Native-owned project opened."),
         uneven, project},
        {"the Repair Stones controls open", spacing_part("#kv-stone-edit > summary"),
         "document.getElementById('kv-stone-edit').open || null", true},
        {"the stroke is selected", "", spacing_selection("[0, 1, 2, 3, 4]"), nlohmann::json::array({0, 1, 2, 3, 4})},
        {"Even spacing is chosen", "", spacing_choice("stoneEditIntent", "even"), "even"},
        {"the preview keeps the spacing strict", spacing_button("stoneEditPreview"),
         "(() => { const s = document.getElementById('kv-status'); return s.textContent.startsWith('Native stone edit preview.')"
         " ? [s.textContent, document.getElementById('stoneEditAllow').disabled, document.getElementById('stoneEditApply').disabled,"
         " QMSProjectAuthorityG139.project.stones[1].x] : null; })()",
         nlohmann::json::array({"Native stone edit preview. Apply commits one undoable change.", true, false, 30})},
        {"Apply spaces the stroke between its ends", spacing_button("stoneEditApply"),
         spacing_stones_once("Native stone edit applied. Undo restores the previous project."), even},
        {"Undo gives the stroke back", spacing_button("undo"), spacing_stones_once("Undid: "), uneven},
        {"Redo spaces it again", spacing_button("redo"), spacing_stones_once("Redid: "), even},
        // An applied edit leaves nothing selected.
        {"the spaced stroke is selected again", "", spacing_selection("[0, 1, 2, 3, 4]"), nlohmann::json::array({0, 1, 2, 3, 4})},
        {"a second spacing of the even stroke is refused in the planner's words", spacing_button("stoneEditPreview"),
         spacing_stones_once("The selection is already evenly spaced. Original positions were retained."), even},
        {"the repaired project is not switched to mixed stones", spacing_button("enablePreview"),
         spacing_stones_once("This native activation envelope remains guarded"), even},
    });
    auto sizing = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the switch to mixed stones is previewed", spacing_button("enablePreview"), main_status_once("Native activation preview"),
         "Native activation preview: centers and counts unchanged. Apply commits one undoable change."},
        {"its Apply makes the project mixed", spacing_button("mixedApply"),
         spacing_stones_once("Native mixed activation applied. Undo restores the previous project."), uneven},
        {"two stones are selected", "", spacing_selection("[1, 3]"), nlohmann::json::array({1, 3})},
        {"a size is chosen", "", spacing_choice("sizeTarget", "SS6"), "SS6"},
        {"the size is previewed", spacing_button("sizesPreview"), main_status_once("Native size preview"),
         "Native size preview: centers and counts unchanged. Apply commits one undoable change."},
        {"its Apply writes the size into the two stones", spacing_button("mixedApply"),
         spacing_stones_once("Native selected size applied. Undo restores the previous project."), sized},
        {"three stones are selected", "", spacing_selection("[0, 2, 4]"), nlohmann::json::array({0, 2, 4})},
        {"a delete is chosen", "", spacing_choice("stoneEditIntent", "delete"), "delete"},
        {"Repair Stones refuses the mixed-size design in the host's words", spacing_button("stoneEditPreview"),
         spacing_stones_once("Native Repair Stones currently supports uniform legacy image/sample envelopes"), sized},
    });
    const std::string mixed = "a.project.stones.every((t) => /^s70a-\\d+$/.test(t.id70a))";
    poll(*h, kStageReady, [h, spacing, sizing, stones, mixed](const nlohmann::json&) {
        run_page_steps(h, spacing, 0, [h, sizing, stones, mixed] {
            save_spacing_project(h, "Spaced.qms70s", [h, sizing, stones, mixed](const std::string& spaced) {
                auto reopened = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
                    reopen_saved("the saved file opens with the stroke spaced", spaced, stones, even),
                    reopen_saved("the first file opens as it was", project, stones, uneven),
                });
                run_page_steps(h, reopened, 0, [h, sizing, stones, mixed, spaced] {
                    run_page_steps(h, sizing, 0, [h, stones, mixed, spaced] {
                        save_spacing_project(h, "Sized.qms70a", [h, stones, mixed, spaced](const std::string& saved) {
                            auto last = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
                                reopen_saved("the saved file opens mixed, with its sizes", saved,
                                             "[" + stones + ", " + mixed + ", document.getElementById('enablePreview').disabled]",
                                             nlohmann::json::array({sized, true, true})),
                            });
                            run_page_steps(h, last, 0, [saved, spaced] {
                                for (const std::string& file : {saved, spaced, project}) g_unlink(file.c_str());
                                gtk_main_quit();
                            });
                        });
                    });
                });
            });
        });
    });
}

// The portrait package of the test's own: our CV provider, the inference runtime and the generated
// models of the build (named by CORV_CV_PROVIDER and CORV_INFERENCE_PACKAGE_DIR), and stand-in
// texts for the face landmarker's files. Its file is made by tar from the files under `folder`.
struct SmokePortraitPackage {
    std::shared_ptr<const corv::PortraitPins> pins;
    std::string file;
};

std::expected<SmokePortraitPackage, std::string> write_portrait_package(const std::string& folder) {
    const char* provider = std::getenv("CORV_CV_PROVIDER");
    const char* inference = std::getenv("CORV_INFERENCE_PACKAGE_DIR");
    if (provider == nullptr || inference == nullptr) return std::unexpected("CORV_CV_PROVIDER and CORV_INFERENCE_PACKAGE_DIR unset");
    const std::string models = inference;
    const std::pair<std::string, std::string> sources[] = {
        {"mi02_cv_provider.dll", provider},
        {"onnxruntime.dll", models + "/onnxruntime.dll"},
        {"birefnet_lite_p12_512_fp32.onnx", models + "/subject_conv.onnx"},
        {"libmediapipe.dll", ""},
        {"face_landmarker_exact_run40.task", ""},
        {"selfie_multiclass_exact_run40.onnx", models + "/semantic.onnx"},
        {"onnxruntime_providers_shared.dll", models + "/onnxruntime_providers_shared.dll"},
    };
    const std::string staged = folder + "/package";
    std::filesystem::create_directories(staged + "/MI02_Assets");
    corv::Pins current{1, std::string(corv::kCurrentPackageId), true, {}};
    std::vector<std::string> tar = {"tar", "-czf", folder + "/Divererara.kvmp", "-C", staged};
    for (const auto& [name, source] : sources) {
        std::string bytes = "no landmarker\n";
        if (!source.empty()) {
            gchar* contents = nullptr;
            gsize length = 0;
            if (!g_file_get_contents(source.c_str(), &contents, &length, nullptr)) return std::unexpected("unreadable " + source);
            bytes.assign(contents, length);
            g_free(contents);
        }
        const std::string entry = "MI02_Assets/" + name;
        if (!g_file_set_contents((staged + "/" + entry).c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
            return std::unexpected("unwritable " + entry);
        }
        current.files.push_back({entry, bytes.size(), corv::sha256_hex(bytes)});
        tar.push_back(entry);
    }
    std::vector<char*> argv;
    for (auto& word : tar) argv.push_back(word.data());
    argv.push_back(nullptr);
    gint status = 1;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
        status != 0) {
        return std::unexpected("tar could not make the package file");
    }
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(tar[2].c_str(), &contents, &length, nullptr)) return std::unexpected("no package file");
    const std::string package(contents, length);
    g_free(contents);
    auto earlier = corv::load_earlier_manifest();
    if (!earlier) return std::unexpected(earlier.error());
    auto pins = std::make_shared<const corv::PortraitPins>(
        corv::PortraitPins{std::move(current), std::move(*earlier), package.size(), corv::sha256_hex(package)});
    return SmokePortraitPackage{std::move(pins), tar[2]};
}

// A photograph of a bright, textured disc on a dark ground, as PNG.
bool write_portrait_photo(const std::string& file) {
    GdkPixbuf* photo = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 400, 400);
    if (photo == nullptr) return false;
    guchar* pixels = gdk_pixbuf_get_pixels(photo);
    const int stride = gdk_pixbuf_get_rowstride(photo);
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 400; ++x) {
            guchar* p = pixels + y * stride + x * 3;
            const bool disc = (x - 200) * (x - 200) + (y - 200) * (y - 200) <= 120 * 120;
            p[0] = static_cast<guchar>(disc ? 170 + (x + y) % 70 : 25);
            p[1] = static_cast<guchar>(disc ? 210 : 25);
            p[2] = static_cast<guchar>(disc ? 160 + (3 * x) % 80 : 25);
        }
    }
    const bool saved = gdk_pixbuf_save(photo, file.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(photo);
    return saved;
}

std::string portrait_part(const std::string& selector) {
    return "document.querySelector('#customerPortraitDialogG250 " + selector + "')";
}

// The program's channel, which can keep back the answer of the next portrait generation: the host
// generates as ever, and the page waits on it until the test lets the answer go, so that what the
// page does meanwhile (Cancel) is driven at a known moment.
class PortraitChannel final : public corv::CommandChannel {
public:
    explicit PortraitChannel(corv::CommandChannel& inner) : inner_(inner) {}

    void call(corv::CommandCall call, corv::CommandAnswerFn answer) override {
        if (!holding_.load() || call.name != "native_project_portrait_g258" || !generates(call.body)) {
            inner_.call(std::move(call), std::move(answer));
            return;
        }
        holding_ = false;
        inner_.call(std::move(call), [this, answer = std::move(answer)](corv::CommandAnswer answered) mutable {
            std::lock_guard lock(mutex_);
            held_ = [answer = std::move(answer), answered = std::move(answered)]() mutable { answer(std::move(answered)); };
        });
    }

    void hold_next_generation() { holding_ = true; }
    bool generation_held() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(held_);
    }
    void release_generation() {
        std::function<void()> release;
        {
            std::lock_guard lock(mutex_);
            release = std::move(held_);
            held_ = nullptr;
        }
        if (release) release();
    }

private:
    static bool generates(const std::string& body) {
        const auto args = nlohmann::json::parse(body, nullptr, false);
        return args.is_object() && args.contains("request") && args["request"].is_object() &&
               args["request"].value("operation", "") == "generate";
    }

    corv::CommandChannel& inner_;
    std::atomic<bool> holding_{false};
    std::mutex mutex_;
    std::function<void()> held_;
};

// The portrait runs' program: a data folder of its own holding the package file, a photograph and an
// empty package root, and the program's window over the run's pins; the host is null when any of it
// could not be made (the failure checked and the loop ended).
struct PortraitProgram {
    corv::DesktopHost* host = nullptr;
    PortraitChannel* channel = nullptr;
    std::shared_ptr<const corv::PortraitPins> pins;
    std::string package_file;
    std::string photo;
    std::string root;
};

PortraitProgram open_portrait_program(const char* folder_template, const std::string& download_origin = {}) {
    use_own_data_folder(folder_template);
    PortraitProgram run;
    auto package = write_portrait_package(library_data);
    check(package.has_value(), "the portrait package is written: " + (package ? std::string() : package.error()));
    if (!package) {
        gtk_main_quit();
        return run;
    }
    run.package_file = package->file;
    run.pins = package->pins;
    run.photo = library_data + "/Disc.png";
    check(write_portrait_photo(run.photo), "the photograph is written");
    run.root = library_data + "/root";
    std::filesystem::create_directories(run.root);

    static const ProgramStates program = program_states();
    const auto& states = program.states;
    {
        auto settings = std::make_shared<corv::PortraitPackageSettings>();
        settings->pins = package->pins;
        settings->engine = std::make_shared<const corv::PortraitEngineSetup>(corv::engine_setup_of_manifest(package->pins->current));
        settings->package_root = [root = run.root]() -> std::expected<std::filesystem::path, std::string> {
            return std::filesystem::path(root);
        };
        if (!download_origin.empty()) {
            settings->download_origin = download_origin;
            settings->download_scheme = corv::HttpsScheme::loopback_http;
        }
        states->get<corv::PortraitJobs>()->package_settings = std::move(settings);
    }
    static corv::CommandDispatcher dispatcher(corv::build_command_table().value(), states);
    static PortraitChannel channel(dispatcher);
    if (auto setup = corv::run_setup_before_window(*states); !setup) check(false, "setup: " + setup.error());
    run.host = open_program_window(program, channel);
    run.channel = &channel;
    return run;
}

// The start screen, once start-up's gate and update check have let go of it.
constexpr const char* kStartScreenReady =
    "(() => { const gate = window.QMSProfessionalHost41; const d = document.getElementById('kv-update-dialog');"
    " return document.getElementById('kv-start-new') && gate && !gate.startupPending && !(d && d.open) ? true : null; })()";

std::string portrait_note() { return portrait_part(".kv-portrait-resources [role=\"status\"]"); }

// A setting chosen as the page's own change event reports it: the engine's drop-down list is a menu
// of the toolkit's, outside the page.
std::string choose_portrait_setting(const std::string& select_index, const std::string& value) {
    return "(() => { const s = document.querySelectorAll('#customerPortraitDialogG250 .kv-portrait-settings select')[" +
           select_index + "]; s.value = " + nlohmann::json(value).dump() +
           "; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()";
}

// The Shadow Lift slider of the portrait dialog.
constexpr const char* kPortraitLift =
    "[...document.querySelectorAll('#customerPortraitDialogG250 .kv-portrait-field')]"
    ".find((f) => f.querySelector('.kv-portrait-label').textContent === 'Shadow Lift').querySelector('input')";

// The preview once it is drawn and can be applied, its message giving the count in the page's digits.
constexpr const char* kPortraitPreviewShown =
    "(() => { const d = document.getElementById('customerPortraitDialogG250');"
    " const a = d.querySelector('.kv-portrait-apply'); const c = d.querySelector('.kv-portrait-canvas');"
    " const p = window.QMSProjectAuthorityG139.portraitPreview;"
    " return a.disabled || !p ? null : {canvas: !c.hidden && c.width > 0, message: d.querySelector('.kv-portrait-message').textContent"
    " === p.count.toLocaleString() + ' stones · Shadow Lift 0'}; })()";

// The resource panel once its command has changed its note and the refresh after it has ended; the
// first poll, right after the click, notes what the panel said before.
std::string portrait_resources_settled() {
    return "(() => { const n = " + portrait_note() + ".textContent; if (window.__noteBefore === undefined) { window.__noteBefore = n; window.__polls = 0; return null; }"
           " window.__polls += 1; if (window.__polls === 150) return {unchanged: n, busy: window.KVPortraitResourceUI.busy()};"
           " if (window.KVPortraitResourceUI.busy() || n === window.__noteBefore) return null; window.__noteBefore = undefined;"
           " return {note: n, message: " + portrait_part(".kv-portrait-message") + ".textContent}; })()";
}

// The steps every portrait run begins with: a new project, the dialog with the package missing and
// its download offered, then `before_install`, then the package installed from its file through the
// real dialog.
std::vector<PageStep> portrait_installed_steps(const PortraitProgram& run, const std::vector<PageStep>& before_install = {}) {
    // The size line in the page's own number format, of the pinned package length.
    const std::string bytes = std::to_string(run.pins->package_bytes);
    const std::string download_size =
        "'Download size: ' + new Intl.NumberFormat(undefined, {maximumFractionDigits: 1}).format(" + bytes + " / 1000000) +"
        " ' MB (' + new Intl.NumberFormat(undefined, {maximumFractionDigits: 0}).format(" + bytes + ") + ' bytes)'";
    std::vector<PageStep> steps = {
        {"the start screen starts a project", "document.getElementById('kv-start-new')",
         main_status_once("Native empty project created."),
         "Native empty project created. Artwork/generation integration remains guarded."},
        {"the portrait dialog opens with the package missing and offers its download",
         "document.getElementById('customerPortraitG250')",
         "(() => { const n = " + portrait_note() + "; const i = " + portrait_part(".kv-portrait-import") + ";"
             " return n && n.textContent && i && !i.disabled ? {note: n.textContent,"
             " offered: document.getElementById('rr30-portrait-resource-prompt').open,"
             " size: document.getElementById('rr30-portrait-download-size').textContent === " + download_size +
             ", status: document.getElementById('kv-status').textContent} : null; })()",
         {{"note", "Install the matching optional resource package. Existing projects remain unchanged."}, {"offered", true},
          {"size", true}, {"status", "Native empty project created. Artwork/generation integration remains guarded."}}},
        {"Not now closes the offer", "document.getElementById('rr30-portrait-not-now')",
         "document.getElementById('rr30-portrait-resource-prompt').open ? null : true", true},
    };
    steps.insert(steps.end(), before_install.begin(), before_install.end());
    steps.insert(steps.end(), {
        {"the package is installed from its file", portrait_part(".kv-portrait-import"), portrait_resources_settled(),
         {{"note", "The optional resources passed native verification."}, {"message", "Choose a photograph to begin."}},
         run.package_file},
    });
    return steps;
}

// Runs `steps` once the start screen is ready, then `done` (by default the loop ends).
void run_portrait_steps(corv::DesktopHost* h, std::vector<PageStep> steps,
                        std::function<void()> done = [] { gtk_main_quit(); }) {
    auto shared = std::make_shared<const std::vector<PageStep>>(std::move(steps));
    poll(*h, kStartScreenReady, [h, shared, done](const nlohmann::json&) { run_page_steps(h, shared, 0, done); });
}

// The portrait dialog in the real window, from a package installed through the file dialog to an
// applied portrait.
void run_portrait() {
    const PortraitProgram run = open_portrait_program("corv-smoke-portrait-XXXXXX");
    if (run.host == nullptr) return;
    std::vector<PageStep> steps = portrait_installed_steps(run);
    steps.insert(steps.end(), {
        {"a photograph is chosen in the dialog; people are refused", portrait_part(".kv-portrait-choose"),
         "(() => { const m = " + portrait_part(".kv-portrait-message") + "; const c = " + portrait_part(".kv-portrait-caption") +
             "; return c.textContent === 'The previous project is unchanged.' ? m.textContent : null; })()",
         "The Divererara runtime could not load. Verify the optional package, then retry. The existing design is unchanged.", run.photo},
        {"another subject is asked for", "", choose_portrait_setting("1", "other"), true},
        {"its preview is drawn and can be applied", "", kPortraitPreviewShown, {{"canvas", true}, {"message", true}}},
        {"Apply commits the portrait", portrait_part(".kv-portrait-apply"),
         main_status_once("Native portrait applied."), "Native portrait applied. Undo restores the previous project."},
        {"the dialog closes over the portrait project", "",
         "window.QMSProjectAuthorityG139.portraitProject === true ? document.getElementById('customerPortraitDialogG250').open : null",
         false},
    });
    run_portrait_steps(run.host, std::move(steps));
}

// A copy of the package file whose second half is cut off, under `name` in the run's folder.
std::string write_damaged_package(const PortraitProgram& run, const std::string& name) {
    const std::string damaged = library_data + "/" + name;
    gchar* contents = nullptr;
    gsize length = 0;
    const bool copied = g_file_get_contents(run.package_file.c_str(), &contents, &length, nullptr) &&
                        g_file_set_contents(damaged.c_str(), contents, static_cast<gssize>(length / 2), nullptr);
    g_free(contents);
    check(copied, "the damaged package is written");
    return damaged;
}

// The dialog's message, caption and the main status line, with whether a preview is held and Apply
// offered, once `ready` (a condition on them, `m` the message) holds.
std::string portrait_lines_when(const std::string& ready) {
    return "(() => { const m = " + portrait_part(".kv-portrait-message") + ".textContent; if (!(" + ready + ")) return null;"
           " return {message: m, caption: " + portrait_part(".kv-portrait-caption") + ".textContent,"
           " status: document.getElementById('kv-status').textContent,"
           " held: window.QMSProjectAuthorityG139.portraitPreview !== null,"
           " apply: !" + portrait_part(".kv-portrait-apply") + ".disabled}; })()";
}

// The package downloaded through the panel once the installed one has gone: the offer opens on the
// panel's check, and the download's progress events, sent from the host's worker, reach the note
// before the installation is verified; then the loop ends.
std::string installed_root;

void download_through_the_panel(corv::DesktopHost* h) {
    std::error_code removed;
    std::filesystem::remove_all(installed_root, removed);
    check(!removed, "the installed package is removed");
    auto steps = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the panel's check finds the package gone and offers the download", "",
         "(() => { if (window.__checked === undefined) { window.__checked = true; window.KVPortraitResourceUI.check(); }"
         " return document.getElementById('rr30-portrait-resource-prompt').open ? " + portrait_note() + ".textContent : null; })()",
         "Install the matching optional resource package. Existing projects remain unchanged."},
        {"Download & install shows the progress and installs the package", "document.getElementById('rr30-portrait-download-confirm')",
         "(() => { const n = " + portrait_note() + "; if (!window.__notes) { window.__notes = [];"
         " new MutationObserver(() => window.__notes.push(n.textContent)).observe(n, {childList: true, characterData: true, subtree: true}); }"
         " if (window.KVPortraitResourceUI.busy() || n.textContent !== 'The optional resources passed native verification.') return null;"
         " const shown = window.__notes.filter((t) => /^Downloading additional resources: [0-9]+%$/.test(t)).map((t) => Number(t.match(/[0-9]+/)[0]));"
         " return {partial: shown.some((p) => p > 0 && p < 100), whole: shown.includes(100),"
         " rising: shown.every((p, i) => i === 0 || p >= shown[i - 1]), download: " + portrait_part(".kv-portrait-download") + ".disabled}; })()",
         {{"partial", true}, {"whole", true}, {"rising", true}, {"download", true}}},
    });
    run_page_steps(h, steps, 0, [] { gtk_main_quit(); });
}

// The applied portrait saved through the real save dialog and opened again through the real open
// dialog after a new project: it is a portrait project again, with its stones, its photograph and
// the settings it was made with, which the portrait dialog shows; then the loop ends.
void save_and_reopen_portrait(corv::DesktopHost* h) {
    static std::string saved;
    dialog_folder = library_data;
    saved = library_data + "/Portrait.qmsproject";
    const std::string project =
        "(() => { const a = window.QMSProjectAuthorityG139; const s = a.portraitSettings;"
        " return {portrait: a.portraitProject, stones: a.project.stones.length === window.__portraitStones, photo: s.hasImage,"
        " subject: s.subjectKind, lift: s.shadowLift, framing: s.framing.mode}; })()";
    const nlohmann::json as_made = {{"portrait", true}, {"stones", true}, {"photo", true}, {"subject", "other"}, {"lift", 1},
                                    {"framing", "subject"}};
    auto new_project = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the new project is started", "document.getElementById('new')", main_status_once("Native empty project created."),
         "Native empty project created. Artwork/generation integration remains guarded."},
    });
    // Open is a File menu entry: it is chosen as the menu chooses it.
    auto steps = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the saved portrait is opened again once its question is agreed to", "document.getElementById('kv-confirm-ok')",
         "(() => { const a = window.QMSProjectAuthorityG139; return a.portraitProject && " +
             main_status_once("Native-owned project opened.") + " !== null ? " + project + " : null; })()",
         as_made, saved},
        {"the portrait dialog shows the settings it was made with", "document.getElementById('customerPortraitG250')",
         "(() => { const s = document.querySelectorAll('#customerPortraitDialogG250 .kv-portrait-settings select');"
         " const n = " + portrait_note() + ".textContent; if (n !== 'The optional resources passed native verification.') return null;"
         " return {size: s[0].value, subject: s[1].value, framing: s[2].value,"
         " lift: " + std::string(kPortraitLift) + ".value}; })()",
         {{"size", "SS10"}, {"subject", "other"}, {"framing", "subject"}, {"lift", "1"}}},
    });
    h->evaluate("window.__portraitStones = window.QMSProjectAuthorityG139.project.stones.length; true", [h, new_project, steps](auto) {
        when_dialog_shown([](GtkWidget* dialog) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), dialog_folder.c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "Portrait.qmsproject");
            accept_when_idle(in_dialog_folder);
        });
        poll(*h, centre_of("document.getElementById('save')"), [h, new_project, steps](const nlohmann::json& at) {
            const double zoom = webkit_web_view_get_zoom_level(h->view());
            click_view_at(*h, at["x"].get<double>() * zoom, at["y"].get<double>() * zoom);
            poll(*h, main_status_once("Native project saved: "), [h, new_project, steps](const nlohmann::json& status) {
                check(status == "Native project saved: " + saved, "the portrait is saved where the dialog points: " + status.dump());
                check(std::filesystem::is_regular_file(saved), "the saved portrait file is there");
                run_page_steps(h, new_project, 0, [h, steps] {
                    h->evaluate("document.getElementById('open').click(); true",
                                [h, steps](auto) { run_page_steps(h, steps, 0, [h] { download_through_the_panel(h); }); });
                });
            });
        });
    });
}

// The portrait's resources and its generation as they fail and are given up in the real window: a
// damaged package imported over the installed one is refused and the installed one stays in use; a
// model file removed after the installation refuses the next preview with the resources sentence
// and the panel stops calling the package verified until it is installed again; a generation
// cancelled while the page waits on it leaves the project as it was and its late answer unshown;
// the portrait applied after it is saved and opened again.
void run_portrait_resources() {
    static corv::testing::LoopbackHttpsServer server(corv::testing::LoopbackHttpsServer::Security::plain);
    static PortraitProgram run =
        open_portrait_program("corv-smoke-portrait-resources-XXXXXX", "http://127.0.0.1:" + std::to_string(server.port()));
    if (run.host == nullptr) return;
    // The package in eight pieces a moment apart, as a slow connection delivers it.
    server.route(corv::package_download_path(*run.pins), [](const corv::testing::LoggedRequest&, corv::testing::ResponseWriter& out) {
        gchar* contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(run.package_file.c_str(), &contents, &length, nullptr)) return;
        const std::string package(contents, length);
        g_free(contents);
        if (!out.head(200, {{"Content-Length", std::to_string(package.size())}})) return;
        const std::size_t piece = package.size() / 8 + 1;
        for (std::size_t at = 0; at < package.size(); at += piece) {
            if (!out.write(std::string_view(package).substr(at, piece))) return;
            out.stall(std::chrono::milliseconds(150));
        }
    });
    const std::string not_gzip = library_data + "/Photo.kvmp";
    check(g_file_set_contents(not_gzip.c_str(), "\x89PNG\r\n\x1a\n", 8, nullptr), "the file that is no package is written");
    installed_root = corv::installed_package_folder(run.root, run.pins->current).string();
    std::vector<PageStep> steps = portrait_installed_steps(run, {
        {"a file that is no package is refused while nothing is installed", portrait_part(".kv-portrait-import"),
         portrait_resources_settled(),
         {{"note", std::string(corv::kPackageRefusedText)}, {"message", "Install the verified optional resources before generating."}},
         not_gzip},
    });
    steps.insert(steps.end(), {
        {"a damaged package is refused and the installed one is kept", portrait_part(".kv-portrait-import"),
         portrait_resources_settled(),
         {{"note", std::string(corv::kPackageRefusedText)}, {"message", "Choose a photograph to begin."}},
         write_damaged_package(run, "Damaged.kvmp")},
        {"a photograph is chosen; its subject is other than people", portrait_part(".kv-portrait-choose"),
         "(() => { const c = " + portrait_part(".kv-portrait-caption") +
             "; return c.textContent === 'The previous project is unchanged.' ? true : null; })()",
         true, run.photo},
        {"another subject is asked for", "", choose_portrait_setting("1", "other"), true},
        {"the installed package previews it", "", kPortraitPreviewShown, {{"canvas", true}, {"message", true}}},
    });
    const auto after_missing_model = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the next preview is refused with the resources sentence", portrait_part(".kv-portrait-refresh"),
         portrait_lines_when("!window.KVPortraitResourceUI.busy() && " + portrait_note() +
                             ".textContent === 'Install the matching optional resource package. Existing projects remain unchanged.'"),
         {{"message", "Install the verified optional resources before generating."},
          {"caption", "The previous project is unchanged."},
          {"status", std::string(corv::kPortraitResourcesMissingText)},
          {"held", false},
          {"apply", false}}},
        {"the panel offers the download again; Not now puts it off", "document.getElementById('rr30-portrait-not-now')",
         "document.getElementById('rr30-portrait-resource-prompt').open ? null : true", true},
        {"the package installed again previews the photograph again", portrait_part(".kv-portrait-import"),
         kPortraitPreviewShown, {{"canvas", true}, {"message", true}}, run.package_file},
    });
    const std::string lift = kPortraitLift;
    const auto cancel_steps = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"Cancel while the page waits on the generation", portrait_part(".kv-portrait-cancel"),
         portrait_lines_when("m === 'Preview cancelled. Your committed project is unchanged.'"),
         {{"message", "Preview cancelled. Your committed project is unchanged."},
          {"caption", "Your project is unchanged until Apply."},
          {"status", "Preview cancelled. Your committed project is unchanged."},
          {"held", false},
          {"apply", false}}},
    });
    const auto after_release = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the generation's late answer is not shown and nothing was committed", "",
         "(() => { if (window.__lateWait === undefined) { window.__lateWait = false; setTimeout(() => { window.__lateWait = true; }, 1500); }"
         " if (!window.__lateWait) return null; const a = window.QMSProjectAuthorityG139; const c = " + portrait_part(".kv-portrait-canvas") + ";"
         " return {message: " + portrait_part(".kv-portrait-message") + ".textContent, held: a.portraitPreview !== null,"
         " drawn: !c.hidden, portrait: a.portraitProject, photo: a.portraitSettings.hasImage, lift: a.portraitSettings.shadowLift}; })()",
         {{"message", "Preview cancelled. Your committed project is unchanged."}, {"held", false}, {"drawn", false},
          {"portrait", false}, {"photo", true}, {"lift", 0}}},
        {"Refresh previews the new setting", portrait_part(".kv-portrait-refresh"),
         "(() => { const p = window.QMSProjectAuthorityG139.portraitPreview; const a = " + portrait_part(".kv-portrait-apply") +
             "; return p && !a.disabled ? p.shadowLift : null; })()", 1},
        {"Apply commits the portrait", portrait_part(".kv-portrait-apply"),
         main_status_once("Native portrait applied."), "Native portrait applied. Undo restores the previous project."},
    });
    steps.push_back({"the dialog is ready to take the next step", "", "true", true});
    run_portrait_steps(run.host, std::move(steps), [after_missing_model, cancel_steps, after_release, lift] {
        // The subject model goes from the installed package after its check passed.
        const auto model = std::filesystem::path(corv::installed_package_folder(run.root, run.pins->current)) /
                           "MI02_Assets" / "birefnet_lite_p12_512_fp32.onnx";
        std::error_code removed;
        check(std::filesystem::remove(model, removed), "the installed subject model is removed: " + model.string());
        run_page_steps(run.host, after_missing_model, 0, [cancel_steps, after_release, lift] {
            run.channel->hold_next_generation();
            run.host->evaluate(lift + ".focus(); true", [cancel_steps, after_release](auto) {
                press_key_in_view(*run.host, GDK_KEY_Right);
                when_ready([] { return run.channel->generation_held(); }, [cancel_steps, after_release] {
                    check(run.channel->generation_held(), "the changed Shadow Lift's generation answered the host");
                    run_page_steps(run.host, cancel_steps, 0, [after_release] {
                        run.channel->release_generation();
                        run_page_steps(run.host, after_release, 0, [] { save_and_reopen_portrait(run.host); });
                    });
                });
            });
        });
    });
}

}  // namespace

// Two program instances on one data folder: each process has a web context of its own, and so a
// local storage of its own, yet both read and write the one copy of the saved machines.
std::string smoke_argv0;
std::string shared_folder;

corv::DesktopHost* open_shared_storage_host() {
    corv::DesktopHostConfig config;
    config.web_data_folder = std::filesystem::path(shared_folder) / "WebView";
    config.web_cache_folder = std::filesystem::path(shared_folder) / "WebViewCache";
    config.shared_storage_file = std::filesystem::path(shared_folder) / std::string(corv::kSharedStorageFileName);
    return open_fixture_host(std::move(config));
}

// Evaluates `script` once the fixture page has run its checks; `then` gets the JSON result.
void once_loaded(corv::DesktopHost* h, const std::string& script, std::function<void(const nlohmann::json&)> then) {
    poll(*h, "window.__checksDone ? true : null", [h, script, then](const nlohmann::json&) {
        h->evaluate(script, [then](std::expected<std::string, std::string> result) {
            check(result.has_value(), "evaluation: " + (result ? std::string() : result.error()));
            then(result ? nlohmann::json::parse(*result) : nlohmann::json());
        });
    });
}

constexpr const char* kSharedKey = "corvenstead.cutters.ct01";

// The second instance: sees what the first saved, saves its own, ends.
void run_shared_storage_second() {
    corv::DesktopHost* h = open_shared_storage_host();
    if (h == nullptr) return;
    const std::string script = std::string("(() => { const seen = localStorage.getItem('") + kSharedKey +
                               "'); localStorage.setItem('" + kSharedKey +
                               "', 'from the second window'); return seen; })()";
    once_loaded(h, script, [](const nlohmann::json& seen) {
        check(seen == "from the first window", "the second instance reads the first one's record: " + seen.dump());
        gtk_main_quit();
    });
}

// Another instance holds the storage's lock: the page's read waits until it is released, and the
// window's main loop runs meanwhile (here: the timer that releases it).
void run_shared_storage_lock_held(corv::DesktopHost* host) {
    const std::string lock = shared_folder + "/" + std::string(corv::kSharedStorageFileName) + ".lock";
    static int held = -1;
    static bool released = false;
    held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    check(held >= 0 && ::flock(held, LOCK_EX) == 0, "the storage's lock is taken");
    g_timeout_add(800, [](gpointer) -> gboolean {
        released = true;
        ::close(held);
        return G_SOURCE_REMOVE;
    }, nullptr);
    const std::string script = std::string("(() => { try { return localStorage.getItem('") + kSharedKey +
                               "'); } catch (e) { return 'refused: ' + e.message; } })()";
    host->evaluate(script, [](std::expected<std::string, std::string> result) {
        check(result.has_value() && *result == "\"made again\"" && released,
              "a read under another's lock waits for it while the window runs: " +
                  (result ? *result : result.error()));
        std::error_code ignored;
        std::filesystem::remove_all(shared_folder, ignored);
        gtk_main_quit();
    });
}

void run_shared_storage() {
    gchar* folder = g_dir_make_tmp("corv-shared-storage-XXXXXX", nullptr);
    if (folder == nullptr) {
        check(false, "scratch folder");
        gtk_main_quit();
        return;
    }
    shared_folder = folder;
    g_free(folder);
    corv::DesktopHost* h = open_shared_storage_host();
    if (h == nullptr) return;
    const std::string first = std::string("localStorage.setItem('") + kSharedKey +
                              "', 'from the first window'); localStorage.setItem('own', 'kept'); true";
    once_loaded(h, first, [h](const nlohmann::json&) {
        gchar* argv[] = {const_cast<gchar*>(smoke_argv0.c_str()), const_cast<gchar*>("shared-storage-second"),
                         const_cast<gchar*>(shared_folder.c_str()), nullptr};
        GPid child = 0;
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, &error)) {
            check(false, std::string("second instance: ") + (error ? error->message : "not started"));
            g_clear_error(&error);
            gtk_main_quit();
            return;
        }
        g_child_watch_add(child, [](GPid pid, gint status, gpointer data) {
            g_spawn_close_pid(pid);
            check(g_spawn_check_wait_status(status, nullptr), "the second instance's checks hold");
            auto* host = static_cast<corv::DesktopHost*>(data);
            // A write made on what this page read before the second instance wrote is refused, and
            // taken once the page has read again. The page's own copy would still answer "from the
            // first window"; the other key stays the view's own; a request without the bridge's
            // token is refused.
            const std::string key = std::string("'") + kSharedKey + "'";
            const std::string script =
                "(() => { let stale = 'taken'; try { localStorage.setItem(" + key +
                ", 'stale from the first window'); } catch (e) { stale = e.name; }"
                " fetch('/host/shared-storage', {method: 'POST', body: '{}'}).then((r) => {"
                " const seen = localStorage.getItem(" + key + "); localStorage.setItem(" + key +
                ", 'made again'); window.__sharedSeen = [stale, seen, localStorage.getItem('own'), r.status,"
                " localStorage.getItem(" + key + ")]; }); return true; })()";
            host->evaluate(script);
            poll(*host, "window.__sharedSeen ?? null", [host](const nlohmann::json& seen) {
                check(seen == nlohmann::json::array(
                                  {"InvalidModificationError", "from the second window", "kept", 403, "made again"}),
                      "the first instance reads the second one's record: " + seen.dump());
                run_shared_storage_lock_held(host);
            });
        }, h);
    });
}



// ---- Exports through the real save dialog -----------------------------------------------------------

// Three stones of one colour and two of another, and one more of a hidden colour, on 120 x 80 mm.
constexpr const char* kExportsProject =
    R"({"appVersion":"1.0.17","format":"CorvensteadDivurarozoRurade","layers":[{"color":"#aa3300","hidden":false},)"
    R"({"color":"#0033aa","hidden":false},{"color":"#00aa33","hidden":true}],)"
    R"("name":"Exports","options":{"bagPrice":8,"bagQty":1440,"density":100,"diameter":2.8,"gap":0.6,"height":80,)"
    R"("holeExtra":0.2,"mode":"fill","size":"SS10","spaceX":0,"spaceY":0,"width":120},"palette":[],"source":null,)"
    R"("stones":[{"x":20,"y":20,"color":0},{"x":40,"y":20,"color":0},{"x":60,"y":20,"color":0},)"
    R"({"x":20,"y":50,"color":1},{"x":40,"y":50,"color":1},{"x":80,"y":60,"color":2}],"version":1})";

// The folder the exports run's save dialogs are pointed at.
std::string exports_folder;

std::string read_whole(const std::string& path) {
    gchar* bytes = nullptr;
    gsize length = 0;
    std::string read;
    if (g_file_get_contents(path.c_str(), &bytes, &length, nullptr)) read.assign(bytes, length);
    g_free(bytes);
    return read;
}

// The names in the exports folder, sorted: what a failed export must leave as it was.
std::vector<std::string> exports_folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(exports_folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// One export of the run: the script that starts it, what its save dialog must offer (filter and
// name), the name typed into the dialog (none: the dialog is closed with Cancel), the script
// answering what the page says once it has ended, and the check of what the folder then holds.
struct SavedExport {
    std::string what;
    std::string press;
    std::string filter;
    std::string offered;
    std::string typed;
    std::string ended;
    std::function<void(const nlohmann::json& said)> written;
    // The typed name is taken: the chooser asks first whether to replace it, and Replace is pressed.
    bool replace = false;
};

// How often the chooser asked whether to replace a file.
int replace_questions = 0;

// The chooser's question whether to replace a file that is there, or null.
GtkWidget* shown_replace_question() {
    return shown_window([](GtkWindow* window) -> bool { return GTK_IS_MESSAGE_DIALOG(window); });
}

// The page's status line once an export has ended (anything but empty or "Writing…").
constexpr const char* kExportEnded =
    "(() => { const s = document.getElementById('kv-status'); const t = s.textContent;"
    " return t !== '' && !window.QMSProjectAuthorityG139.exporting ? {text: t, tone: s.dataset.tone} : null; })()";
// The cutting-machine dialog's line once its package is saved or refused.
constexpr const char* kPackageEnded =
    "(() => { const s = document.getElementById('cutterStatus'); const t = s.textContent;"
    " return /^Export saved: |File|exists/.test(t) || s.dataset.tone === 'error' ? {text: t, tone: s.dataset.tone} : null; })()";

void run_saved_exports(corv::DesktopHost* h, std::shared_ptr<const std::vector<SavedExport>> steps, std::size_t index) {
    if (index == steps->size()) {
        gtk_main_quit();
        return;
    }
    const SavedExport& step = (*steps)[index];
    h->evaluate("window.status('', 'info'); document.getElementById('cutterStatus').textContent = '';"
                " document.getElementById('cutterStatus').dataset.tone = ''; " + step.press + "; true");
    static std::string typed;
    typed = step.typed;
    when_dialog_shown([h, step](GtkWidget* dialog) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        check(gtk_window_get_title(GTK_WINDOW(dialog)) == std::string("Save Corvenstead file"), step.what + ": dialog title");
        check(gtk_window_get_transient_for(GTK_WINDOW(dialog)) == h->window() && gtk_window_get_modal(GTK_WINDOW(dialog)),
              step.what + ": modal over the main window");
        check(filter_name(dialog) == step.filter, step.what + ": filter " + filter_name(dialog));
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        check(name != nullptr && name == step.offered, step.what + ": offered name " + (name != nullptr ? name : ""));
        g_free(name);
        if (step.typed.empty()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return;
        }
        gtk_file_chooser_set_current_folder(chooser, exports_folder.c_str());
        if (step.replace) {
            when_shown(shown_replace_question, [](GtkWidget* question) {
                ++replace_questions;
                gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
            });
        }
        // The chooser keeps the typed name only once it is in the folder.
        accept_when_idle([](GtkWidget* shown) {
            gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(shown));
            const bool there = current != nullptr && exports_folder == current;
            g_free(current);
            if (!there) return false;
            gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(shown));
            const bool named = name != nullptr && typed == name;
            g_free(name);
            if (!named) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(shown), typed.c_str());
            return named;
        });
    });
    poll(*h, step.ended, [h, steps, index](const nlohmann::json& said) {
        (*steps)[index].written(said);
        run_saved_exports(h, steps, index + 1);
    });
}

// The layout's files saved through the real save dialog from the export panel and the
// cutting-machine dialog: each dialog's title, filter and offered name, the written file, a name
// typed without its extension completed, a file replaced once the chooser has asked, and a closed
// dialog, a name of another type or a completed name already taken refused with the folder left as
// it was.
void run_exports() {
    use_own_data_folder("corv-smoke-exports-data-XXXXXX");
    static const ProgramStates program = program_states();
    static corv::CommandDispatcher channel(corv::build_command_table().value(), program.states);
    if (auto setup = corv::run_setup_before_window(*program.states); !setup) check(false, "setup: " + setup.error());
    // Inside the data folder, removed with it once the loop has ended.
    exports_folder = library_data + "/files";
    g_mkdir(exports_folder.c_str(), 0700);
    const std::string project = library_data + "/Exports.qmsproject";
    g_file_set_contents(project.c_str(), kExportsProject, -1, nullptr);
    corv::DesktopHost* h = open_program_window(program, channel);
    if (h == nullptr) return;
    const std::string at = exports_folder + "/";
    const auto said = [](const nlohmann::json& answer, const std::string& text, const std::string& tone) {
        return answer == nlohmann::json({{"text", text}, {"tone", tone}});
    };
    const std::string panel = "KVExportPanel.open(); document.getElementById('exportClose').disabled = false;";
    auto steps = std::make_shared<const std::vector<SavedExport>>(std::vector<SavedExport>{
        {"the stone list", panel + " document.getElementById('exportCSV').click()", "CSV stone list",
         "Corvenstead-native.csv", "Stones", kExportEnded,
         [at, said](const nlohmann::json& answer) {
             check(said(answer, "Native CSV exported: " + at + "Stones.csv", "success"), "the stone list is saved: " + answer.dump());
             check(read_whole(at + "Stones.csv") ==
                       "Color,Stone size,Stone diameter mm,Hole diameter mm,Quantity,Estimated stone cost USD\r\n"
                       "#aa3300,SS10,2.8,3.00,3,0.02\r\n#0033aa,SS10,2.8,3.00,2,0.01",
                   "the stone list's rows: " + read_whole(at + "Stones.csv"));
         }},
        {"the dialog closed", panel + " document.getElementById('exportCSV').click()", "CSV stone list",
         "Corvenstead-native.csv", "", kExportEnded,
         [said](const nlohmann::json& answer) {
             check(said(answer, "Native export cancelled.", "info"), "a closed dialog cancels the export: " + answer.dump());
             check(exports_folder_names() == std::vector<std::string>{"Stones.csv"}, "nothing is written for it");
         }},
        {"the completed name taken", panel + " document.getElementById('exportCSV').click()", "CSV stone list",
         "Corvenstead-native.csv", "Stones", kExportEnded,
         [at, said](const nlohmann::json& answer) {
             check(said(answer, at + "Stones.csv already exists. Please choose a different name or explicitly select the existing "
                                ".csv file to replace it.", "error"),
                   "a completed name that is taken is refused: " + answer.dump());
             check(exports_folder_names() == std::vector<std::string>{"Stones.csv"}, "the folder holds the stone list alone");
         }},
        {"a name of another type", panel + " document.getElementById('exportPNG').click()", "PNG image",
         "Corvenstead-native.png", "Layout.txt", kExportEnded,
         [said](const nlohmann::json& answer) {
             check(said(answer, "File extension must be .png for this export. Please choose the matching file type.", "error"),
                   "a name of another type is refused: " + answer.dump());
             check(exports_folder_names() == std::vector<std::string>{"Stones.csv"}, "nothing is written for it");
         }},
        {"the image", panel + " document.getElementById('exportPNG').click()", "PNG image", "Corvenstead-native.png",
         "Layout.png", kExportEnded,
         [at, said](const nlohmann::json& answer) {
             check(said(answer, "Native PNG exported: " + at + "Layout.png", "success"), "the image is saved: " + answer.dump());
             const std::string png = read_whole(at + "Layout.png");
             // 120 x 80 mm at 300 ppi, 8-bit RGBA, then the 300 ppi chunk.
             const std::string header("\0\0\x05\x89\0\0\x03\xb1\x08\x06", 10);
             check(png.size() > 70 && png.substr(16, 10) == header, "the image is 1417 x 945 RGBA");
             check(png.size() > 70 && png.substr(37, 4) == "pHYs" && png.substr(41, 9) == std::string("\0\0\x2e\x23\0\0\x2e\x23\x01", 9),
                   "the image is marked 300 ppi");
             // What the next step replaces.
             g_file_set_contents((at + "Layout.png").c_str(), "old", -1, nullptr);
         }},
        {"the image again, replacing it", panel + " document.getElementById('exportPNG').click()", "PNG image",
         "Corvenstead-native.png", "Layout.png", kExportEnded,
         [at, said](const nlohmann::json& answer) {
             check(said(answer, "Native PNG exported: " + at + "Layout.png", "success"), "the image is replaced: " + answer.dump());
             check(exports_folder_names() == std::vector<std::string>{"Layout.png", "Stones.csv"} &&
                       read_whole(at + "Layout.png").starts_with("\x89PNG"),
                   "the image replaced in its place");
             check(replace_questions == 1, "the chooser asked once whether to replace it: " + std::to_string(replace_questions));
         },
         true},
        {"the tiled package", panel + " document.getElementById('exportTiles').click()", "Cutting template package",
         "Corvenstead-native.zip", "Sheets.zip", kExportEnded,
         [at, said](const nlohmann::json& answer) {
             check(said(answer, "Native tiled ZIP exported: " + at + "Sheets.zip", "success"), "the package is saved: " + answer.dump());
             check(corv::member_names(read_whole(at + "Sheets.zip")) ==
                       std::vector<std::string>{"001_R1_C1.svg", "Tile_Layout.png", "Assembly_Guide.pdf", "Tile_Coordinates.json",
                                                "Cutting_Information.txt"},
                   "the package's members");
             check(corv::member_bytes(read_whole(at + "Sheets.zip"), "Assembly_Guide.pdf").starts_with("%PDF-1.4\n"),
                   "the package's guide is a PDF");
         }},
        {"the layout SVG", "KVExportPanel.close(); QMSCutterCT01.open(); document.getElementById('cutterUnverified').click()",
         "SVG cut file", "Corvenstead-native.svg", "Holes", kExportEnded,
         [at, said](const nlohmann::json& answer) {
             check(said(answer, "Native SVG exported: " + at + "Holes.svg", "success"), "the SVG is saved: " + answer.dump());
             const std::string svg = read_whole(at + "Holes.svg");
             check(svg.find("width=\"340.15748031pt\" height=\"226.77165354pt\" viewBox=\"0 0 340.15748031 226.77165354\"") !=
                       std::string::npos, "the SVG in points: " + svg.substr(0, 200));
             check(svg.find("<desc>5 holes; 2.8 mm stone; 3.00 mm hole.") != std::string::npos, "the SVG's five visible holes");
         }},
        {"the cutting-machine dialog's package",
         "Promise.resolve(QMSCutterCT01.adopt({version: 1, profile: {name: 'Desk', manufacturer: 'Any', model: 'Desk', materialWidth: 100,"
         " materialHeight: 100, usableWidth: 90, usableHeight: 90, margin: 2, operation: 'mat'}, units: 'mm', format: 'svg',"
         " smart: true, seamsX: null, seamsY: null})).then(() => { QMSCutterCT01.open();"
         " document.getElementById('cutterPackage').click(); })",
         "Cutting template package", "Exports-Split.zip", "Split", kPackageEnded,
         [at, said](const nlohmann::json& answer) {
             check(said(answer, "Export saved: " + at + "Split.zip", "success"), "the dialog's package is saved: " + answer.dump());
             const auto names = corv::member_names(read_whole(at + "Split.zip"));
             check(names.size() > 5 && names.front() == "001_R1_C1.svg" && names.back() == "Cutting_Information.txt",
                   "the dialog's package splits the design into sheets: " + std::to_string(names.size()));
         }},
    });
    const std::string ready =
        "(() => { const gate = window.QMSProfessionalHost41; const d = document.getElementById('kv-update-dialog');"
        " const open = document.getElementById('open');"
        " return window.KVExportPanel && open && !open.disabled && gate && !gate.startupPending && !(d && d.open) ? true : null; })()";
    auto opening = std::make_shared<const std::vector<PageStep>>(std::vector<PageStep>{
        {"the project opens through the Open dialog", "document.getElementById('open')",
         "(() => { const a = window.QMSProjectAuthorityG139; return a && a.project && a.project.stones.length === 6 ? true : null; })()",
         true, project},
    });
    poll(*h, ready, [h, steps, opening](const nlohmann::json&) {
        run_page_steps(h, opening, 0, [h, steps] {
            // A save dialog asked for while the Open dialog is still going away is not shown.
            static corv::DesktopHost* window = nullptr;
            window = h;
            when_shown([]() -> GtkWidget* { return shown_file_dialog() == nullptr ? GTK_WIDGET(window->window()) : nullptr; },
                       [h, steps](GtkWidget*) { in_a_moment([h, steps] { run_saved_exports(h, steps, 0); }); });
        });
    });
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "fixture";
    smoke_argv0 = argv[0];
    const auto started = Clock::now();
    measure_start = started;
    // The file chooser keeps its settings in GSettings: in memory here, never in the user's store.
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    watch_toolkit_messages();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    // Generous: with the whole suite and compilers sharing the machine, the web process alone can
    // take tens of seconds to start. A hang still ends well inside ctest's limit.
    g_timeout_add_seconds(150, [](gpointer) -> gboolean {
        check(false, "timed out waiting on: " + waiting_on.substr(0, 240));
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    if (mode == "fixture") run_fixture();
    else if (mode == "start") run_start();
    else if (mode == "unsaved") run_unsaved();
    else if (mode == "measure-bare") run_measure_bare();
    else if (mode == "measure-host") run_measure_host();
    else if (mode == "links") run_links();
    else if (mode == "repair") run_repair();
    else if (mode == "library") run_library();
    else if (mode == "stage") run_stage();
    else if (mode == "spacing") run_spacing();
    else if (mode == "portrait") run_portrait();
    else if (mode == "portrait-resources") run_portrait_resources();
    else if (mode == "exports") run_exports();
    else if (mode == "shared-storage") run_shared_storage();
    else if (mode == "shared-storage-second" && argc > 2) {
        shared_folder = argv[2];
        run_shared_storage_second();
    } else {
        std::fprintf(stderr, "usage: corv_host_smoke fixture|start|unsaved|links|repair|library|stage|spacing|portrait|portrait-resources|exports|shared-storage|measure-bare|measure-host\n");
        return 2;
    }
    gtk_main();
    if (mode == "unsaved") {
        check(unsaved_answers == 2, "the host asked twice, Cancel then Close: " + std::to_string(unsaved_answers));
        check(unsaved_closed, "Close closes the window");
    }
    if (start_control != nullptr) {
        check(start_prompt_seen, "the page's prompt opened on the close request");
        check(start_control->confirmations == 1, "the window closed through the page's one confirmation");
        corv::handle_exit_event(*start_states);
    }
    if (!dialog_folder.empty()) g_rmdir(dialog_folder.c_str());
    // Only once the loop has ended: the file dialog's list of recent files is written there on a
    // timer after the dialog has gone.
    if (!library_data.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(library_data, ignored);
    }
    check(toolkit_complaints == 0,
          "no Gtk-CRITICAL or Gtk-WARNING during the run: " + std::to_string(toolkit_complaints));
    std::fprintf(stderr, "%s: %d failure(s) in %.0f ms\n", mode.c_str(), failures,
                 std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(failures == 0 ? 0 : 1);
}
