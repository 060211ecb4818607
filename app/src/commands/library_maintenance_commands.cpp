/*
 * Connects four library commands to the tasks that do their work. Registration adds one row per
 * command, binding JSON argument names to struct fields and to a body. A body fetches the shared
 * DesignLibrary state, returns when that fails, and otherwise gives run_job a closure that holds
 * the library handle and turns the task's result into a JSON reply. The restore also checks its
 * arguments before it touches the state.
 */
#include "commands/library_maintenance_commands.hpp"

#include <utility>

#include "common/file_dialog_service.hpp"
#include "common/json.hpp"
#include "library/library_integrity.hpp"
#include "library/library_portable_export.hpp"
#include "library/library_quarantine.hpp"
#include "library/library_save.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Fixes the mode and the owner for the rows below, so that they differ only in name, arguments and
// body.
constexpr CommandSpec library_maintenance_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::library};
}

struct PortableExportArgs {
    std::string item_id;
};

struct VerifyArgs {
    bool repair = false;
};

struct RestoreArgs {
    std::string hash;
    std::string kind;
};

void portable_export_body(CommandContext& context, PortableExportArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    // The command has already been answered when a state is not registered, so this return must
    // not add a second reply.
    if (!states) return;
    auto [library] = *states;
    // The closure holds the library handle, the dialogs and the id as its own values, because the
    // job may still run after context and args are gone. The plain pointer from dialogs.get()
    // stays usable for the same reason.
    run_job(context, std::string(kPortableExportFailedText),
            [handle = library->library, dialogs = context.state<FileDialogFacility>(),
             id = std::move(args.item_id)]() -> std::expected<nlohmann::json, std::string> {
                // The result has two layers. An outer error becomes the job's failure, an empty
                // inner value becomes JSON null, and a filled one is moved out as the reply, which
                // is why the last return dereferences twice.
                auto written = library_export_portable_task(*handle, dialogs.get(), id);
                if (!written) return std::unexpected(std::move(written.error()));
                // A closed dialog is the page's cancel: null.
                if (!*written) return nlohmann::json(nullptr);
                return std::move(**written);  // made before the file took its place
            });
}

void verify_body(CommandContext& context, VerifyArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // Only the flag is copied out of args. The task's result and the function that writes it as
    // JSON go to written_reply together, as in the two bodies below.
    run_job(context, std::string(kIntegrityCheckFailedText), [handle = library->library, repair = args.repair] {
        return written_reply(library_verify_integrity_task(*handle, repair), integrity_report_json);
    });
}

void quarantine_list_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kQuarantineListFailedText), [handle = library->library] {
        return written_reply(library_quarantine_list_task(*handle), quarantine_list_json);
    });
}

void quarantine_restore_body(CommandContext& context, RestoreArgs&& args) {
    // Refused before any task: the page only offers digests it listed, in their own form.
    if (!is_recovery_identity(args.hash, args.kind)) return context.reply.fail(std::string(kInvalidRecoveryIdentityText));
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kQuarantineRestoreFailedText),
            [handle = library->library, args = std::move(args)] {
                // The closure owns args by now, so hash and kind stay valid for the whole task.
                // The identity check had to come before that move.
                return written_reply(library_quarantine_restore_task(*handle, args.hash, args.kind),
                                     library_save_reply_json);
            });
}

}  // namespace

// Passes on the outcome of add_rows unchanged, so a failed registration reaches the caller as the
// error text.
std::expected<void, std::string> register_library_maintenance_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<PortableExportArgs>(library_maintenance_command("library_export_portable_v1"),
                                        {arg<&PortableExportArgs::item_id>("itemId")}, portable_export_body),
            declare_command<VerifyArgs>(library_maintenance_command("library_verify_integrity_v1"),
                                        {arg<&VerifyArgs::repair>("repair")}, verify_body),
            declare_command<NoArgs>(library_maintenance_command("library_quarantine_list_v1"), {},
                                    quarantine_list_body),
            declare_command<RestoreArgs>(library_maintenance_command("library_quarantine_restore_v1"),
                                         {arg<&RestoreArgs::hash>("hash"), arg<&RestoreArgs::kind>("kind")},
                                         quarantine_restore_body),
        });
}

}  // namespace corv
