/*
 * Turns page requests into saved cutting files, cutter plans and SVG inspections. The layout and
 * tile commands share run_export_command, which reads the session and lists the job, then writes
 * on a worker through a save dialog, and export_answer settles the reply. They differ only in the
 * write step they pass to it. The plan and inspection commands need no session, job id or dialog:
 * they compute from their request alone and reply with JSON text.
 */
#include "commands/export_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "common/json.hpp"

#include "export/cutter_plan_task.hpp"
#include "export/export_job.hpp"
#include "export/svg_decimal_check.hpp"
#include "export/tile_documents.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "common/file_dialogs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Both file commands hand this one text to run_listed_job.
constexpr std::string_view kWorkerFailed = "Native cutting export worker failed";

struct ExportRequest {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    ExportFormat format = ExportFormat::svg;
    bool mirror = false;
    std::uint64_t job_id = 0;
};

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<ExportRequest, 5> kExportRequest{
    "Request",
    {field<&ExportRequest::session, read_u64>("session"), field<&ExportRequest::revision, read_u64>("revision"),
     field<&ExportRequest::format, read_export_format>("format"), field<&ExportRequest::mirror, read_bool>("mirror"),
     field<&ExportRequest::job_id, read_u64>("jobId")}};

// A plain function around the record, because the argument declaration takes its reader as a
// template argument. The cursor is passed through so that the record's own fields are read with it
// too.
std::expected<ExportRequest, std::string> read_export_request(const nlohmann::json& v, RepeatCursor at) {
    return kExportRequest.read(v, at);
}

struct ExportArgs {
    ExportRequest request;
};

// The main window's save dialog, then the checks of the chosen path.
ChooseSaveDestination main_window_save_dialog(std::shared_ptr<FileDialogFacility> dialogs,
                                              std::filesystem::path library_root) {
    // The closure is called later, on the worker, so it owns its reference to the dialog facility
    // and its own path. The raw pointer given to the call stays valid for as long as the closure
    // lives.
    return [dialogs = std::move(dialogs), library_root = std::move(library_root)](std::string_view default_name,
                                                                                  std::string_view extension) {
        return choose_project_save_destination(dialogs.get(), library_root, default_name, extension);
    };
}

// The job's answer once its work is done. A file that replaced its destination is the answer
// whatever the job table meets afterwards (it stays saved); any other outcome of a job whose table
// lock is broken is "Native jobs unavailable", since the job cannot be unlisted.
// The file's answer was made before the file took its place, so that moving it here cannot fail.
std::expected<nlohmann::json, std::string> export_answer(std::expected<std::optional<nlohmann::json>, std::string> saved,
                                                         const FilledJobs& jobs) {
    // Two layers are tested: the outer one says the work did not fail, the inner one that a file
    // was written. The order of the tests is the rule. With a broken table lock, a written file
    // still gives its answer, while a closed dialog or a failed write both give "Native jobs
    // unavailable".
    if (saved && *saved) return std::move(**saved);
    if (jobs.mutex.poisoned()) return std::unexpected(std::string("Native jobs unavailable"));
    // Reached only with a sound table lock, so the write's own error text gets to the page.
    if (!saved) return std::unexpected(std::move(saved.error()));
    return nlohmann::json(nullptr);  // the user closed the dialog
}

// The job frame both file commands share: the session read and the job listed under the page's id,
// then `write(input, cancel, choose, sessions)` on a blocking worker, answered as export_answer says.
template <class Write>
void run_export_command(CommandContext& context, std::uint64_t session, std::uint64_t revision,
                        std::uint64_t job_id, Write write) {
    auto states = fetch_states<DocumentSessionsState, FilledJobs>(context);
    if (!states) return;
    auto [sessions, jobs] = *states;
    // Runs before a worker is involved, so a refused session, revision or job id is answered at
    // once and no dialog opens.
    auto started = start_export_job(*sessions, *jobs, project_owner_text(), session, revision, job_id);
    if (!started) return context.reply.fail(std::move(started.error()));
    // Held by pointer because the task below is a const closure: it can still move the input out
    // through the pointer. That move empties the input, so the task can do its work only once.
    auto input = std::make_shared<ExportInput>(std::move(started->input));
    // The flag comes from start_export_job and is the one listed under the page's job id, so a
    // cancel sent for that id reaches the running write.
    run_listed_job(context, ListedJob{jobs, job_id, started->cancel}, std::string(kWorkerFailed),
                   [sessions, jobs, input, write = std::move(write),
                    choose = main_window_save_dialog(context.state<FileDialogFacility>(),
                                                     library_folder_of(context.state<DesignLibrary>()))](const CancelFlag& cancel) {
                       // The write finishes before export_answer looks at the table's lock, so a
                       // lock broken during the write is noticed as well.
                       return export_answer(write(std::move(*input), cancel, choose, *sessions), *jobs);
                   });
}

