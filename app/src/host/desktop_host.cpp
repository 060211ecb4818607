/*
 * Opens the program's GTK window with a WebKit view and serves its page through a custom URI
 * scheme. Requests split by path into commands, shared storage and embedded files; the first two
 * must be POSTs from the main view that carry a random token injected into its top frame. Answers
 * made on other threads return to the main loop before a request is finished. The scheme handler
 * and most signal callbacks reach the shared state through a bare Impl pointer, so that object
 * must keep its address and outlive them.
 */
#include "host/desktop_host.hpp"

#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <utility>

#include "common/sha256.hpp"
#include "host/asset_serving.hpp"
#include "host/ipc_protocol.hpp"
#include "host/navigation_policy.hpp"
#include "host/page_file_chooser.hpp"
#include "host/page_scripts.hpp"
#include "host/request_body.hpp"
#include "host/shared_page_storage.hpp"

namespace corv {

namespace {

// Bodies past this size are refused before they reach a command (a 60 MB file sent as base64
// inside a JSON object still fits).
constexpr gsize kMaxCallBodyBytes = 200'000'000;

// A failure of the random source gives an empty string, which open() turns into an error, so no
// window ever runs with an empty token.
std::string random_token() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    return lower_hex(bytes);
}

// Ends the request, so it must run once per request and on the main thread. With head_only the
// status and headers stay those of a GET while the body is empty and its length is 0.
void finish(WebKitURISchemeRequest* request, HttpAnswer answer, bool head_only = false) {
    // The stream owns the body from here on: a file's content is not copied again.
    auto* body = new std::string(head_only ? std::string() : std::move(answer.body));
    // The bytes point into the heap string instead of copying it. The string is deleted when the
    // last reference to the bytes goes, which may be long after this function returns.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header list replaces the response's own, so it carries the content type as well.
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the references held here; WebKit and the stream keep their own for as long as
    // they still read.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// no-store keeps a refusal from being reused for a later request to the same path.
HttpAnswer refusal(int status, std::string text) {
    return {status, "text/plain", {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}, std::move(text)};
}

// A request of a method the path does not take, with the methods it does.
HttpAnswer method_refusal(std::string text, std::string allowed) {
    HttpAnswer answer = refusal(405, std::move(text));
    // HTTP requires a 405 answer to name the accepted methods in this header.
    answer.headers.emplace_back("Allow", std::move(allowed));
    return answer;
}

// Carries a command's answer to the main thread. `request` is a counted reference, taken in
// answer_ipc and released together with this struct.
struct PendingAnswer {
    WebKitURISchemeRequest* request;
    CommandAnswer answer;
};

// Input and output of one storage call: the worker reads `file` and `body` and fills `answer`, and
// the main loop then sends it. The worker leaves `request` alone.
struct PendingStorageAnswer {
    WebKitURISchemeRequest* request;
    std::filesystem::path file;
    std::string body;
    HttpAnswer answer;
};

}  // namespace

struct DesktopHost::Impl {
    DesktopHostConfig config;
    std::string token;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Holds a reference of its own until the first load has finished; null means that the script
    // is already removed.
    WebKitUserScript* first_document_script = nullptr;
    // The window and the view become null together when the window is destroyed. The view is the
    // window's child, so it is not released separately.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::function<void()> close_handler;
    // Set when the page process ends unexpectedly and cleared when a load finishes. The close
    // handshake reads it so as not to wait for a page that is not there.
    bool page_process_lost = false;
    std::function<void(const std::string&)> load_finished_handler;

