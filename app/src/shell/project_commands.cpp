/*
 * Splits each project command into checks in the body and a task on the blocking pool. A body
 * fetches its states, then reads its arguments in turn, and the first failure ends it before any
 * project work starts. The task owns what it needs, by value or through shared pointers, because
 * the body may return before the task has run. It then calls the project area with the one owner
 * text and turns the result into the reply. register_project_commands ties the bodies to their
 * command names and argument keys.
 */
#include "shell/project_commands.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "project/project_close.hpp"
#include "project/project_create.hpp"
#include "project/project_edit.hpp"
#include "project/project_open.hpp"
#include "project/project_read.hpp"
#include "shell/app_context.hpp"
#include "shell/command_args.hpp"
#include "shell/file_commands.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr int kProjectSubsystem = 4;

// The work of every project command waits for locks, the disk or a dialog: it runs on the blocking
// pool, and a fault inside answers the command's own sentence instead of ending anything.
template <class Work>
void run_task(CommandContext& context, std::string failure, Work work) {
    // The task takes its own copy of the reply, since `context` is only borrowed from the caller
    // and must not be touched once the body has returned.
    auto task = [reply = context.reply, failure = std::move(failure), work = std::move(work)]() mutable {
        try {
            work(reply);
        } catch (...) {
            // Only exceptions end here, and their own text is dropped for the fixed sentence. An
            // expected error is answered inside the work instead.
            reply.fail(failure);
        }
    };
    context.run_blocking(std::move(task));
}

// For work whose success carries a JSON value; save and close can succeed with null and so answer
// by themselves.
void answer(const CommandReply& reply, std::expected<nlohmann::json, std::string> result) {
    if (!result) return reply.fail(std::move(result.error()));
    reply.ok(*result);
}

void create_body(CommandContext& context) {
    auto sessions = fetch_state<DocumentSessionsState>(context, "DocumentSessions");
    if (!sessions) return;
    ArgReader args(context.name, context.payload);
    auto request = args.record("request", read_new_project_request);
    if (!request) return context.reply.fail(std::move(request.error()));
    run_task(context, "Native new-project task failed", [sessions, request = std::move(*request)](const CommandReply& reply) {
        answer(reply, create_native_project(*sessions, project_owner_text(), request));
    });
}

// The states and the argument are checked before the grant is taken, so a missing state or a
// malformed number leaves the grant unspent. Once it is taken, this task owns the opened file and
// a later failure does not give the grant back.
void open_body(CommandContext& context) {
    auto files = fetch_state<Files>(context, "Files");
    if (!files) return;
    auto sessions = fetch_state<DocumentSessionsState>(context, "DocumentSessions");
    if (!sessions) return;
    ArgReader args(context.name, context.payload);
    auto grant = args.u64("grant");
    if (!grant) return context.reply.fail(std::move(grant.error()));
    // The grant is used up here, before anything is read: opening again needs a new pick.
    auto file = take_file_grant(*files, *grant);
    if (!file) {
        // The lock's internal text is replaced by a sentence of this command; other grant errors
        // reach the page unchanged.
        if (file.error() == kPoisonedLockText) return context.reply.fail("Native file grant unavailable");
        return context.reply.fail(std::move(file.error()));
    }
    // The work lambda is not mutable, so it could not move out of a descriptor captured by value.
    // Through the shared pointer it can, which leaves the handle emptied: the work is good for one
    // run.
    auto handle = std::make_shared<UniqueFd>(std::move(*file));
    run_task(context, "Native project open task failed", [sessions, handle](const CommandReply& reply) {
        answer(reply, open_native_project(*sessions, project_owner_text(), std::move(*handle)));
    });
}

void read_body(CommandContext& context) {
    auto sessions = fetch_state<DocumentSessionsState>(context, "DocumentSessions");
    if (!sessions) return;
    ArgReader args(context.name, context.payload);
    auto session = args.u64("session");
    if (!session) return context.reply.fail(std::move(session.error()));
    auto expected = args.optional_u64("expectedRevision");
    if (!expected) return context.reply.fail(std::move(expected.error()));
    auto inspection = args.optional_boolean("repairInspection");
    if (!inspection) return context.reply.fail(std::move(inspection.error()));
    // The two optional arguments differ when absent: repairInspection becomes false here, while
    // expectedRevision is passed on as it was read, without a default.
    run_task(context, "Native project read task failed",
             [sessions, session = *session, expected = *expected, inspection = inspection->value_or(false)](
                 const CommandReply& reply) {
                 answer(reply, read_native_project(*sessions, project_owner_text(), session, expected, inspection));
             });
}

void edit_body(CommandContext& context) {
    auto sessions = fetch_state<DocumentSessionsState>(context, "DocumentSessions");
    if (!sessions) return;
    auto jobs = fetch_state<FilledJobs>(context, "FilledJobs");
    if (!jobs) return;
    ArgReader args(context.name, context.payload);
    auto session = args.u64("session");
    if (!session) return context.reply.fail(std::move(session.error()));
    auto expected = args.u64("expectedRevision");
    if (!expected) return context.reply.fail(std::move(expected.error()));
    auto job_id = args.u64("jobId");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    auto edit = args.record("edit", read_project_edit);
    if (!edit) return context.reply.fail(std::move(edit.error()));
    // The request owns a copy of the owner text and of each argument. It is shared so that the
    // lambda, whose captures are const, can still hand it on as a modifiable object.
    auto request = std::make_shared<ProjectEditArgs>(
        ProjectEditArgs{std::string(project_owner_text()), *session, *expected, *job_id, std::move(*edit)});
    // run_project_edit catches a failing task itself, so that the job is always unlisted.
    run_task(context, "Native project edit task failed", [sessions, jobs, request](const CommandReply& reply) {
        answer(reply, run_project_edit(*jobs, *sessions, *request));
    });
}

