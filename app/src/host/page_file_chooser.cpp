#include "host/page_file_chooser.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "host/file_dialog_facility.hpp"

namespace corv {

namespace {

bool plain_extension(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isalnum(c); });
}

// "type/subtype" or "type/*": each part begins with a letter or digit and holds token characters;
// "*" stands only as the whole subtype.
bool plain_media_type(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const auto token = [](std::string_view part) {
        return !part.empty() && g_ascii_isalnum(part.front()) && std::all_of(part.begin(), part.end(), [](char c) {
            return g_ascii_isalnum(c) || c == '.' || c == '+' || c == '-' || c == '_';
        });
    };
    const std::string_view subtype = text.substr(slash + 1);
    return token(text.substr(0, slash)) && (subtype == "*" || token(subtype));
}

void add_once(std::vector<std::string>& list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

AcceptList parse_accept_list(std::string_view accept) {
    AcceptList list;
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        std::string_view token = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        while (!token.empty() && g_ascii_isspace(token.front())) token.remove_prefix(1);
        while (!token.empty() && g_ascii_isspace(token.back())) token.remove_suffix(1);
        std::string lower(token);
        for (char& c : lower) c = g_ascii_tolower(c);
        if (lower.starts_with('.') && plain_extension(std::string_view(lower).substr(1))) {
            add_once(list.extensions, lower.substr(1));
        } else if (plain_media_type(lower)) {
            add_once(list.media_types, lower);
        }
    }
    return list;
}

std::string page_file_filter_name(const std::vector<std::string>& extensions) {
    std::string name;
    for (const std::string& extension : extensions) {
        if (!name.empty()) name += ", ";
        name += "." + extension;
    }
    return name;
}

namespace {

void on_page_input_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    const std::vector<std::filesystem::path> chosen =
        response == GTK_RESPONSE_ACCEPT ? chosen_local_paths(GTK_FILE_CHOOSER(native)) : std::vector<std::filesystem::path>{};
    if (chosen.empty()) {
        webkit_file_chooser_request_cancel(request);
    } else {
        std::vector<const gchar*> paths;
        for (const std::filesystem::path& path : chosen) paths.push_back(path.c_str());
        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, paths.data());
    }
    g_object_unref(request);
    release_answered_dialog(native);
}

void show_dialog(WebKitWebView* view, WebKitFileChooserRequest* request, AcceptList accepted) {
    for (const gchar* const* type = webkit_file_chooser_request_get_mime_types(request); type && *type; ++type) {
        if (plain_media_type(*type)) add_once(accepted.media_types, *type);
    }
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(kPageFileDialogTitle, parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (!accepted.extensions.empty() || !accepted.media_types.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = page_file_filter_name(accepted.extensions);
        for (const std::string& type : accepted.media_types) name += (name.empty() ? "" : ", ") + type;
        gtk_file_filter_set_name(filter, name.c_str());
        for (const std::string& extension : accepted.extensions) {
            gtk_file_filter_add_pattern(filter, case_blind_pattern(extension).c_str());
        }
        for (const std::string& type : accepted.media_types) gtk_file_filter_add_mime_type(filter, type.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        gtk_file_chooser_set_filter(chooser, filter);
    }
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The request's reference, taken when the view asked, goes with the answer.
    g_signal_connect(dialog, "response", G_CALLBACK(on_page_input_chooser_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_accept_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    auto* view = WEBKIT_WEB_VIEW(source);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
    std::string accept;
    if (value != nullptr && jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        accept = text != nullptr ? text : "";
        g_free(text);
    }
    if (value != nullptr) g_object_unref(value);
    show_dialog(view, request, parse_accept_list(accept));
}

}  // namespace

bool answer_page_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request) {
    // Read once: the next input's click records its own.
    static constexpr std::string_view kTakeAccept =
        "(() => { const a = window.__corvFileAccept; delete window.__corvFileAccept;"
        " return typeof a === 'string' ? a : ''; })()";
    webkit_web_view_evaluate_javascript(view, kTakeAccept.data(), static_cast<gssize>(kTakeAccept.size()), nullptr,
                                        nullptr, nullptr, on_accept_read, g_object_ref(request));
    return true;
}

}  // namespace corv