    void answer_scheme_request(WebKitURISchemeRequest* request);
    void answer_ipc(WebKitURISchemeRequest* request, std::string name, std::string_view method);
    void answer_shared_storage(WebKitURISchemeRequest* request, std::string_view method);
    // The body of a POST from the main view's top document, at most `limit` bytes, with its headers;
    // otherwise the request is finished with the refusal that fits and nothing is returned.
    struct PostRefusals {
        std::string_view not_post;
        std::string_view not_main_page;
        std::string_view body_unread;
    };
    std::optional<std::string> main_page_post_body(WebKitURISchemeRequest* request, std::string_view method,
                                                   const PostRefusals& refusals, std::size_t limit,
                                                   std::vector<std::pair<std::string, std::string>>& headers,
                                                   std::string& content_type) const;
    // Whether the request comes from the main view's top document; collects its headers.
    bool from_main_page(WebKitURISchemeRequest* request, std::vector<std::pair<std::string, std::string>>& headers,
                        std::string& content_type) const;
};

// The order of the tests matters: commands and storage must be picked out before the files,
// because the file look-up answers an unknown path with the index page.
void DesktopHost::Impl::answer_scheme_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_app_origin_uri(uri)) {
        finish(request, refusal(404, "Not found"));
        return;
    }
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view method = method_text ? method_text : "GET";
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = path_text ? path_text : "/";
    if (auto name = ipc_command_name(path)) {
        answer_ipc(request, std::move(*name), method);
        return;
    }
    // Without a storage file the path is treated like any other: a GET goes to the file look-up
    // and a POST gets 405.
    if (path == kSharedStoragePath && !config.shared_storage_file.empty()) {
        answer_shared_storage(request, method);
        return;
    }
    if (method != "GET" && method != "HEAD") {
        finish(request, method_refusal("Only GET and HEAD serve files", "GET, HEAD"));
        return;
    }
    // HEAD goes through the same look-up and decompression as GET, so it reports the same status
    // and headers.
    finish(request, serve_asset_request(*config.assets, config.policy, path), method == "HEAD");
}

bool DesktopHost::Impl::from_main_page(WebKitURISchemeRequest* request,
                                       std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string& content_type) const {
    // Only the main view's top document carries the token: the bridge that holds it is injected
    // into the top frame of app pages only, and workers and frames never see it.
    bool token_ok = false;
    if (SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, request_headers);
        const char* header_name = nullptr;
        const char* header_value = nullptr;
        while (soup_message_headers_iter_next(&iter, &header_name, &header_value)) {
            // HTTP header names ignore case, so they are compared, and handed on, in lower case.
            const std::string lowered = [&] {
                std::string out(header_name);
                for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
                return out;
            }();
            // If the header occurs more than once, the last value decides. The emptiness test
            // keeps an empty header from matching an empty token.
            if (lowered == kBridgeTokenHeader) token_ok = !token.empty() && token == header_value;
            if (lowered == "content-type") content_type = header_value;
            headers.emplace_back(lowered, header_value);
        }
    }
    // Both must hold: the pointer ties the request to this view, and the token to its top
    // document.
    return webkit_uri_scheme_request_get_web_view(request) == view && token_ok;
}

std::optional<std::string> DesktopHost::Impl::main_page_post_body(
    WebKitURISchemeRequest* request, std::string_view method, const PostRefusals& refusals, std::size_t limit,
    std::vector<std::pair<std::string, std::string>>& headers, std::string& content_type) const {
    // The checks run before the body is touched, so a refused sender cannot make the host read up
    // to `limit` bytes.
    if (method != "POST") {
        finish(request, method_refusal(std::string(refusals.not_post), "POST"));
        return std::nullopt;
    }
    if (!from_main_page(request, headers, content_type)) {
        finish(request, refusal(403, std::string(refusals.not_main_page)));
        return std::nullopt;
    }
    GInputStream* body_stream = webkit_uri_scheme_request_get_http_body(request);
    std::optional<std::string> body = read_request_body(body_stream, limit);
    // The getter hands over a reference, or null for a request without a body.
    if (body_stream != nullptr) g_object_unref(body_stream);
    // A failed read and an oversized body both come back as no value, so both are answered with
    // 413.
    if (!body) finish(request, refusal(413, std::string(refusals.body_unread)));
    return body;
}

