// Desktop smoke test: boots the real host (GTK window, WebKit view, app scheme, bridge, flags,
// context-menu guard) under a display and checks from inside the page what the host promises.
//
//   cv_host_smoke fixture   the fixture page with a test command channel
//   cv_host_smoke start     the embedded START.html with the program's own channel
//   cv_host_smoke measure-host | measure-bare
//                           time from GTK start to the first finished load: the host with
//                           START.html, and the bound, a bare WebKit view with an empty page
//
// Exit status 0 when every check holds; the failed checks are printed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/desktop_host.hpp"
#include "host/navigation_policy.hpp"
#include "host/unregistered_commands.hpp"
#include "host/window_fit.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_table.hpp"
#include "host/setup_step.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/command_table.hpp"
#include "shell/managed_states.hpp"

namespace cv {
const AssetTable& host_smoke_asset_table();
}

namespace {

using Clock = std::chrono::steady_clock;

// Test double: `echo` answers its arguments from another thread, `echo_raw` describes its raw body.
class EchoChannel final : public cv::CommandChannel {
public:
    void call(cv::CommandCall call, cv::CommandAnswerFn answer) override {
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

// Evaluates `script` every 100 ms until it yields something other than null, then calls `done`.
void poll(cv::DesktopHost& host, std::string script, std::function<void(const nlohmann::json&)> done) {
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

cv::WindowConfig main_window_entry() {
    auto context = cv::build_app_context(cv::embedded_asset_table());
    cv::WindowConfig entry = context->windows.front();
    cv::fit_main_window(entry, cv::primary_monitor_work_area());
    return entry;
}

void run_fixture() {
    static EchoChannel channel;
    cv::DesktopHostConfig config;
    config.assets = &cv::host_smoke_asset_table();
    config.policy = cv::configured_security_policy();
    config.channel = &channel;
    config.window = main_window_entry();
    auto host = cv::DesktopHost::open(std::move(config));
    if (!host) {
        check(false, "open: " + host.error());
        gtk_main_quit();
        return;
    }
    cv::DesktopHost* h = host->release();
    if (std::getenv("CV_SMOKE_DEBUG")) {
        g_timeout_add(3000, [](gpointer data) -> gboolean {
            static_cast<cv::DesktopHost*>(data)->evaluate(
                std::getenv("CV_SMOKE_DEBUG"),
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
                    auto* host = static_cast<cv::DesktopHost*>(data);
                    const char* uri = webkit_web_view_get_uri(host->view());
                    check(uri != nullptr && cv::is_app_origin_uri(uri), std::string("stays on the app origin: ") + (uri ? uri : "(none)"));
                    host->destroy_main_window();
                    return G_SOURCE_REMOVE;
                }, h);
            });
        });
    });
}

void run_start() {
    // The program's own states and dispatcher, as the desktop program wires them.
    auto states = std::make_shared<cv::StateRegistry>();
    cv::register_startup_states(*states);
    static cv::CommandDispatcher channel(cv::build_command_table().value(), states);
    if (auto setup = cv::run_setup_before_window(*states); !setup) check(false, "setup: " + setup.error());
    auto context = cv::build_app_context(cv::embedded_asset_table());
    cv::DesktopHostConfig config;
    config.assets = context->assets;
    config.policy = context->security_policy;
    config.channel = &channel;
    config.window = main_window_entry();
    auto host = cv::DesktopHost::open(std::move(config));
    if (!host) {
        check(false, "open: " + host.error());
        gtk_main_quit();
        return;
    }
    cv::DesktopHost* h = host->release();
    const std::string title = gtk_window_get_title(h->window());
    check(title == cv::kProductName, "window titled with the product name");
    poll(*h,
         "(() => { const s = document.getElementById('kv-start-status');"
         " return s && s.textContent !== 'Starting…' ? {status: s.textContent, title: document.title,"
         " w: window.innerWidth, h: window.innerHeight} : null; })()",
         [h](const nlohmann::json& r) {
             std::fprintf(stderr, "start results: %s\n", r.dump().c_str());
             check(r["status"] == "Connected to the desktop host.", "start screen reached the host");
             check(r["title"] == cv::kProductName, "page title");
             gint width = 0, height = 0;
             gtk_window_get_size(h->window(), &width, &height);
             const cv::WindowConfig entry = main_window_entry();
             check(width == static_cast<gint>(entry.width) && height == static_cast<gint>(entry.height),
                   "window at the fitted size " + std::to_string(width) + "x" + std::to_string(height));
             poll(*h,
                  "window.__cancel || (CorvensteadHost.invoke('native_filled_cancel', {jobId: 5}).then("
                  "v => window.__cancel = {value: v}, f => window.__cancel = {failure: f}), null)",
                  [h](const nlohmann::json& reply) {
                      check(reply == nlohmann::json({{"value", false}}), "registered command round-trips: " + reply.dump());
                      h->destroy_main_window();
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
    static cv::UnregisteredCommandChannel channel;
    auto context = cv::build_app_context(cv::embedded_asset_table());
    cv::DesktopHostConfig config;
    config.assets = context->assets;
    config.policy = context->security_policy;
    config.channel = &channel;
    config.window = main_window_entry();
    auto host = cv::DesktopHost::open(std::move(config));
    cv::DesktopHost* h = host->release();
    h->set_load_finished_handler([h](const std::string&) {
        report("host window, START.html");
        h->destroy_main_window();
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "fixture";
    const auto started = Clock::now();
    measure_start = started;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    g_timeout_add_seconds(60, [](gpointer) -> gboolean {
        check(false, "timed out");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    if (mode == "fixture") run_fixture();
    else if (mode == "start") run_start();
    else if (mode == "measure-bare") run_measure_bare();
    else if (mode == "measure-host") run_measure_host();
    else {
        std::fprintf(stderr, "usage: cv_host_smoke fixture|start|measure-bare|measure-host\n");
        return 2;
    }
    gtk_main();
    std::fprintf(stderr, "%s: %d failure(s) in %.0f ms\n", mode.c_str(), failures,
                 std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(failures == 0 ? 0 : 1);
}
