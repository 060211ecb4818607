/*
 * Runs the page's project commands, from creating a document session to closing it, against one
 * shared DocumentSessionsState. A body first fetches the states it needs and returns at once when
 * they are unavailable, then starts a job whose lambda owns what it captures, since the job must
 * not depend on the context or on the args reference. The job calls one function of the project
 * area, passing project_owner_text() as the owner of the session. Sessions are named by number
 * after creation or opening, and edit, save, file check and close also carry the revision the page
 * believes is current.
 */
#include "commands/project_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"

#include "commands/owned_job_states.hpp"
#include "owned/owned_session_close.hpp"
#include "project/project_create.hpp"
#include "project/project_edit.hpp"
#include "project/project_open.hpp"
#include "project/project_read.hpp"
#include "project/project_save.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/file_grants.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Fixes the mode to async for the whole project table, so a row built with it cannot answer as a
// sync command by accident.
constexpr CommandSpec project_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::project};
}

// The cutter and the replaced session are optional on their own, so a plain new project needs only
// the request.
struct CreateArgs {
    NewProjectRequest request;
    // The page's cutting machine, which the new project holds from its creation; missing or null
    // for a project without one.
    std::optional<SharedJson> cutter;
    // The page's own project the new one is to take the place of; missing or null for none.
    std::optional<ReplacedSession> replacing;
};

// The three argument fields are copied into the lambda one by one, because args is a reference to
// the caller's record and the job may run after that record is gone.
void create_body(CommandContext& context, const CreateArgs& args) {
    auto states = fetch_states<DocumentSessionsState>(context);
    if (!states) return;
    auto [sessions] = *states;
    run_job(context, "Native new-project task failed",
            [sessions, request = args.request, cutter = args.cutter, replacing = args.replacing] {
                // Two kinds of absence end in the same null pointer: an empty optional, and an
                // optional that holds an empty SharedJson. The raw pointer borrows from the
                // captured cutter, so it stays valid for the length of this call but must not be
                // kept by the session.
                const nlohmann::json* machine = cutter && *cutter ? cutter->get() : nullptr;
                return create_native_project(*sessions, project_owner_text(), request, machine, replacing);
            });
}

struct OpenArgs {
    std::uint64_t grant = 0;
    // The page's own project the opened one is to take the place of; missing or null for none.
    std::optional<ReplacedSession> replacing;
};

// Works in two stages: the grant is exchanged for a file and its path during the command itself,
// and the job then reads the project from what was taken. A failure in the job therefore does not
// give the grant back.
void open_body(CommandContext& context, const OpenArgs& args) {
    auto states = fetch_states<Files, DocumentSessionsState>(context);
    if (!states) return;
    auto [files, sessions] = *states;
    // The grant is used up here, before anything is read: opening again needs a new pick.
    auto taken = take_file_grant_with_path(*files, args.grant);
    // A grant that cannot be taken is answered here and no job is started, so the sessions stay
    // untouched.
    if (!taken) return context.reply.fail(poisoned_as(std::move(taken.error()), "Native file grant unavailable"));
    // The job's lambda is not mutable, which makes its captures const. Holding the taken grant
    // through a shared pointer still leaves the grant itself modifiable, and that is what lets the
    // job move the file out of it.
    auto held = std::make_shared<TakenFileGrant>(std::move(*taken));
    run_job(context, "Native project open task failed", [sessions, held, replacing = args.replacing] {
        // Moving the file out makes this lambda good for one run only. The path is a separate
        // member of the same record and is not affected by that move.
        return open_native_project(*sessions, project_owner_text(), kVersionText, std::move(held->file), replacing,
                                   held->path);
    });
}

// Unlike the edit, save and close arguments, the revision is optional here, so the page can read a
// session without knowing which revision it is at.
struct ProjectReadArgs {
    std::uint64_t session = 0;
    std::optional<std::uint64_t> expected_revision;
    std::optional<bool> repair_inspection;
};