void DesktopHost::Impl::answer_shared_storage(WebKitURISchemeRequest* request, std::string_view method) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    const std::optional<std::string> body = main_page_post_body(
        request, method,
        {"The shared storage is called with POST", "The shared storage answers only the main window's page",
         "The request's body could not be read or is too large"},
        kSharedStorageMaxBytes, headers, content_type);
    // The request has already been finished with its refusal; finishing it here too would answer
    // it twice.
    if (!body) return;
    // The page waits for the answer as it waits for its own local storage, but the window does
    // not: another instance may hold the file's lock for a while, so the file is read and replaced
    // on a worker and the request finished from the main loop once it is.
    auto* pending = new PendingStorageAnswer{request, config.shared_storage_file, std::move(*body), {}};
    // The scheme handler merely borrows the request, so this reference keeps it alive until the
    // task's data is freed.
    g_object_ref(request);
    // GTask runs this callback in the main context where the task was created, so finish stays on
    // the main thread although the storage work does not.
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* p = static_cast<PendingStorageAnswer*>(g_task_get_task_data(G_TASK(result)));
            finish(p->request, std::move(p->answer));
        },
        nullptr);
    // The task owns `pending` from here on: the request and the buffers are released with it,
    // after the worker and the callback are done with them.
    g_task_set_task_data(task, pending, [](gpointer data) {
        auto* p = static_cast<PendingStorageAnswer*>(data);
        g_object_unref(p->request);
        delete p;
    });
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
        auto* p = static_cast<PendingStorageAnswer*>(data);
        p->answer = answer_shared_storage_request(p->file, p->body);
        // The answer must be complete before this call, since the main loop may send it right
        // afterwards.
        g_task_return_boolean(running, TRUE);
    });
    // Drops the creator's reference; the running task holds its own until the callback has
    // returned.
    g_object_unref(task);
}

void DesktopHost::Impl::answer_ipc(WebKitURISchemeRequest* request, std::string name, std::string_view method) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::optional<std::string> body = main_page_post_body(
        request, method,
        {"Commands are called with POST", "The command channel answers only the main window's page",
         "The command's body could not be read or is too large"},
        kMaxCallBodyBytes, headers, content_type);
    if (!body) return;
    CommandCall call = make_command_call(std::move(name), content_type, std::move(*body), headers);
    // This reference is released along with the answer, so the channel has to call back exactly
    // once: no call would keep the request forever, a second one would release it too often.
    g_object_ref(request);
    config.channel->call(std::move(call), [request](CommandAnswer answer) {
        // Answers may come from any thread; the view is only touched on the main thread.
        auto* pending = new PendingAnswer{request, std::move(answer)};
        // If the calling thread already owns the main context, GLib runs the function at once
        // instead of queueing it, so a request can be finished before `call` returns.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<PendingAnswer*>(data);
                finish(p->request, ipc_answer(std::move(p->answer)));
                return G_SOURCE_REMOVE;
            },
            pending,
            [](gpointer data) {
                auto* p = static_cast<PendingAnswer*>(data);
                g_object_unref(p->request);
                delete p;
            });
    });
}

namespace {

void open_externally(GtkWidget* window, const char* uri) {
    GError* error = nullptr;
    // The error is collected merely to be freed: a link that cannot be opened leaves the page as
    // it was.
    if (!gtk_show_uri_on_window(GTK_WINDOW(window), uri, GDK_CURRENT_TIME, &error)) g_clear_error(&error);
}

// Returning FALSE leaves a decision to WebKit, as for responses here. TRUE means that the decision
// has been settled by use or ignore.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<DesktopHost::Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const NavigationVerdict verdict =
        classify_navigation(uri ? uri : "", webkit_navigation_action_is_user_gesture(action));
    // An allowed address is followed in this view alone. The same verdict for a new-window action
    // falls through and is ignored, because no second window is ever made.
    if (verdict == NavigationVerdict::allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::open_externally) {
        // A configured opener takes the place of the desktop's own.
        if (impl->config.open_externally) impl->config.open_externally(uri);
        else if (impl->window != nullptr) open_externally(impl->window, uri);
    }
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // the program has one window
}

// The page's file inputs open the program's own dialog, not the view's untitled one.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    // TRUE tells WebKit that the request is taken care of; FALSE brings up the view's built-in
    // chooser.
    return answer_page_file_chooser(view, request) ? TRUE : FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Denies every kind of request alike, and TRUE below keeps WebKit's default handling from
    // running.
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<DesktopHost::Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED && impl->config.load_started) impl->config.load_started();
    if (event != WEBKIT_LOAD_FINISHED) return;
    // WebKit reports FINISHED after a failed load as well, so this says that loading has ended,
    // not that the page works.
    impl->page_process_lost = false;
    if (impl->first_document_script != nullptr) {
        // The context-menu guard belongs to the first document only.
        webkit_user_content_manager_remove_script(impl->content, impl->first_document_script);
        // The manager gave up its own reference with the removal; this releases the one kept since
        // open(). The null below keeps the destructor from releasing it again.
        webkit_user_script_unref(impl->first_document_script);
        impl->first_document_script = nullptr;
    }
    if (impl->load_finished_handler) {
        const char* uri = webkit_web_view_get_uri(view);
        impl->load_finished_handler(uri ? uri : "");
    }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    // A crashed or exhausted page process leaves an empty window; start the page again.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Set before the reload, so a close request that comes during it goes straight to the host's
    // decision and need not wait for the time limit.
    static_cast<DesktopHost::Impl*>(data)->page_process_lost = true;
    webkit_web_view_reload(view);
}