void save_body(CommandContext& context) {
    auto sessions = fetch_state<DocumentSessionsState>(context, "DocumentSessions");
    if (!sessions) return;
    ArgReader args(context.name, context.payload);
    auto session = args.u64("session");
    if (!session) return context.reply.fail(std::move(session.error()));
    auto expected = args.u64("expectedRevision");
    if (!expected) return context.reply.fail(std::move(expected.error()));
    run_task(context, "Native project save task failed",
             [sessions, dialogs = context.state<FileDialogFacility>(), session = *session, expected = *expected](
                 const CommandReply& reply) {
                 // The dialog is passed as a callback, so it opens from inside save_native_project
                 // on the blocking pool and not before the task starts. The callback borrows
                 // `dialogs` from this lambda and must not be kept after the call.
                 auto choose = [&dialogs](std::string_view default_name, std::string_view extension) {
                     return choose_project_save_destination(dialogs.get(), default_name, extension);
                 };
                 auto saved = save_native_project(*sessions, project_owner_text(), session, expected, choose);
                 if (!saved) return reply.fail(std::move(saved.error()));
                 // Two layers are unwrapped: the outer one holds an error, the inner one may be
                 // empty. An empty success, which is what `choose` yields for a cancelled dialog,
                 // is answered with null and not as a failure.
                 if (!*saved) return reply.ok_null();
                 reply.ok(nlohmann::json(std::move(**saved)));
             });
}

void close_body(CommandContext& context) {
    auto sessions = fetch_state<DocumentSessionsState>(context, "DocumentSessions");
    if (!sessions) return;
    ArgReader args(context.name, context.payload);
    auto session = args.u64("session");
    if (!session) return context.reply.fail(std::move(session.error()));
    auto expected = args.u64("expectedRevision");
    if (!expected) return context.reply.fail(std::move(expected.error()));
    run_task(context, "Native project close task failed",
             [sessions, session = *session, expected = *expected](const CommandReply& reply) {
                 // A successful close has no value to report, so only the error is passed on and
                 // success is null.
                 auto closed = close_native_project(*sessions, project_owner_text(), session, expected);
                 if (!closed) return reply.fail(std::move(closed.error()));
                 reply.ok_null();
             });
}

}  // namespace

// Create, open, read, edit, save and close all take their owner from here; if one used another
// text, it would no longer name the owner the sessions were made with.
std::string_view project_owner_text() { return kMainWindowLabel; }

std::expected<std::optional<SaveDestination>, std::string> choose_project_save_destination(
    FileDialogFacility* dialogs, std::string_view default_name, std::string_view extension) {
    auto chosen = show_save_dialog(dialogs, "save", default_name);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // Cancelling must be ruled out before std::get below, which throws when the variant holds
    // another alternative.
    if (std::holds_alternative<FileDialogCancelled>(*chosen)) return std::optional<SaveDestination>{};
    auto target = check_save_extension(std::get<std::filesystem::path>(*chosen), extension);
    if (!target) return std::unexpected(std::move(target.error()));
    SaveDestination destination;
    destination.completed = target->completed;
    // Set only for a completed name; otherwise the text keeps its default.
    if (target->completed) destination.exists_text = completed_name_exists_text(target->path, extension);
    // Moved last, because the line above still reads the path.
    destination.path = std::move(target->path);
    return std::optional<SaveDestination>(std::move(destination));
}

std::expected<void, std::string> register_project_commands(CommandTable& table) {
    using Keys = std::vector<std::string>;
    struct Row {
        const char* name;
        Keys keys;
        std::vector<std::string> states;
        CommandBody body;
    };
    // The keys repeat the argument names the bodies read, so a renamed or added argument has to
    // change in both places.
    Row rows[] = {
        {"native_project_create_g142", {"request"}, {"sessions"}, create_body},
        {"native_project_open_g139", {"grant"}, {"files", "sessions"}, open_body},
        {"native_project_read_g139", {"session", "expectedRevision", "repairInspection"}, {"sessions"}, read_body},
        {"native_project_edit_g139", {"session", "expectedRevision", "jobId", "edit"}, {"sessions", "jobs"}, edit_body},
        {"native_project_save_g139", {"session", "expectedRevision"}, {"sessions"}, save_body},
        {"native_project_close_g139", {"session", "expectedRevision"}, {"sessions"}, close_body},
    };
    for (Row& row : rows) {
        // Moves the row's contents out, so each row is used once. The first refusal ends the loop
        // and is returned, and the rows added before it are not taken back here.
        auto added = table.add(CommandRow{row.name, CommandMode::async, std::move(row.keys), false,
                                          std::move(row.states), kProjectSubsystem, std::move(row.body)});
        if (!added) return added;
    }
    return {};
}

}  // namespace corv
