/*
 * Takes projects and artwork into the library: a save from an open session, a save from raw
 * project bytes, and imports of files or a folder. The bodies follow one path: fetch the managed
 * states, refuse bad arguments at once, then move what the task needs into a job and return. The
 * job calls the library task and turns its result into JSON text. Both saves answer through
 * save_reply, which also parks the saved document in the job, while both imports answer with the
 * same summary writer.
 */
#include "commands/library_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "library/library_import.hpp"
#include "library/library_save.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/header_values.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr std::string_view kSessionSaveFailed = "Native library save task failed";
constexpr std::string_view kOrdinarySaveFailed = "Native ordinary library save failed";
constexpr std::string_view kFileImportFailed = "Library file import task failed";
constexpr std::string_view kFolderImportFailed = "Library folder import task failed";
// Counted in decimal: a body of 60,000,000 bytes is accepted and one of 60,000,001 is refused.
constexpr std::uint64_t kMaxOrdinarySaveBytes = 60'000'000;

// `raw_body` is set by the ordinary save alone, whose payload is the request body itself; the
// other commands here read declared arguments.
constexpr CommandSpec library_command(std::string_view name, bool raw_body = false) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::library, .raw_body = raw_body};
}

// The saved document's values go to `kept`, which the task holds until after its answer: releasing a
// large design is no part of what the page waits for.
std::expected<JsonText, std::string> save_reply(std::expected<LibrarySaveReply, std::string> saved,
                                                std::shared_ptr<const nlohmann::json>& kept) {
    // A failed save leaves `kept` empty, as there is no document to hold.
    if (!saved) return std::unexpected(std::move(saved.error()));
    // The move comes before the reply is written, so library_save_reply_json sees a reply whose
    // document pointer is already empty and cannot draw on it.
    kept = std::move(saved->document);
    return json_text_reply(library_save_reply_json(*saved));
}

// The three optional texts are handed on as they came, nullopt included. `mode` is plain text and
// has to pass check_library_save_mode before a job starts.
struct SaveSessionArgs {
    std::uint64_t session = 0;
    std::uint64_t expected_revision = 0;
    std::optional<std::string> name;
    std::optional<std::string> folder;
    std::optional<std::string> target_item_id;
    std::string mode;
};

// Saves the project of an open session. The expected revision is not compared here; it travels
// with the session id to the task.
void save_session_body(CommandContext& context, SaveSessionArgs&& args) {
    auto states = fetch_states<DocumentSessionsState, DesignLibrary>(context);
    if (!states) return;
    auto [sessions, library] = *states;
    if (auto mode = check_library_save_mode(args.mode); !mode) return context.reply.fail(std::move(mode.error()));
    // `kept` belongs to the job's closure and save_reply fills it, so the document lives as long
    // as the closure instead of dying when the call returns. The lambda is mutable for that write
    // and for moving the strings out of `args`, which also means it can do its work only once.
    run_job(context, std::string(kSessionSaveFailed),
            [sessions, handle = library->library, args = std::move(args),
             kept = std::shared_ptr<const nlohmann::json>()]() mutable {
                // Only the texts are moved out of `args`; `session` and `expected_revision` are
                // numbers and stay readable for the call below.
                ProjectSaveRequest request{std::move(args.name), std::move(args.folder),
                                           std::move(args.target_item_id), std::move(args.mode), std::nullopt};
                return save_reply(save_session_to_library_task(*sessions, *handle, project_owner_text(), args.session,
                                                               args.expected_revision, std::move(request)),
                                  kept);
            });
}

