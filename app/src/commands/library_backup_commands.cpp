/*
 * Runs backup export and restore as library jobs through one shared helper. The helper takes the
 * library handle, the dialog facility and the event sink from the context, runs the given task
 * with them, and turns its outcome into an error, a JSON null or a reply text. The two bodies
 * differ only in their task, failure sentence and reply maker.
 */
#include "commands/library_backup_commands.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "library/library_backup_export.hpp"
#include "library/library_backup_restore.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Handed to run_job for a task that does not complete; an error the task itself returns keeps its
// own text.
constexpr std::string_view kBackupExportFailed = "Backup export task failed";
constexpr std::string_view kBackupRestoreFailed = "Backup restore task failed";

// A library task that asks for a file first (and tells the page once one was chosen): its reply,
// or null when the user cancelled the dialog.
template <class Task, class Reply>
void run_library_dialog_task(CommandContext& context, std::string_view failure, Task task, Reply reply) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // The job captures its handles by value and nothing of `context`, so it does not depend on the
    // command body still being on the stack when it runs.
    run_job(context, std::string(failure),
            [handle = library->library, dialogs = context.state<FileDialogFacility>(),
             events = context.state<HostEventSink>(), task, reply]() -> std::expected<JsonText, std::string> {
                auto done = task(*handle, dialogs.get(), events.get());
                if (!done) return std::unexpected(std::move(done.error()));
                // `done` has two layers: the expected carries a failure, and the optional inside
                // it tells a cancelled dialog from a result. A cancel is therefore a successful
                // answer, not an error.
                if (!*done) return JsonText{"null"};
                // The result is passed as a modifiable lvalue, which is what lets the export's
                // reply maker move its text out.
                return JsonText{reply(**done)};
            });
}

void backup_export_body(CommandContext& context, const NoArgs&) {
    // The reply text was written before the archive took its place: it is moved, never made, here.
    run_library_dialog_task(context, kBackupExportFailed, library_backup_export_task,
                            [](BackupExportReply& reply) { return std::move(reply.text); });
}

void backup_restore_body(CommandContext& context, const NoArgs&) {
    run_library_dialog_task(context, kBackupRestoreFailed, library_backup_restore_task, backup_restore_report_json);
}

}  // namespace

std::expected<void, std::string> register_library_backup_commands(CommandTable& table) {
    return add_rows(table, {
                               declare_command<NoArgs>({.name = "library_backup_export_v1",
                                                        .mode = CommandMode::async,
                                                        .owner = Subsystem::library},
                                                       {}, backup_export_body),
                               declare_command<NoArgs>({.name = "library_backup_restore_v1",
                                                        .mode = CommandMode::async,
                                                        .owner = Subsystem::library},
                                                       {}, backup_restore_body),
                           });
}

}  // namespace corv
