/*
 * Answers a page's file input with a native dialog whose filter follows the input's accept list.
 * answer_page_file_chooser starts a script in the page, on_accept_read checks what it returned,
 * show_dialog builds the filter and the dialog, and on_page_input_chooser_response hands over the
 * files or cancels. An extra reference to the request travels along this chain as callback data
 * and is dropped by the step that answers it. The page's record is only a hint, used when it
 * agrees with the request.
 */
#include "host/page_file_chooser.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "common/color_text.hpp"
#include "host/file_dialog_facility.hpp"

namespace corv {

namespace {

// Letters and digits only, so no wildcard character reaches the filter's pattern. An item such as
// ".tar.gz" fails on its inner dot.
bool plain_extension(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isalnum(c); });
}

// "type/subtype" or "type/*": each part begins with a letter or digit and holds token characters;
// "*" stands only as the whole subtype.
bool plain_media_type(std::string_view text) {
    // Splits at the first slash; a second one lands in the subtype and fails there, as a slash is
    // no token character. "image/svg+xml" passes, "a/b/c" does not.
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
        // The last item needs its own case: npos + 1 wraps to 0, so the substring would be the
        // whole text again and the loop would never end.
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        while (!token.empty() && g_ascii_isspace(token.front())) token.remove_prefix(1);
        while (!token.empty() && g_ascii_isspace(token.back())) token.remove_suffix(1);
        const std::string lower = ascii_lower(token);
        if (lower.starts_with('.') && plain_extension(std::string_view(lower).substr(1))) {
            add_once(list.extensions, lower.substr(1));
        } else if (plain_media_type(lower)) {
            add_once(list.media_types, lower);
        }
    }
    return list;
}

// With ".json,image/png" clicked and "image/png" requested, the result has both the extension and
// the type. If the request also names "text/plain", the lists differ and the request's two types
// are used without the extension.
AcceptList accept_list_for_request(const std::optional<ClickedFileInput>& clicked,
                                   const std::vector<std::string>& request_types, bool request_multiple) {
    AcceptList requested;
    for (const std::string& type : request_types) {
        std::string lower = ascii_lower(type);
        // The same check and lower-casing as in parse_accept_list, so that the two lists can be
        // compared as text.
        if (plain_media_type(lower)) add_once(requested.media_types, std::move(lower));
    }
    if (!clicked || clicked->multiple != request_multiple) return requested;
    AcceptList list = parse_accept_list(clicked->accept);
    const auto within = [](const std::vector<std::string>& some, const std::vector<std::string>& all) {
        return std::all_of(some.begin(), some.end(),
                           [&](const std::string& type) { return std::find(all.begin(), all.end(), type) != all.end(); });
    };
    // Inclusion both ways compares the lists as sets, whatever their order. Two empty lists agree,
    // so a clicked ".json" survives a request that names no media types.
    if (!within(list.media_types, requested.media_types) || !within(requested.media_types, list.media_types)) {
        return requested;
    }
    return list;
}

// An empty list gives an empty name, which show_dialog then fills from the media types.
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
    // A cancel and an accepted choice without local paths end the same way: the request is still
    // answered, as cancelled.
    if (chosen.empty()) {
        webkit_file_chooser_request_cancel(request);
    } else {
        std::vector<const gchar*> paths;
        // These pointers borrow from the strings in chosen, which must stay unchanged until the
        // request has been given them. The array ends with a null, as the call takes no count.
        for (const std::filesystem::path& path : chosen) paths.push_back(path.c_str());
        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, paths.data());
    }
    // Gives back the reference taken in answer_page_file_chooser, now that the request has its
    // answer.
    g_object_unref(request);
    release_answered_dialog(native);
}

void show_dialog(WebKitWebView* view, WebKitFileChooserRequest* request, const std::optional<ClickedFileInput>& clicked) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    // The view left its window (closed while the page's accept list was being read): a dialog
    // would stand over nothing, and no page is left to take its answer.
    if (parent == nullptr || gtk_widget_get_window(top) == nullptr) {
        webkit_file_chooser_request_cancel(request);
        g_object_unref(request);
        return;
    }
    std::vector<std::string> request_types;
    // Handles a null list as well as one that ends at its null entry.
    for (const gchar* const* type = webkit_file_chooser_request_get_mime_types(request); type && *type; ++type) {
        request_types.emplace_back(*type);
    }
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    const AcceptList accepted = accept_list_for_request(clicked, request_types, multiple);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(kPageFileDialogTitle, parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Without any accepted kind no filter is set and all files show; a filter with no rules would
    // match none.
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
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The request's reference, taken when the view asked, goes with the answer.
    g_signal_connect(dialog, "response", G_CALLBACK(on_page_input_chooser_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_accept_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    auto* view = WEBKIT_WEB_VIEW(source);
    // Null when the script failed. The error is not kept: clicked stays empty and the dialog opens
    // with the request's own media types.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
    std::optional<ClickedFileInput> clicked;
    if (value != nullptr && jsc_value_is_object(value)) {
        JSCValue* accept = jsc_value_object_get_property(value, "accept");
        JSCValue* multiple = jsc_value_object_get_property(value, "multiple");
        // The record counts only when both properties have the expected type; a partial one is
        // ignored whole.
        if (accept != nullptr && jsc_value_is_string(accept) && multiple != nullptr && jsc_value_is_boolean(multiple)) {
            gchar* text = jsc_value_to_string(accept);
            clicked = ClickedFileInput{text != nullptr ? text : "", jsc_value_to_boolean(multiple) != FALSE};
            g_free(text);
        }
        if (accept != nullptr) g_object_unref(accept);
        if (multiple != nullptr) g_object_unref(multiple);
    }
    if (value != nullptr) g_object_unref(value);
    // Runs whatever the script gave, since the request must be answered and its reference dropped.
    show_dialog(view, request, clicked);
}

}  // namespace

bool answer_page_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request) {
    // Read once: the next input's click records its own.
    static constexpr std::string_view kTakeAccept =
        "(() => { const a = window.__corvFileAccept; delete window.__corvFileAccept;"
        " return a !== null && typeof a === 'object' && typeof a.accept === 'string' && typeof a.multiple === 'boolean'"
        " ? {accept: a.accept, multiple: a.multiple} : null; })()";
    // The script's result arrives after this handler has returned, so the request gets a reference
    // of its own to stay alive until the dialog's answer.
    webkit_web_view_evaluate_javascript(view, kTakeAccept.data(), static_cast<gssize>(kTakeAccept.size()), nullptr,
                                        nullptr, nullptr, on_accept_read, g_object_ref(request));
    // Tells the view that the request is taken care of, though the answer comes later; false would
    // let its default chooser open as well.
    return true;
}

}  // namespace corv