void export_body(CommandContext& context, const ExportArgs& args) {
    const ExportRequest& request = args.request;
    // The lambda captures `request` by value although it is a reference here, so the worker has
    // its own copy after `args` are gone.
    run_export_command(context, request.session, request.revision, request.job_id,
                       [request](ExportInput&& input, const CancelFlag& cancel, const auto& choose, auto& sessions) {
                           return run_layout_export_job(std::move(input), request.format, request.mirror, cancel,
                                                        choose, sessions);
                       });
}

// Carries the tile choices where an export carries its format; the other fields serve the same
// purpose in the shared frame.
struct TileRequest {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    bool mirror = false;
    Choices choices;
    std::uint64_t job_id = 0;
};

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<TileRequest, 5> kTileRequest{
    "Request",
    {field<&TileRequest::session, read_u64>("session"), field<&TileRequest::revision, read_u64>("revision"),
     field<&TileRequest::mirror, read_bool>("mirror"), field<&TileRequest::choices, read_tile_choices>("choices"),
     field<&TileRequest::job_id, read_u64>("jobId")}};

// Needed as a named function for the same reason as read_export_request.
std::expected<TileRequest, std::string> read_tile_request(const nlohmann::json& v, RepeatCursor at) {
    return kTileRequest.read(v, at);
}

struct TileArgs {
    TileRequest request;
};

void tiles_body(CommandContext& context, const TileArgs& args) {
    const TileRequest& request = args.request;
    // The write step copies the whole request, tile choices included, and so does not refer to
    // `args` on the worker.
    run_export_command(context, request.session, request.revision, request.job_id,
                       [request](ExportInput&& input, const CancelFlag& cancel, const auto& choose, auto& sessions) {
                           return run_tile_export_job(std::move(input), request.choices, request.mirror, cancel,
                                                      choose, sessions);
                       });
}

struct PlanArgs {
    CutterRequest request;
};

void cutter_plan_body(CommandContext& context, PlanArgs&& args) {
    // An unlisted job: the request has no job id, so native_filled_cancel has nothing to name it
    // by.
    run_job(context, "Cutter planning stopped",
            [request = std::make_shared<CutterRequest>(std::move(args.request))] {
                // The plan is turned into JSON text inside the task, so that the writing of a
                // large plan also stays off the dispatching thread.
                return written_reply(run_cutter_plan_task(*request),
                                     [](const CutterPlan& plan) { return write_cutter_plan_json(plan, false); });
            });
}

struct ExportInspectArgs {
    SvgDecimalRequest request;
};

void svg_inspect_body(CommandContext& context, ExportInspectArgs&& args) {
    // The return type is spelled out because the two returns have different types, an error and a
    // JsonText, and the compiler could not deduce one from them.
    run_job(context, "Exact SVG validation stopped",
            [request = std::make_shared<SvgDecimalRequest>(std::move(args.request))]()
                -> std::expected<JsonText, std::string> {
                auto inspection = inspect_svg_decimal_r19(*request);
                if (!inspection) return std::unexpected(std::move(inspection.error()));
                return JsonText{write_svg_decimal_inspection(*inspection)};
            });
}

// The shared spec of the four rows. Each body starts a job for its work, so no offload is asked
// for.
constexpr CommandSpec export_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::export_files};
}

}  // namespace

std::expected<void, std::string> register_export_commands(CommandTable& table) {
    // Readers given to arg_record_unrepeated take a RepeatCursor beside the value, as the two
    // defined above do. A new row has to pair its reader with the matching declaration.
    return add_rows(table,
                    {
                        declare_command<ExportArgs>(export_command("native_project_export_g150"),
                                                    {arg_record_unrepeated<&ExportArgs::request, read_export_request>("request")},
                                                    export_body),
                        declare_command<TileArgs>(export_command("native_project_tiles_g151"),
                                                  {arg_record_unrepeated<&TileArgs::request, read_tile_request>("request")},
                                                  tiles_body),
                        declare_command<PlanArgs>(export_command("native_cutter_plan"),
                                                  {arg_record<&PlanArgs::request, read_cutter_request>("request")},
                                                  cutter_plan_body),
                        declare_command<ExportInspectArgs>(
                            export_command("native_svg_decimal_inspect"),
                            {arg_record<&ExportInspectArgs::request, read_svg_decimal_request>("request")},
                            svg_inspect_body),
                    });
}

}  // namespace corv
