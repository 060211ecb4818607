#include "host/close_question.hpp"

#include <gtk/gtk.h>

#include <string>
#include <utility>

namespace corv {

namespace {

struct Asked {
    std::function<void(bool)> answered;
    GtkWindow** shown;
};

gboolean destroy_dialog(gpointer dialog) {
    gtk_widget_destroy(GTK_WIDGET(dialog));  // nothing more when its window took it along already
    g_object_unref(dialog);
    return G_SOURCE_REMOVE;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* asked = static_cast<Asked*>(data);
    auto answered = std::move(asked->answered);
    asked->answered = nullptr;
    *asked->shown = nullptr;
    // The dialog goes before the answer runs, which may destroy the window it belongs to. It is
    // hidden now and destroyed once the click or key press that answered it has been handled:
    // destroyed under that event, the rest of it would reach a widget that is gone.
    gtk_widget_hide(GTK_WIDGET(dialog));
    g_idle_add(destroy_dialog, g_object_ref(dialog));
    if (answered) answered(response == GTK_RESPONSE_ACCEPT);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* asked = static_cast<Asked*>(data);
    // Destroyed with its window before any answer: nothing was chosen.
    if (asked->answered) {
        *asked->shown = nullptr;
        auto answered = std::move(asked->answered);
        asked->answered = nullptr;
        answered(false);
    }
}

}  // namespace

void GtkCloseQuestion::ask(GtkWindow* over, std::function<void(bool close)> answered) {
    if (shown_ != nullptr) {
        gtk_window_present(shown_);
        return;
    }
    const std::string title(kCloseQuestionTitle);
    const std::string text(kCloseQuestionText);
    // The title is the dialog's headline as well: desktops that draw message dialogs without a
    // title bar would hide it otherwise.
    GtkWidget* dialog = gtk_message_dialog_new(over, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Close", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    auto* asked = new Asked{std::move(answered), &shown_};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), asked);
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), asked,
                          [](gpointer data, GClosure*) { delete static_cast<Asked*>(data); }, static_cast<GConnectFlags>(0));
    shown_ = GTK_WINDOW(dialog);
    gtk_widget_show_all(dialog);
    // Enter or a stray key press must not close: the safe answer has the focus.
    if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL)) {
        gtk_widget_grab_focus(cancel);
    }
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace corv