// An absent revision is passed on as an empty optional and not turned into 0, which would be a
// revision number like another. An absent repair_inspection does get a default, false.
void read_body(CommandContext& context, const ProjectReadArgs& args) {
    auto states = fetch_states<DocumentSessionsState>(context);
    if (!states) return;
    auto [sessions] = *states;
    run_job(context, "Native project read task failed", [sessions, args] {
        return read_native_project(*sessions, project_owner_text(), args.session, args.expected_revision,
                                   args.repair_inspection.value_or(false));
    });
}

// job_id is chosen by the page and names the edit in the job list, while session and
// expected_revision say which document state the edit is meant for.
struct EditArgs {
    std::uint64_t session = 0;
    std::uint64_t expected_revision = 0;
    std::uint64_t job_id = 0;
    Edit edit;
    // The page's name for the step the edit makes; missing or null for none.
    std::optional<std::string> step_label;
};

// Needs the job list as well as the sessions, since the edit is tracked under the page's job id.
// It uses plain run_job and passes the list on to run_project_edit.
void edit_body(CommandContext& context, const EditArgs& args) {
    auto states = fetch_states<DocumentSessionsState, FilledJobs>(context);
    if (!states) return;
    auto [sessions, jobs] = *states;
    // The request owns everything it holds, including a string made from the owner text, so
    // nothing in it points back to args. Behind a shared pointer, a copy of the lambda copies a
    // pointer and not the whole edit.
    auto request = std::make_shared<ProjectEditArgs>(ProjectEditArgs{
        std::string(project_owner_text()), args.session, args.expected_revision, args.job_id, args.edit,
        args.step_label});
    // run_project_edit unlists its job itself, whatever the outcome.
    run_job(context, "Native project edit task failed",
            [sessions, jobs, request] { return run_project_edit(*jobs, *sessions, *request); });
}

// Shared by the saved file check and the close command. Both fields are plain numbers, so both
// commands pass a definite revision to the project area.
struct RevisionArgs {
    std::uint64_t session = 0;
    std::uint64_t expected_revision = 0;
};

struct SaveArgs {
    std::uint64_t session = 0;
    std::uint64_t expected_revision = 0;
    // The page's cutting machine for the file; missing or null writes the document as it stands.
    std::optional<SharedJson> cutter;
};

// The dialog facility and the library folder are picked up from the context before the job starts
// and captured by value, because the job asks for the destination later, when the context may be
// gone. The job has three outcomes: an error, a JSON null for a cancelled dialog, or the reply for
// the saved file.
void save_body(CommandContext& context, const SaveArgs& args) {
    auto states = fetch_states<DocumentSessionsState>(context);
    if (!states) return;
    auto [sessions] = *states;
    run_job(context, "Native project save task failed",
            [sessions, dialogs = context.state<FileDialogFacility>(),
             library_root = library_folder_of(context.state<DesignLibrary>()),
             args]() -> std::expected<nlohmann::json, std::string> {
                // This callback lets save_native_project ask for a destination when it needs one.
                // It refers to the job's own captures, so it must be used during that call and not
                // stored.
                auto choose = [&dialogs, &library_root](std::string_view default_name, std::string_view extension) {
                    return choose_project_save_destination(dialogs.get(), library_root, default_name, extension);
                };
                const nlohmann::json* cutter = args.cutter && *args.cutter ? args.cutter->get() : nullptr;
                // The result has two layers: the outer one tells failure from success, the inner
                // one tells whether a file was written. The outer layer has to be tested first,
                // since looking inside a failed result is undefined.
                auto saved = save_native_project(*sessions, project_owner_text(), args.session,
                                                 args.expected_revision, choose, cutter);
                if (!saved) return std::unexpected(std::move(saved.error()));
                if (!*saved) return nlohmann::json(nullptr);  // the user cancelled the dialog
                return std::move(**saved);  // made before the file took its place
            });
}

