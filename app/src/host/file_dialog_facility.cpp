/*
 * Shows the toolkit's native file chooser for callers on other threads and brings them the user's
 * answer. pick packs the request with a promise, queues open_dialog on the default main loop and
 * blocks on the future; open_dialog builds the dialog there, and on_chooser_response fulfils the
 * promise. The call travels as a raw pointer from pick to the idle callback and on to the response
 * handler, each of which takes it back into a unique_ptr. show is pick narrowed to one file.
 */
#include "host/file_dialog_facility.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <variant>
#include <vector>

#include "host/desktop_host.hpp"

namespace corv {

// Each ASCII letter becomes a class of its two cases and everything else is copied, so "mp3" gives
// "*.[mM][pP]3".
std::string case_blind_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            pattern.push_back(c);
            continue;
        }
        pattern.push_back('[');
        pattern.push_back(g_ascii_tolower(c));
        pattern.push_back(g_ascii_toupper(c));
        pattern.push_back(']');
    }
    return pattern;
}

std::vector<std::filesystem::path> chosen_local_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    // The list and a reference to each file in it belong to this function; both are given back
    // together after the loop.
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* entry = files; entry != nullptr; entry = entry->next) {
        char* path = g_file_get_path(G_FILE(entry->data));
        // The path is null for a file with no local path, so the result can be shorter than the
        // selection, even empty.
        if (path != nullptr) paths.emplace_back(path);
        g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    return paths;
}

void release_answered_dialog(GtkNativeDialog* dialog) {
    // The idle callback runs on a later turn of the loop, and G_SOURCE_REMOVE makes it run once,
    // so exactly one reference is dropped.
    g_idle_add([](gpointer native) -> gboolean {
        g_object_unref(native);
        return G_SOURCE_REMOVE;
    }, dialog);
}

namespace {

// One request on its way to the dialog and back. It lives on the heap because it must outlast
// open_dialog for as long as the dialog is on screen.
struct DialogCall {
    DesktopHost* host = nullptr;
    FileDialogRequest request;
    std::promise<FileDialogPicks> answer;
};

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    // Closing the dialog counts as a cancel too: only the accept response reads the files.
    if (response != GTK_RESPONSE_ACCEPT) {
        call->answer.set_value(FileDialogCancelled{});
    } else {
        call->answer.set_value(chosen_local_paths(GTK_FILE_CHOOSER(native)));
    }
    // The answer arrives while the chooser still handles the click or key press that gave it;
    // dropping the last reference here would destroy the dialog under that event, and the toolkit
    // would then deliver the rest of it to a widget that is gone. It is released once that is done.
    release_answered_dialog(native);
}

gboolean open_dialog(gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    GtkWindow* parent = call->host != nullptr ? call->host->window() : nullptr;
    // The window can close between the queueing in pick and this callback, so it is looked up here
    // on the main thread. The promise has to be answered before returning, since the caller is
    // blocked on it.
    if (parent == nullptr || gtk_widget_get_window(GTK_WIDGET(parent)) == nullptr) {
        call->answer.set_value(std::unexpected(std::string(kMainWindowUnavailableText)));
        return G_SOURCE_REMOVE;
    }
    const FileDialogRequest& request = call->request;
    // A save request wins over its selection kind. Folder requests get no filter, as extensions
    // say nothing about folders.
    const bool folder = !request.save && request.selection == FileDialogSelection::folder;
    const GtkFileChooserAction action = request.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : folder     ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), parent, action, request.save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (!folder) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter_name.c_str());
        for (const std::string& extension : request.extensions) {
            gtk_file_filter_add_pattern(filter, case_blind_pattern(extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        gtk_file_chooser_set_filter(chooser, filter);
    }
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(
        chooser, !request.save && request.selection == FileDialogSelection::several_files ? TRUE : FALSE);
    if (request.save) {
        gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
        // The user picks an existing file on purpose only after saying so.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // From here the response handler owns the call. The reference from gtk_file_chooser_native_new
    // is kept until release_answered_dialog drops it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

}  // namespace

void GtkFileDialogFacility::attach(DesktopHost* host) {
    host_.store(host, std::memory_order_release);
    DesktopHost::track_window_open(host, window_open_);
}

bool GtkFileDialogFacility::main_window_available() const {
    // A snapshot only: the window may close right after, which is why open_dialog checks again.
    return window_open_.load(std::memory_order_acquire) && host_.load(std::memory_order_acquire) != nullptr;
}

FileDialogPicks GtkFileDialogFacility::pick(const FileDialogRequest& request) {
    // The dialog answers through the main loop: waiting for it on the loop's own thread would never end.
    if (g_main_context_is_owner(g_main_context_default())) {
        return std::unexpected(std::string("File dialogs cannot be shown from the window thread"));
    }
    auto call = std::make_unique<DialogCall>();
    call->host = host_.load(std::memory_order_acquire);
    call->request = request;
    // The future is taken before the call is handed over: the main thread may answer and free the
    // call before this thread reaches its next line.
    std::future<FileDialogPicks> answer = call->answer.get_future();
    g_idle_add_full(G_PRIORITY_DEFAULT, open_dialog, call.release(), nullptr);
    return answer.get();
}

FileDialogResult GtkFileDialogFacility::show(const FileDialogRequest& request) {
    FileDialogRequest one = request;
    // Overrides whatever selection the caller set; the save flag and the other fields stay as
    // given.
    one.selection = FileDialogSelection::one_file;
    auto picked = pick(one);
    if (!picked) return std::unexpected(std::move(picked.error()));
    if (std::holds_alternative<FileDialogCancelled>(*picked)) return FileDialogCancelled{};
    auto& paths = std::get<std::vector<std::filesystem::path>>(*picked);
    // An accepted choice without a local path is an error, kept apart from a cancel.
    if (paths.empty()) return std::unexpected(std::string("The chosen file is not a local file"));
    return std::move(paths.front());
}

}  // namespace corv
