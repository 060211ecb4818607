/*
 * Binds the retained edit contexts to five page commands. Release, clear and stats call the
 * registry and answer within their bodies, while begin and check hand their work to run_job and
 * answer when it ends. The registry from the Editing state is what they share: a begin makes a
 * context in it, and a later check or release names that context by handle and identity together.
 * Each body stops before touching the registry when fetch_states gives nothing.
 */
#include "commands/edit_commands.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "editing/edit_contexts.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Synchronous replies, but each takes the registry lock that an opening holds while it prepares up
// to 100,000 stones: they wait off the dispatching thread.
constexpr CommandSpec edit_registry_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::sync, .owner = Subsystem::editing, .offload = true};
}

constexpr CommandSpec edit_async_command(std::string_view name) {
    // No offload here, unlike the registry commands: these bodies pass their long work to run_job
    // themselves.
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::editing};
}

struct EditBeginArgs {
    EditBegin request;
};

// The registry stays locked from its pruning to the reply, the preparation included; the work runs
// on the blocking pool so that other commands keep their workers.
void edit_begin_body(CommandContext& context, EditBeginArgs args) {
    auto states = fetch_states<Editing>(context);
    if (!states) return;
    auto [registry] = *states;
    // The request moves into shared storage, so a copy of the task copies a pointer and not the
    // whole request.
    auto begin = std::make_shared<EditBegin>(std::move(args.request));
    // The captures are values and the context is not among them, so the task does not depend on
    // the context outliving this body. It takes a clock and not a time, since it may start later
    // than the command arrived.
    run_job(context, "Native edit begin task failed", [registry, begin, clock = context.clock_or_steady()] {
        return begin_edit_context(*registry, *begin, clock);
    });
}

struct EditCheckArgs {
    std::uint64_t handle = 0;
    EditIdentity identity;
    std::vector<EditChange> changes;
};

// The registry is locked only for the lookup; the check keeps its own reference to the context.
void edit_check_body(CommandContext& context, EditCheckArgs args) {
    auto states = fetch_states<Editing>(context);
    if (!states) return;
    auto [registry] = *states;
    // This must come before the move of `args` below, since it reads the handle and identity from
    // them. A handle that is not found is answered here, and no job is started.
    auto found = lookup_edit_context(*registry, args.handle, args.identity, context.now());
    if (!found) return context.reply.fail(std::move(found.error()));
    auto check = std::make_shared<EditCheckArgs>(std::move(args));
    run_job(context, "Native edit check task failed",
            [edit = std::move(*found), check, clock = context.clock_or_steady()] {
                // The identity goes along again, although the lookup has already used it, because
                // the task works on the context after the lookup is over.
                return run_edit_check_task(*edit, check->identity, check->changes, clock);
            });
}

struct EditReleaseArgs {
    std::uint64_t handle = 0;
    EditIdentity identity;
};

void edit_release_body(CommandContext& context, const EditReleaseArgs& args) {
    auto states = fetch_states<Editing>(context);
    if (!states) return;
    auto [registry] = *states;
    answer(context.reply, release_edit_context(*registry, args.handle, args.identity, context.now()));
}

void edit_clear_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<Editing>(context);
    if (!states) return;
    auto [registry] = *states;
    // Takes neither handle, identity nor time: it applies to the registry as a whole.
    answer(context.reply, clear_edit_contexts(*registry));
}

void edit_stats_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<Editing>(context);
    if (!states) return;
    auto [registry] = *states;
    answer(context.reply, edit_context_stats(*registry, context.now()));
}

}  // namespace

std::expected<void, std::string> register_edit_commands(CommandTable& table) {
    std::vector<CommandRow> rows;
    rows.push_back(declare_command<EditBeginArgs>(edit_async_command("native_edit_begin"),
                                                  {arg_record_unrepeated<&EditBeginArgs::request, read_edit_begin>("request")},
                                                  edit_begin_body));
    rows.push_back(declare_command<EditCheckArgs>(
        edit_async_command("native_edit_check"),
        {arg<&EditCheckArgs::handle>("handle"), arg_record_unrepeated<&EditCheckArgs::identity, read_edit_identity>("identity"),
         arg_record_unrepeated<&EditCheckArgs::changes, read_edit_changes>("changes")},
        edit_check_body));
    rows.push_back(declare_command<EditReleaseArgs>(
        edit_registry_command("native_edit_release"),
        {arg<&EditReleaseArgs::handle>("handle"), arg_record_unrepeated<&EditReleaseArgs::identity, read_edit_identity>("identity")},
        edit_release_body));
    rows.push_back(declare_command<NoArgs>(edit_registry_command("native_edit_clear"), {}, edit_clear_body));
    rows.push_back(declare_command<NoArgs>(edit_registry_command("native_edit_stats"), {}, edit_stats_body));
    // A refusal from the table goes back to the caller unchanged.
    return add_rows(table, std::move(rows));
}

}  // namespace corv