// Has the same two-layer result as the save: an error fails the command, while an empty inner
// value is a normal answer and reaches the page as null.
void saved_file_check_body(CommandContext& context, const RevisionArgs& args) {
    auto states = fetch_states<DocumentSessionsState>(context);
    if (!states) return;
    auto [sessions] = *states;
    run_job(context, "Native project file check failed",
            [sessions, args]() -> std::expected<nlohmann::json, std::string> {
                auto checked = saved_file_check(*sessions, project_owner_text(), args.session, args.expected_revision);
                if (!checked) return std::unexpected(std::move(checked.error()));
                if (!*checked) return nlohmann::json(nullptr);  // never saved to a file
                return std::move(**checked);
            });
}

// Closing a project also ends the jobs it owns, so the registries of those jobs are needed besides
// the sessions. Both fetches must succeed before a job is started; otherwise nothing is closed.
void project_close_body(CommandContext& context, const RevisionArgs& args) {
    auto states = fetch_states<DocumentSessionsState>(context);
    if (!states) return;
    auto owned = fetch_owned_registry_states(context);
    if (!owned) return;
    auto [sessions] = *states;
    // What was fetched is a callable, and it is called inside the job. The owned states are thus
    // gathered when the close runs and not when the command arrives.
    run_job(context, "Native project close task failed", [sessions, owned = *owned, args] {
        return close_project_and_owned_jobs(*sessions, owned(), project_owner_text(), args.session,
                                            args.expected_revision);
    });
}

}  // namespace

// The quoted names are the keys the page sends and need not match the fields: expectedRevision
// fills expected_revision, and exportCutterCT01 fills cutter for both create and save. Renaming a
// field is a local change, but changing a key breaks the page's calls. The result of add_rows goes
// back to the caller unchanged.
std::expected<void, std::string> register_project_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<CreateArgs>(project_command("native_project_create_g142"),
                                        {arg_record_unrepeated<&CreateArgs::request, read_new_project_request>("request"),
                                         arg<&CreateArgs::cutter>("exportCutterCT01"),
                                         arg_record<&CreateArgs::replacing, read_replaced_session>("replacing")},
                                        create_body),
            declare_command<OpenArgs>(project_command("native_project_open_g139"),
                                      {arg<&OpenArgs::grant>("grant"),
                                       arg_record<&OpenArgs::replacing, read_replaced_session>("replacing")},
                                      open_body),
            declare_command<ProjectReadArgs>(project_command("native_project_read_g139"),
                                      {arg<&ProjectReadArgs::session>("session"),
                                       arg<&ProjectReadArgs::expected_revision>("expectedRevision"),
                                       arg<&ProjectReadArgs::repair_inspection>("repairInspection")},
                                      read_body),
            declare_command<EditArgs>(project_command("native_project_edit_g139"),
                                      {arg<&EditArgs::session>("session"),
                                       arg<&EditArgs::expected_revision>("expectedRevision"),
                                       arg<&EditArgs::job_id>("jobId"),
                                       arg_record_unrepeated<&EditArgs::edit, read_project_edit>("edit"),
                                       arg<&EditArgs::step_label>("stepLabel")},
                                      edit_body),
            declare_command<SaveArgs>(project_command("native_project_save_g139"),
                                      {arg<&SaveArgs::session>("session"),
                                       arg<&SaveArgs::expected_revision>("expectedRevision"),
                                       arg<&SaveArgs::cutter>("exportCutterCT01")},
                                      save_body),
            declare_command<RevisionArgs>(project_command("native_project_saved_file_check"),
                                          {arg<&RevisionArgs::session>("session"),
                                           arg<&RevisionArgs::expected_revision>("expectedRevision")},
                                          saved_file_check_body),
            declare_command<RevisionArgs>(project_command("native_project_close_g139"),
                                          {arg<&RevisionArgs::session>("session"),
                                           arg<&RevisionArgs::expected_revision>("expectedRevision")},
                                          project_close_body),
        });
}

}  // namespace corv
