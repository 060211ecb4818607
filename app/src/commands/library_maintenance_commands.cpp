#include "commands/library_maintenance_commands.hpp"

#include <utility>

#include "library/library_integrity.hpp"
#include "library/library_quarantine.hpp"
#include "library/library_save.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr CommandSpec library_maintenance_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::library};
}

template <class T, class Writer>
std::expected<JsonText, std::string> written(std::expected<T, std::string> result, Writer write) {
    if (!result) return std::unexpected(std::move(result.error()));
    auto text = write(*result);
    if (!text) return std::unexpected(std::move(text.error()));
    return JsonText{std::move(*text)};
}

struct VerifyArgs {
    bool repair = false;
};

struct RestoreArgs {
    std::string hash;
    std::string kind;
};

void verify_body(CommandContext& context, VerifyArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kIntegrityCheckFailedText), [handle = library->library, repair = args.repair] {
        return written(library_verify_integrity_task(*handle, repair), integrity_report_json);
    });
}

void quarantine_list_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kQuarantineListFailedText), [handle = library->library] {
        return written(library_quarantine_list_task(*handle), quarantine_list_json);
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
                return written(library_quarantine_restore_task(*handle, args.hash, args.kind), library_save_reply_json);
            });
}

}  // namespace

std::expected<void, std::string> register_library_maintenance_commands(CommandTable& table) {
    return add_rows(
        table,
        {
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