// TRUE keeps the window open, since the handler may settle the matter much later. Without a
// handler, FALSE lets GTK destroy the window.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<DesktopHost::Impl*>(data);
    if (!impl->close_handler) return FALSE;
    impl->close_handler();
    return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    // Here the data is the flag given to track_window_open, not an Impl.
    static_cast<std::atomic<bool>*>(data)->store(false, std::memory_order_release);
}

void on_main_window_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<DesktopHost::Impl*>(data);
    // From here on window_open, evaluate and the destructor see a closed window and leave the dead
    // widgets alone.
    impl->window = nullptr;
    impl->view = nullptr;
    // gtk_main_quit needs a running loop; a window destroyed before the loop starts has none to
    // end.
    if (gtk_main_level() > 0) gtk_main_quit();
}

// The allow list keeps the scripts, and the token in two of them, out of any document from another
// origin. They run at document start, ahead of the page's own scripts.
WebKitUserScript* top_frame_script(const std::string& source) {
    static const gchar* const allow[] = {"corvenstead://app/*", nullptr};
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
}

}  // namespace

namespace {

// The program's icon in the sizes it ships with its page, for the main window and, as the default,
// for the dialogs it opens. A page without icons (a test page) leaves the toolkit's own.
void set_program_icon(GtkWindow* window, const AssetTable& assets) {
    GList* icons = nullptr;
    for (const char* size : {"16", "32", "48", "64", "128", "256"}) {
        const AssetEntry* asset = assets.find(std::string("/assets/icons/corvenstead-") + size + ".png");
        // Each size is optional: one that is missing or cannot be decoded is skipped and the
        // others are still used.
        if (asset == nullptr) continue;
        auto bytes = decompress_asset(*asset);
        if (!bytes) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) continue;
        const bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                                   bytes->size(), nullptr);
        const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // always closed, even after a failed write
        GdkPixbuf* pixbuf = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        // The loader owns the pixbuf, so the list takes a reference before the loader is released.
        if (pixbuf != nullptr) icons = g_list_append(icons, g_object_ref(pixbuf));
        g_object_unref(loader);
    }
    if (icons == nullptr) return;
    gtk_window_set_icon_list(window, icons);
    gtk_window_set_default_icon_list(icons);
    // GTK keeps its own references to the icons, so the list goes together with the ones taken
    // above.
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

