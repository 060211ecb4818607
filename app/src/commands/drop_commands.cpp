#include "commands/drop_commands.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "editing/drop_sessions.hpp"
#include "editing/drop_validation.hpp"
#include "editing/retained_drop.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Synchronous replies, but each takes the registry lock that an opening holds while it builds up to
// 100,000 stones: they wait off the dispatching thread.
constexpr CommandSpec drop_registry_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::sync, .owner = Subsystem::editing, .offload = true};
}

struct DropReleaseArgs {
    std::uint64_t handle = 0;
    EditIdentity identity;
};

void drop_release_body(CommandContext& context, const DropReleaseArgs& args) {
    auto states = fetch_states<DropEditing>(context);
    if (!states) return;
    auto [registry] = *states;
    answer(context.reply, release_drop_context(*registry, args.handle, args.identity, context.now()));
}

void drop_clear_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DropEditing>(context);
    if (!states) return;
    auto [registry] = *states;
    answer(context.reply, clear_drop_contexts(*registry));
}

void drop_stats_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<DropEditing>(context);
    if (!states) return;
    auto [registry] = *states;
    auto stats = drop_context_stats(*registry, context.now());
    if (!stats) return context.reply.fail(std::move(stats.error()));
    context.reply.ok(write_drop_stats(*stats));
}

struct DropBeginArgs {
    DropBegin request;
};

// The registry stays locked from its pruning to the reply, the build of up to 100,000 stones
// included; the work runs on the blocking pool so that other commands keep their workers.
void drop_begin_body(CommandContext& context, DropBeginArgs args) {
    auto states = fetch_states<DropEditing>(context);
    if (!states) return;
    auto [registry] = *states;
    auto begin = std::make_shared<DropBegin>(std::move(args.request));
    run_job(context, "Native drop begin task failed", [registry, begin, clock = context.clock_or_steady()] {
        return begin_drop_context(*registry, *begin, clock);
    });
}

struct DropQueryArgs {
    std::uint64_t handle = 0;
    EditIdentity identity;
    DropQuery query;
};

// The registry is locked only for the lookup; the work keeps its own reference to the context.
void drop_query_body(CommandContext& context, DropQueryArgs args) {
    auto states = fetch_states<DropEditing>(context);
    if (!states) return;
    auto [registry] = *states;
    auto record = lookup_drop_context(*registry, args.handle, args.identity, context.now());
    if (!record) return context.reply.fail(std::move(record.error()));
    auto query = std::make_shared<DropQueryArgs>(std::move(args));
    run_job(context, "Native drop query task failed",
            [record = std::move(*record), query, clock = context.clock_or_steady()] {
                return run_drop_query(*record, query->identity, query->query, clock);
            });
}

struct ValidateArgs {
    DropValidation request;
};

// The protected flags and moved indices are checked before any geometry; the checks run on the
// blocking pool with a flag nothing raises (a stateless validation cannot be cancelled).
void validate_body(CommandContext& context, ValidateArgs args) {
    if (auto targets = check_drop_validation_targets(args.request); !targets) {
        return context.reply.fail(std::move(targets.error()));
    }
    auto request = std::make_shared<DropRequest>(std::move(args.request.request));
    run_job(context, "Native drop validation task failed",
            [request] { return run_drop_checks(*request, make_cancel_flag()); });
}

}  // namespace

std::expected<void, std::string> register_drop_commands(CommandTable& table) {
    std::vector<CommandRow> rows;
    rows.push_back(declare_command<DropReleaseArgs>(
        drop_registry_command("native_drop_release"),
        {arg<&DropReleaseArgs::handle>("handle"), arg_record_unrepeated<&DropReleaseArgs::identity, read_edit_identity>("identity")},
        drop_release_body));
    rows.push_back(declare_command<NoArgs>(drop_registry_command("native_drop_clear"), {}, drop_clear_body));
    rows.push_back(declare_command<DropBeginArgs>(
        {.name = "native_drop_begin", .mode = CommandMode::async, .owner = Subsystem::editing},
        {arg_record_unrepeated<&DropBeginArgs::request, read_drop_begin>("request")}, drop_begin_body));
    rows.push_back(declare_command<DropQueryArgs>(
        {.name = "native_drop_query", .mode = CommandMode::async, .owner = Subsystem::editing},
        {arg<&DropQueryArgs::handle>("handle"), arg_record_unrepeated<&DropQueryArgs::identity, read_edit_identity>("identity"),
         arg_record_unrepeated<&DropQueryArgs::query, read_drop_query>("query")},
        drop_query_body));
    rows.push_back(declare_command<NoArgs>(drop_registry_command("native_drop_stats"), {}, drop_stats_body));
    rows.push_back(declare_command<ValidateArgs>(
        {.name = "native_drop_validate", .mode = CommandMode::async, .owner = Subsystem::editing},
        {arg_record_unrepeated<&ValidateArgs::request, read_drop_validation>("request")}, validate_body));
    return add_rows(table, std::move(rows));
}

}  // namespace corv
