/*
 * Registers one async command and carries a single image import from its checks to its finished
 * reply. The body fetches the shared states, then start_project_image_import either refuses at
 * once or returns a started import with its job id and cancel flag. run_listed_job takes over with
 * a callback that performs the import and then finishes it under the same id. The started import
 * sits in a shared_ptr owned by the callback, because the body returns before the work is done.
 */
#include "commands/artwork_import_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"

#include "artwork/project_image_import.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/file_grants.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr std::string_view kImportWorkerFailed = "Native image import worker failed";

struct ImportArgs {
    ImageImportRequest request;
    // The Text Studio's sealed draft of the lettering in the granted file; absent for other artwork.
    std::optional<SharedJson> sealed_draft;
    // The page's name for the import's step; missing or null for none.
    std::optional<std::string> step_label;
};

void import_body(CommandContext& context, const ImportArgs& args) {
    auto states = fetch_states<Files, DocumentSessionsState, FilledJobs>(context);
    if (!states) return;
    auto [files, sessions, jobs] = *states;
    // An absent draft is passed on as a default-constructed SharedJson, while an absent label
    // stays an empty optional.
    auto started = start_project_image_import(*sessions, *jobs, std::string(project_owner_text()), args.request,
                                              file_grant_taker(files, kArtworkGrantUnavailable),
                                              args.sealed_draft.value_or(SharedJson{}), args.step_label);
    if (!started) return context.reply.fail(std::move(started.error()));
    // Read before *started is moved from below, since both the listing and the callback need the
    // id afterwards.
    const std::uint64_t job_id = started->job_id;
    auto shared = std::make_shared<StartedImageImport>(std::move(*started));
    // The flag is copied out of the task, which must stay whole until the callback moves it into
    // the run.
    ListedJob job{jobs, job_id, shared->task.cancel};
    run_listed_job(context, std::move(job), std::string(kImportWorkerFailed),
                   [sessions, jobs, job_id, shared](const CancelFlag& cancel) {
                       // Stays empty when the run throws, so the finishing step can tell a crash
                       // from a run that returned an error sentence.
                       std::optional<std::expected<JsonText, std::string>> result;
                       try {
                           // This empties the shared task, so the callback can do its work only
                           // once.
                           result = run_project_image_import(*sessions, std::move(shared->task));
                       } catch (...) {
                           result.reset();  // ended without a result
                       }
                       // Unlists the job itself, and answers a poisoned registry with its own sentence.
                       return finish_project_image_import(*jobs, job_id, cancel, std::move(result));
                   });
}

}  // namespace

std::expected<void, std::string> register_artwork_import_command(CommandTable& table) {
    return table.add(declare_command<ImportArgs>(
        {.name = "native_project_import_image_g147", .mode = CommandMode::async, .owner = Subsystem::artwork},
        {arg_record_unrepeated<&ImportArgs::request, read_image_import_request>("request"),
         arg<&ImportArgs::sealed_draft>("textStudioTS07"),
         arg<&ImportArgs::step_label>("stepLabel")},
        import_body));
}

}  // namespace corv
