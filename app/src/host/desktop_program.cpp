#include "host/desktop_program.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "color/color_math_selftest.hpp"
#include "common/program_heap.hpp"
#include "document/document_sessions.hpp"
#include "host/close_handshake.hpp"
#include "host/close_question.hpp"
#include "host/desktop_event_sink.hpp"
#include "host/desktop_host.hpp"
#include "host/display_loss.hpp"
#include "host/file_dialog_facility.hpp"
#include "host/setup_step.hpp"
#include "host/shared_page_storage.hpp"
#include "host/window_fit.hpp"
#include "shell/app_context.hpp"
#include "shell/command_dispatch.hpp"
#include "commands/command_registry.hpp"
#include "commands/smart_repair_commands.hpp"
#include "shell/main_window_close.hpp"
#include "shell/managed_states.hpp"
#include "shell/startup.hpp"

namespace corv {

namespace {

// Start-up has no dialog: the message goes to standard error and the process ends.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _exit(1);
}

// Everything the running program keeps. Created once, never destroyed: the process ends with
// _exit, so worker threads never race destructors of these.
struct Program {
    std::shared_ptr<StateRegistry> states;
    std::shared_ptr<GtkFileDialogFacility> dialogs = std::make_shared<GtkFileDialogFacility>();
    std::shared_ptr<DesktopWindowControl> window_control = std::make_shared<DesktopWindowControl>();
    std::shared_ptr<DesktopEventSink> events = std::make_shared<DesktopEventSink>();
    CommandDispatcher* dispatcher = nullptr;
    AppContext context;
    std::unique_ptr<DesktopHost> host;
};

gboolean run_setup_step(gpointer data) {
    auto* program = static_cast<Program*>(data);
    auto folders = run_setup_before_window(*program->states);
    if (!folders) stop("Corvenstead desktop setup failed: " + folders.error());

    WindowConfig entry = program->context.windows.front();
    fit_main_window(entry, primary_monitor_work_area());
    DesktopHostConfig config;
    config.assets = program->context.assets;
    config.policy = program->context.security_policy;
    config.channel = program->dispatcher;
    config.window = std::move(entry);
    config.web_data_folder = folders->data_folder / "WebView";
    config.shared_storage_file = folders->data_folder / kSharedStorageFileName;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        config.web_cache_folder = std::filesystem::path(cache) / kIdentifier;
    } else {
        config.web_cache_folder = folders->data_folder / "WebViewCache";
    }
    // A new page cannot release the Smart Repair sessions of the page it replaces.
    config.load_started = [states = program->states] { drop_page_smart_repair_sessions(*states); };
    auto host = DesktopHost::open(std::move(config));
    if (!host) stop("Corvenstead desktop setup failed: " + host.error());
    program->host = std::move(*host);
    program->dialogs->attach(program->host.get());
    program->window_control->attach(program->host.get());
    program->events->attach(program->host.get());
    // The sessions state exists from the setup step on; without it nothing can be vouched for.
    auto sessions = program->states->get<DocumentSessionsState>();
    install_close_handshake(*program->host,
                            {[sessions] { return !sessions || document_sessions_may_have_unsaved_work(*sessions); },
                             std::make_shared<GtkCloseQuestion>()});
    return G_SOURCE_REMOVE;
}

}  // namespace

void run_desktop_program(int argc, char** argv) {
    configure_program_heap();
    // 1. The verification switch answers alone: no environment change, no TLS, no window.
    if (is_verification_request(argc, argv)) _exit(check_color_math_at_startup() ? 0 : 1);

    // 2. to 4.
    if (auto prepared = prepare_startup_environment(); !prepared) stop(prepared.error());

    // 5. to 8. The twenty start-up states and the host's facilities (the file dialogs and the
    // main window's control, both reaching the window once the setup step has opened it), then
    // the command handler. States are looked up by type, so their order is not observable. Host
    // events (the update progress) reach the page through the window once it is open.
    auto* program = new Program();
    program->states = std::make_shared<StateRegistry>();
    register_startup_states(*program->states);
    program->states->add<FileDialogFacility>(program->dialogs);
    program->states->add<MainWindowControl>(program->window_control);
    program->states->add<HostEventSink>(program->events);
    auto table = build_command_table();
    if (!table) stop(table.error());
    program->dispatcher = new CommandDispatcher(*table, program->states);
    // A window left open after a large fill, portrait or export holds no more than its documents
    // need once the user has stopped: the heaps' free room goes back when the program is idle.
    program->dispatcher->give_back_heap_room_when_idle({kIdleGiveBackDelay, kIdleGiveBackAfterSweeps}, give_back_free_heap_room);

    // 9. The application context, on its own thread with an 8 MiB stack.
    auto context = build_app_context_on_context_thread(embedded_asset_table());
    if (!context) stop(context.error());
    program->context = std::move(*context);

    // 10. The application: the window system and its event loop. The program name is the window
    // class a desktop matches to the installed desktop entry (its StartupWMClass).
    g_set_prgname("corvenstead70u");
    if (!gtk_init_check(nullptr, nullptr)) stop(std::string(kDesktopStartFailed));
    end_program_on_display_loss();

    // 11. The event loop; the setup step runs at its first turn and opens the main window.
    g_idle_add_full(G_PRIORITY_HIGH, run_setup_step, program, nullptr);
    gtk_main();
    // The loop ends when the main window is gone. Nothing is saved at exit.
    handle_exit_event(*program->states);
    const int exit_code = 0;
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exit_code);
}

}  // namespace corv
