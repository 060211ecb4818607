#include "commands/prepared_commands.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "artwork/prepared_desktop70z.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

constexpr CommandSpec prepared_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::jobs};
}

struct PreparedFinishArgs {
    Identity identity;
    ColorAnalysisRequest colors;
    FinalPolicy policy;
};

void prepared_finish_body(CommandContext& context, PreparedFinishArgs&& args) {
    auto states = fetch_states<FilledJobs, SourceUploads, PreparedDesktop>(context);
    if (!states) return;
    auto [filled, uploads, prepared] = *states;
    auto shared = std::make_shared<PreparedFinishArgs>(std::move(args));
    // The guards and the taking of the upload are quick and touch nothing else; the whole finish runs
    // as one blocking task, which holds the registry for the preparation and the colour analysis.
    run_job(context, "Native prepared source task failed",
            [filled, uploads, prepared, shared, clock = context.clock_or_steady()]() {
                const PreparedFinishStates finish_states{*filled, *uploads, *prepared, clock};
                const PreparedTaskRunner inline_runner = [](auto body) { return body(); };
                return finish_prepared_source(finish_states, shared->identity, std::move(shared->colors),
                                              std::move(shared->policy), inline_runner);
            });
}

struct PreparedReleaseArgs {
    std::uint64_t handle = 0;
    Identity identity;
};

void prepared_release_body(CommandContext& context, PreparedReleaseArgs&& args) {
    auto states = fetch_states<FilledJobs, PreparedDesktop>(context);
    if (!states) return;
    auto [filled, prepared] = *states;
    auto shared = std::make_shared<PreparedReleaseArgs>(std::move(args));
    run_job(context, "Native prepared release task failed",
            [filled, sources = prepared->sources, jobs = prepared->jobs, shared]() {
                return run_prepared_release(*sources, *jobs, *filled, shared->handle, shared->identity);
            });
}

void prepared_stats_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<FilledJobs, PreparedDesktop>(context);
    if (!states) return;
    auto [filled, prepared] = *states;
    // Inside the blocking task the job sweep may wait for the registry, so a status asked for during
    // a long prepared task answers after it.
    run_job(context, "Native prepared stats task failed",
            [filled, sources = prepared->sources, jobs = prepared->jobs]() {
                sweep_prepared_jobs(*sources, *jobs, *filled, true);
                return run_prepared_status(*sources);
            });
}

}  // namespace

std::expected<void, std::string> register_prepared_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<PreparedFinishArgs>(prepared_command("native_prepared_source_finish"),
                                        {arg_record<&PreparedFinishArgs::identity, read_prepared_identity>("identity"),
                                         arg_record<&PreparedFinishArgs::colors, read_color_analysis_request>("colors"),
                                         arg_record<&PreparedFinishArgs::policy, read_final_policy>("policy")},
                                        prepared_finish_body),
            declare_command<PreparedReleaseArgs>(prepared_command("native_prepared_release"),
                                         {arg<&PreparedReleaseArgs::handle>("handle"),
                                          arg_record<&PreparedReleaseArgs::identity, read_prepared_identity>("identity")},
                                         prepared_release_body),
            declare_command<NoArgs>(prepared_command("native_prepared_stats"), {}, prepared_stats_body),
        });
}

}  // namespace corv