// The request body is taken up by the project bytes, so the settings of the save arrive as
// percent-encoded headers. The checks run in order, mode, then raw body, then size, and the first
// that fails gives the answer without a job being started.
void save_ordinary_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    ProjectSaveRequest request;
    request.name = header_percent_text(context.headers, "x-kv-lib-name");
    request.folder = header_percent_text(context.headers, "x-kv-lib-folder");
    request.target_item_id = header_percent_text(context.headers, "x-kv-lib-target");
    // A missing mode header means "copy", and that default goes through the same check as a mode
    // the page sent.
    request.mode = header_percent_text(context.headers, "x-kv-lib-mode").value_or("copy");
    if (auto mode = check_library_save_mode(request.mode); !mode) return context.reply.fail(std::move(mode.error()));
    if (!context.raw_body) return context.reply.fail("Binary project bytes required");
    // An empty body is refused together with an oversized one, so the task receives between 1 and
    // 60,000,000 bytes.
    if (context.body.empty() || context.body.size() > kMaxOrdinarySaveBytes) {
        return context.reply.fail("Project exceeds 60 MB limit");
    }
    // The bytes are moved into the job to spare a second copy of a project that may be tens of
    // megabytes; `context.body` must not be read after this.
    run_job(context, std::string(kOrdinarySaveFailed),
            [handle = library->library, body = std::move(context.body), request = std::move(request),
             kept = std::shared_ptr<const nlohmann::json>()]() mutable {
                return save_reply(
                    save_ordinary_to_library_task(*handle, project_owner_text(), std::move(body), std::move(request)),
                    kept);
            });
}

// `folder` may be absent and then reaches the import task as nullopt.
struct ImportFilesArgs {
    std::string kind;
    std::optional<std::string> folder;
};

void import_files_body(CommandContext& context, ImportFilesArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    // The match is exact, so "Artwork" is refused. Checking before the job starts means a wrong
    // kind is answered without a file dialog being asked for.
    if (args.kind != "artwork" && args.kind != "project") return context.reply.fail(std::string(kImportKindText));
    run_job(context, std::string(kFileImportFailed),
            [handle = library->library, dialogs = context.state<FileDialogFacility>(),
             events = context.state<HostEventSink>(), args = std::move(args)] {
                return written_reply(
                    import_library_files_task(*handle, dialogs.get(), events.get(), args.kind, args.folder),
                    library_import_summary_json);
            });
}

struct ImportFolderArgs {
    std::optional<std::string> folder;
};

// Unlike the file import there is no kind to check, so once the library state is there the job
// starts directly.
void import_folder_body(CommandContext& context, ImportFolderArgs&& args) {
    auto states = fetch_states<DesignLibrary>(context);
    if (!states) return;
    auto [library] = *states;
    run_job(context, std::string(kFolderImportFailed),
            [handle = library->library, dialogs = context.state<FileDialogFacility>(),
             events = context.state<HostEventSink>(), args = std::move(args)] {
                return written_reply(import_library_folder_task(*handle, dialogs.get(), events.get(), args.folder),
                                     library_import_summary_json);
            });
}

}  // namespace

std::expected<void, std::string> register_library_intake_commands(CommandTable& table) {
    // The quoted names are what the page sends. The C++ members can be renamed freely, but a
    // changed name here has to change in the page too.
    return add_rows(
        table,
        {
            declare_command<SaveSessionArgs>(
                library_command("library_save_session_v1"),
                {arg<&SaveSessionArgs::session>("session"), arg<&SaveSessionArgs::expected_revision>("expectedRevision"),
                 arg<&SaveSessionArgs::name>("name"), arg<&SaveSessionArgs::folder>("folder"),
                 arg<&SaveSessionArgs::target_item_id>("targetItemId"), arg<&SaveSessionArgs::mode>("mode")},
                save_session_body),
            declare_command<NoArgs>(library_command("library_save_ordinary_v1", true), {}, save_ordinary_body),
            declare_command<ImportFilesArgs>(library_command("library_import_files_v1"),
                                             {arg<&ImportFilesArgs::kind>("kind"), arg<&ImportFilesArgs::folder>("folder")},
                                             import_files_body),
            declare_command<ImportFolderArgs>(library_command("library_import_folder_v1"),
                                              {arg<&ImportFolderArgs::folder>("folder")}, import_folder_body),
        });
}

}  // namespace corv
