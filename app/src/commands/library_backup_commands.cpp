#include "commands/library_backup_commands.hpp"

#include <optional>
#include <utility>

#include "library/library_backup_export.hpp"
#include "library/library_backup_restore.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr std::string_view kBackupExportFailed = "Backup export task failed";
constexpr std::string_view kBackupRestoreFailed = "Backup restore task failed";

void backup_export_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kBackupExportFailed),
            [handle = library->library, dialogs = context.state<FileDialogFacility>()]()
                -> std::expected<JsonText, std::string> {
                auto exported = library_backup_export_task(*handle, dialogs.get());
                if (!exported) return std::unexpected(std::move(exported.error()));
                if (!*exported) return JsonText{"null"};
                return JsonText{backup_export_reply_json(**exported)};
            });
}

void backup_restore_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kBackupRestoreFailed),
            [handle = library->library, dialogs = context.state<FileDialogFacility>()]()
                -> std::expected<JsonText, std::string> {
                auto restored = library_backup_restore_task(*handle, dialogs.get());
                if (!restored) return std::unexpected(std::move(restored.error()));
                if (!*restored) return JsonText{"null"};
                return JsonText{backup_restore_report_json(**restored)};
            });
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
