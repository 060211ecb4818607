/*
 * Opens source edit sessions and uses them to work out a warning for a set of changes. Begin puts
 * a session into the SourceEditing registry; the warning command needs that session and a separate
 * edit context from Editing, and joins the two in a job. Release and the statistics act on the
 * registry directly. Sessions are found by handle and identity, with the current time passed
 * along.
 */
#include "commands/source_edit_commands.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "artwork/source_edit_registry.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// The mode has no default, so each row has to state whether it is sync or async.
constexpr CommandSpec source_edit_command(std::string_view name, CommandMode mode) {
    return {.name = name, .mode = mode, .owner = Subsystem::artwork};
}

struct SourceEditBeginArgs {
    SourceEditBegin request;
};

// Although its row is async, this body starts no job and replies before it returns. The reply is
// JSON text that has already been written out, hence ok_json_text in place of a JSON value.
void source_edit_begin_body(CommandContext& context, const SourceEditBeginArgs& args) {
    auto states = fetch_states<SourceEditing>(context);
    if (!states) return;
    auto [registry] = *states;
    auto opened = begin_source_edit_session(*registry, args.request, context.now());
    if (!opened) return context.reply.fail(std::move(opened.error()));
    context.reply.ok_json_text(write_source_edit_opened(*opened));
}

// Holds two separate pairs: handle and identity name the source edit session, edit_handle and
// edit_identity the edit context. Swapping them would compile for the handles, as both are plain
// numbers.
struct WarningArgs {
    std::uint64_t handle = 0;
    SourceEditIdentity identity;
    std::uint64_t edit_handle = 0;
    EditIdentity edit_identity;
    std::vector<EditChange> changes;
};

// Both lookups are done before the job starts, so a stale handle is answered at once. The source
// session comes first: if both are stale, the page hears about that one.
void warning_body(CommandContext& context, WarningArgs&& args) {
    auto states = fetch_states<SourceEditing, Editing>(context);
    if (!states) return;
    auto [registry, editing] = *states;
    auto session = lookup_source_edit_session(*registry, args.handle, args.identity, context.now());
    if (!session) return context.reply.fail(std::move(session.error()));
    auto edit_context = lookup_edit_context(*editing, args.edit_handle, args.edit_identity, context.now());
    if (!edit_context) return context.reply.fail(std::move(edit_context.error()));
    // The session, the edit context and the arguments are moved into the lambda, which then owns
    // its inputs. None of the three may be used in this body afterwards.
    run_job(context, "Source warning task failed",
            [clock = context.clock, session = std::move(*session), edit_context = std::move(*edit_context),
             args = std::move(args)]() -> std::expected<nlohmann::json, std::string> {
                // Turns an exception into an ordinary failed answer that keeps its message: one
                // saying "bad range" reaches the page as "Source warning task failed: bad range".
                // Something thrown that is not a std::exception is not caught here.
                try {
                    auto result = run_source_edit_warning(*session, args.identity, *edit_context, args.edit_identity,
                                                          args.changes, clock);
                    // An error and an absent warning are different answers: the first fails the
                    // command, the second succeeds with null.
                    if (!result) return std::unexpected(std::move(result.error()));
                    if (!*result) return nlohmann::json(nullptr);  // no warning
                    return nlohmann::json(std::move(**result));
                } catch (const std::exception& e) {
                    return std::unexpected(std::string("Source warning task failed: ") + e.what());
                }
            });
}

struct SourceEditReleaseArgs {
    std::uint64_t handle = 0;
    SourceEditIdentity identity;
};

void source_edit_release_body(CommandContext& context, const SourceEditReleaseArgs& args) {
    auto states = fetch_states<SourceEditing>(context);
    if (!states) return;
    auto [registry] = *states;
    answer(context.reply, release_source_edit_session(*registry, args.handle, args.identity, context.now()));
}

// The statistics can fail as well, so the result is tested before it is written out as text.
void source_edit_stats_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<SourceEditing>(context);
    if (!states) return;
    auto [registry] = *states;
    auto stats = source_edit_stats(*registry, context.now());
    if (!stats) return context.reply.fail(std::move(stats.error()));
    context.reply.ok_json_text(write_source_edit_stats(*stats));
}

}  // namespace

// Begin and warning are async rows, release and statistics sync ones. The keys editHandle and
// editIdentity keep the second pair of the warning command apart from handle and identity, which
// mean the source session in release too.
std::expected<void, std::string> register_source_edit_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<SourceEditBeginArgs>(source_edit_command("native_edit_source_begin", CommandMode::async),
                                       {arg_record_unrepeated<&SourceEditBeginArgs::request, read_source_edit_begin>("request")},
                                       source_edit_begin_body),
            declare_command<WarningArgs>(
                source_edit_command("native_edit_source_warning", CommandMode::async),
                {arg<&WarningArgs::handle>("handle"),
                 arg_record_unrepeated<&WarningArgs::identity, read_source_edit_identity>("identity"),
                 arg<&WarningArgs::edit_handle>("editHandle"),
                 arg_record_unrepeated<&WarningArgs::edit_identity, read_edit_identity>("editIdentity"),
                 arg_record_unrepeated<&WarningArgs::changes, read_edit_changes>("changes")},
                warning_body),
            declare_command<SourceEditReleaseArgs>(
                source_edit_command("native_edit_source_release", CommandMode::sync),
                {arg<&SourceEditReleaseArgs::handle>("handle"),
                 arg_record_unrepeated<&SourceEditReleaseArgs::identity, read_source_edit_identity>("identity")},
                source_edit_release_body),
            declare_command<NoArgs>(source_edit_command("native_edit_source_stats", CommandMode::sync), {},
                                    source_edit_stats_body),
        });
}

}  // namespace corv
