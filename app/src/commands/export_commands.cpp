#include "commands/export_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "export/export_job.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr std::string_view kWorkerFailed = "Native cutting export worker failed";

struct ExportRequest {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    ExportFormat format = ExportFormat::svg;
    bool mirror = false;
    std::uint64_t job_id = 0;
};

const RecordDecl<ExportRequest, 5> kExportRequest{
    "ExportRequest",
    {field<&ExportRequest::session, read_u64>("session"), field<&ExportRequest::revision, read_u64>("revision"),
     field<&ExportRequest::format, read_export_format>("format"), field<&ExportRequest::mirror, read_bool>("mirror"),
     field<&ExportRequest::job_id, read_u64>("jobId")}};

std::expected<ExportRequest, std::string> read_export_request(const nlohmann::json& v, RepeatCursor at) {
    return kExportRequest.read(v, at);
}

struct ExportArgs {
    ExportRequest request;
};

// The main window's save dialog, then the extension check of the chosen path.
ChooseSaveDestination main_window_save_dialog(std::shared_ptr<FileDialogFacility> dialogs) {
    return [dialogs = std::move(dialogs)](std::string_view default_name, std::string_view extension) {
        return choose_project_save_destination(dialogs.get(), default_name, extension);
    };
}

void export_body(CommandContext& context, const ExportArgs& args) {
    auto states = fetch_states<DocumentSessionsState, FilledJobs>(context);
    if (!states) return;
    auto [sessions, jobs] = *states;
    const ExportRequest& request = args.request;
    auto started = start_export_job(*sessions, *jobs, project_owner_text(), request.session, request.revision,
                                    request.job_id);
    if (!started) return context.reply.fail(std::move(started.error()));
    auto input = std::make_shared<ExportInput>(std::move(started->input));
    run_listed_job(context, ListedJob{jobs, request.job_id, started->cancel}, std::string(kWorkerFailed),
                   [sessions, input, request, choose = main_window_save_dialog(context.state<FileDialogFacility>())](
                       const CancelFlag& cancel) -> std::expected<nlohmann::json, std::string> {
                       auto saved = run_layout_export_job(std::move(*input), request.format, request.mirror, cancel,
                                                          choose, *sessions);
                       if (!saved) return std::unexpected(std::move(saved.error()));
                       if (!*saved) return nlohmann::json(nullptr);  // the user closed the dialog
                       return nlohmann::json(std::move(**saved));
                   });
}

}  // namespace

std::expected<void, std::string> register_export_commands(CommandTable& table) {
    return table.add(declare_command<ExportArgs>(
        {.name = "native_project_export_g150", .mode = CommandMode::async, .owner = Subsystem::export_files},
        {arg_record<&ExportArgs::request, read_export_request>("request")}, export_body));
}

}  // namespace corv