// Each error return comes before the first GTK or WebKit object is made, so a failure has nothing
// to undo. GTK must be initialised, and the call belongs on the main thread.
std::expected<std::unique_ptr<DesktopHost>, std::string> DesktopHost::open(DesktopHostConfig config) {
    if (config.assets == nullptr || config.channel == nullptr) {
        return std::unexpected(std::string("desktop host needs an asset table and a command channel"));
    }
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->token = random_token();
    if (impl->token.empty()) return std::unexpected(std::string("no random source for the command channel token"));
    // The callbacks below keep this pointer. Moving the unique_ptr into the DesktopHost at the end
    // does not move the object, so the pointer stays valid.
    Impl* self = impl.get();

    // With no data folder the site data lives in memory and ends with the process; the cache
    // folder is then not used.
    WebKitWebsiteDataManager* data_manager =
        self->config.web_data_folder.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", self->config.web_data_folder.c_str(),
                                              "base-cache-directory", self->config.web_cache_folder.c_str(), nullptr);
    self->context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // This model turns WebKit's caches off to save memory; the files come from a table in this
    // process anyway.
    webkit_web_context_set_cache_model(self->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
    const std::string scheme(kAppScheme);
    // Secure keeps the scheme from counting as insecure content, and CORS-enabled lets requests to
    // it go through the cross-origin checks instead of being refused for their scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        self->context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->answer_scheme_request(request); },
        self, nullptr);
    g_signal_connect(self->context, "download-started", G_CALLBACK(on_download_started), nullptr);

    self->content = webkit_user_content_manager_new();
    // The manager takes its own reference. The returned one belongs to the caller, which must
    // release it or, as with first_document_script, keep it.
    const auto add_script = [&](const std::string& source) {
        WebKitUserScript* script = top_frame_script(source);
        webkit_user_content_manager_add_script(self->content, script);
        return script;
    };
    // The token is part of the script's text, so it survives reloads of the page and stays the
    // same as long as this host lives.
    webkit_user_script_unref(add_script(bridge_script(self->token, BlobBodies::read_into_bytes)));
    if (!self->config.shared_storage_file.empty()) {
        webkit_user_script_unref(add_script(shared_storage_script(self->token)));
    }
    for (const std::string_view flag : kFeatureFlagScripts) webkit_user_script_unref(add_script(std::string(flag)));
    webkit_user_script_unref(add_script(std::string(kFileInputAcceptScript)));
    // This reference is kept because on_load_changed needs the script again to remove it.
    self->first_document_script = add_script(std::string(kContextMenuScript));

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
                 "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
                 "enable-write-console-messages-to-stdout", FALSE, "enable-back-forward-navigation-gestures", FALSE,
                 "enable-html5-local-storage", TRUE, "enable-html5-database", FALSE, nullptr);

    // The context and the content manager can be set only at construction. The new view has a
    // floating reference, which the window takes over in gtk_container_add.
    self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                              "user-content-manager", self->content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), self);
    g_signal_connect(self->view, "create", G_CALLBACK(on_create), self);
    g_signal_connect(self->view, "permission-request", G_CALLBACK(on_permission_request), self);
    g_signal_connect(self->view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), self);
    g_signal_connect(self->view, "load-changed", G_CALLBACK(on_load_changed), self);
    g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self);

    const WindowConfig& entry = self->config.window;
    self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(self->window), entry.title.c_str());
    set_program_icon(GTK_WINDOW(self->window), *self->config.assets);
    gtk_window_set_default_size(GTK_WINDOW(self->window), static_cast<gint>(entry.width),
                                static_cast<gint>(entry.height));
    GdkGeometry hints{};
    // A minimum that is not configured becomes 1 pixel.
    hints.min_width = static_cast<gint>(entry.min_width.value_or(1));
    hints.min_height = static_cast<gint>(entry.min_height.value_or(1));
    gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (entry.center) gtk_window_set_position(GTK_WINDOW(self->window), GTK_WIN_POS_CENTER);
    // A position needs both coordinates; with one of them missing the window stays where it would
    // be placed anyway.
    if (entry.x && entry.y) gtk_window_move(GTK_WINDOW(self->window), static_cast<gint>(*entry.x), static_cast<gint>(*entry.y));
    gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
    // delete-event is a request that can be held back; destroy reports that the window is really
    // going.
    g_signal_connect(self->window, "delete-event", G_CALLBACK(on_delete_event), self);
    g_signal_connect(self->window, "destroy", G_CALLBACK(on_main_window_destroy), self);

    // Loading starts after the handlers and scripts are in place, so the first page gets the
    // bridge and its load signals are seen.
    webkit_web_view_load_uri(self->view, app_page_uri(entry.url).c_str());
    gtk_widget_show_all(self->window);
    gtk_window_present(GTK_WINDOW(self->window));
    return std::unique_ptr<DesktopHost>(new DesktopHost(std::move(impl)));
}

DesktopHost::DesktopHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopHost::~DesktopHost() {
    if (impl_->window != nullptr) {
        // Without this, destroying the window would run on_main_window_destroy and stop a main
        // loop that is still in use. A handler added by track_window_open has other data, so it
        // stays and still clears its flag.
        g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
        gtk_widget_destroy(impl_->window);
    }
    if (impl_->first_document_script != nullptr) webkit_user_script_unref(impl_->first_document_script);
    if (impl_->content != nullptr) g_object_unref(impl_->content);
    // The context stays: WebKit may still finish requests of its scheme handler, which points here.
}

// Main thread. With the window closed `done` runs before this returns; otherwise it runs later
// from the main loop.
void DesktopHost::evaluate(const std::string& script, EvaluateResultFn done) {
    if (impl_->view == nullptr) {
        if (done) done(std::unexpected(std::string("the main window is closed")));
        return;
    }
    // An empty `done` becomes a null pointer: the handler below still collects the result and
    // frees it, but reports to nobody.
    auto* callback = done ? new EvaluateResultFn(std::move(done)) : nullptr;
    webkit_web_view_evaluate_javascript(
        impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* fn = static_cast<EvaluateResultFn*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (fn != nullptr) {
                if (value == nullptr) {
                    (*fn)(std::unexpected(std::string(error ? error->message : "evaluation failed")));
                } else {
                    // Undefined has no JSON form and is reported as "null". A boolean true arrives
                    // as "true", the text true with its quotation marks.
                    gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    (*fn)(std::string(json ? json : "null"));
                    g_free(json);
                }
            }
            if (value != nullptr) g_object_unref(value);
            g_clear_error(&error);
            delete fn;
        },
        callback);
}

// May be called from any thread: the script is built on the caller's and evaluated on the main
// one. A call on the main thread can run at once and so overtake events still queued by others.
void DesktopHost::emit(std::string event, std::string payload_json) {
    struct Emission {
        // A bare pointer, so the host must outlive the events still queued.
        DesktopHost* host;
        std::string script;
    };
    auto* emission = new Emission{this, event_delivery_script(event, payload_json)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* e = static_cast<Emission*>(data);
            // Once the window is closed, evaluate finds no view and the event is dropped without a
            // word.
            e->host->evaluate(e->script);
            return G_SOURCE_REMOVE;
        },
        emission, [](gpointer data) { delete static_cast<Emission*>(data); });
}

// An empty function takes the handler away, after which the next delete event closes the window
// directly.
void DesktopHost::set_close_request_handler(std::function<void()> handler) { impl_->close_handler = std::move(handler); }

void DesktopHost::set_load_finished_handler(std::function<void(const std::string&)> handler) {
    impl_->load_finished_handler = std::move(handler);
}

std::expected<void, std::string> DesktopHost::destroy_main_window() {
    if (impl_->window == nullptr) return std::unexpected(std::string("the main window is already closed"));
    // This sends no delete event, so the close handler is not asked again. The destroy signal runs
    // before the call returns: the pointers are then null, a running main loop has been told to
    // quit, and a second call gets the error above.
    gtk_widget_destroy(impl_->window);
    return {};
}

bool DesktopHost::page_process_lost() const { return impl_->page_process_lost; }
bool DesktopHost::window_open() const { return impl_->window != nullptr; }
const std::string& DesktopHost::label() const { return impl_->config.window.label; }
GtkWindow* DesktopHost::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* DesktopHost::view() const { return impl_->view; }

// Main thread. The signal keeps the address of `open`, so the flag must outlive the window. A null
// host or a closed window leaves it false.
void DesktopHost::track_window_open(DesktopHost* host, std::atomic<bool>& open) {
    const bool has_window = host != nullptr && host->window() != nullptr;
    open.store(has_window, std::memory_order_release);
    if (has_window) g_signal_connect(host->window(), "destroy", G_CALLBACK(on_window_destroyed), &open);
}

namespace {

std::optional<MonitorWorkArea> work_area_of(GdkMonitor* monitor) {
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // Sizes of zero or less must go before the unsigned casts below, where a negative one would
    // wrap to a huge number. A usable area of 1920 by 1040 at scale 2 becomes 3840 by 2080.
    if (scale <= 0 || area.width <= 0 || area.height <= 0) return std::nullopt;
    // GDK reports the work area in logical pixels; the fitting works on physical ones.
    return MonitorWorkArea{static_cast<double>(scale), area.x * scale, area.y * scale,
                           static_cast<std::uint32_t>(area.width) * static_cast<std::uint32_t>(scale),
                           static_cast<std::uint32_t>(area.height) * static_cast<std::uint32_t>(scale)};
}

}  // namespace

std::optional<MonitorWorkArea> primary_monitor_work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    // A primary monitor the display names decides alone, even when its numbers cannot be used.
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return work_area_of(primary);
    // Reached when the display names no primary monitor, as is common under Wayland. Monitors
    // without usable numbers are left out, so the list may be empty when monitor_to_fit gets it.
    DisplayMonitors monitors;
    for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i) {
        if (auto area = work_area_of(gdk_display_get_monitor(display, i))) monitors.all.push_back(*area);
    }
    return monitor_to_fit(monitors);
}

}  // namespace corv
