/*
 * Registers the commands on prepared sources, which share the PreparedDesktop state: its source
 * registry and its job table. A body fetches the states, makes any quick check, moves its
 * arguments into a shared object and hands the real work to run_job. Finish takes an upload and
 * makes the source; the others mostly name a source by handle and identity. Generate and
 * configured first copy a job record from the table, so their tasks work on that copy.
 */
#include "commands/prepared_commands.hpp"

#include <memory>
#include <utility>

#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "artwork/prepared_color_jobs.hpp"
#include "artwork/prepared_generation.hpp"
#include "project/color_upload_request.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// All commands built with this are async, so none of their bodies may count on the reply being
// sent before it returns.
constexpr CommandSpec prepared_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::async, .owner = Subsystem::jobs};
}

// An empty context clock falls back to the steady one, so the caller gets a clock it can call
// without a test.
MonotonicClock command_clock(const CommandContext& context) {
    return context.clock ? context.clock : steady_monotonic_clock();
}

struct FinishArgs {
    Identity identity;
    ColorAnalysisRequest colors;
    FinalPolicy policy;
};

// Takes its arguments by rvalue because the colours and the policy are moved onward twice, into
// the shared object here and out of it in the task.
void finish_prepared_body(CommandContext& context, FinishArgs&& args) {
    auto states = fetch_states<FilledJobs, SourceUploads, PreparedDesktop>(context);
    if (!states) return;
    auto [filled, uploads, prepared] = *states;
    // The task lambda isn't mutable, so arguments captured by value would be const inside it.
    // Through the pointer the task can still move parts of them out.
    auto shared = std::make_shared<FinishArgs>(std::move(args));
    // The guards and the taking of the upload are quick and touch nothing else; the whole finish runs
    // as one blocking task, which holds the registry for the preparation and the colour analysis.
    run_job(context, "Native prepared source task failed",
            [filled, uploads, prepared, shared, clock = command_clock(context)]() {
                // Put together inside the task from the captured handles, so it lives on the
                // task's own stack for the length of the finish.
                const PreparedFinishStates finish_states{*filled, *uploads, *prepared, clock};
                // Calls the body at once on the current thread and returns its result. The finish
                // already runs in a blocking task, so its stages need no further task and stay in
                // order.
                const PreparedTaskRunner inline_runner = [](auto body) { return body(); };
                // This empties shared->colors and shared->policy, so the task can be run only
                // once.
                return finish_prepared_source(finish_states, shared->identity, std::move(shared->colors),
                                              std::move(shared->policy), inline_runner);
            });
}

struct ReleaseArgs {
    std::uint64_t handle = 0;
    Identity identity;
};

// The handle and the identity are passed on together. The task holds the sources and jobs handles
// themselves, not the PreparedDesktop they came from.
void release_body(CommandContext& context, ReleaseArgs&& args) {
    auto states = fetch_states<FilledJobs, PreparedDesktop>(context);
    if (!states) return;
    auto [filled, prepared] = *states;
    auto shared = std::make_shared<ReleaseArgs>(std::move(args));
    run_job(context, "Native prepared release task failed",
            [filled, sources = prepared->sources, jobs = prepared->jobs, shared]() {
                return run_prepared_release(*sources, *jobs, *filled, shared->handle, shared->identity);
            });
}

void stats_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<FilledJobs, PreparedDesktop>(context);
    if (!states) return;
    auto [filled, prepared] = *states;
    // Inside the blocking task the job sweep may wait for the registry, so a status asked for during
    // a long prepared task answers after it.
    run_job(context, "Native prepared stats task failed",
            [filled, sources = prepared->sources, jobs = prepared->jobs]() {
                // The sweep comes before the status, so the status describes the registry after
                // the sweep; swapped, it could still report what the sweep was about to drop.
                sweep_prepared_jobs(*sources, *jobs, *filled, true);
                return run_prepared_status(*sources);
            });
}

struct GenerateArgs {
    std::uint64_t handle = 0;
    Identity identity;
    // An optional, so that no effects at all can be told from an empty list; the check and the
    // generation both get it in this form.
    std::optional<std::vector<EffectLayer>> effects;
};

// Checks first and starts a task second: a request that fails check_prepared_generation is
// answered from the body and costs no worker.
void generate_body(CommandContext& context, GenerateArgs&& args) {
    auto states = fetch_states<PreparedDesktop>(context);
    if (!states) return;
    auto [prepared] = *states;
    // The job record is copied under its own lock, which is released before the generation starts:
    // a later finish under the same id leaves a running generation as it was.
    auto job = check_prepared_generation(*prepared->jobs, args.identity, args.effects);
    if (!job) return context.reply.fail(std::move(job.error()));
    // Arguments and job record travel as one pair. args is spent from here on, so the check above,
    // which reads its identity and effects, has to come first.
    auto shared = std::make_shared<std::pair<GenerateArgs, PreparedJobRecord>>(std::move(args), std::move(*job));
    // The job table isn't captured; the task uses the record in the pair and reaches shared state
    // through sources alone.
    run_job(context, "Native prepared generation task failed", [sources = prepared->sources, shared]() {
        return run_prepared_generation(*sources, shared->first.handle, shared->first.identity, shared->second,
                                       shared->first.effects);
    });
}

// A command whose whole work is one blocking task on the prepared sources, with its arguments.
template <class Args, class Work>
void run_on_prepared_sources(CommandContext& context, std::string failure, Args&& args, Work work) {
    // The template parameter is deduced, so callers must pass an rvalue: with an lvalue, Args
    // would be a reference type and make_shared<Args> would not compile.
    auto states = fetch_states<PreparedDesktop>(context);
    if (!states) return;
    auto [prepared] = *states;
    auto shared = std::make_shared<Args>(std::move(args));
    // work is called through a const lambda, so it needs a const call operator, as a plain lambda
    // has. It gets the arguments as a mutable reference and may move parts out of them.
    run_job(context, std::move(failure),
            [sources = prepared->sources, shared, work = std::move(work)]() { return work(*sources, *shared); });
}

// The arguments of a command that hands a job's result (or null) to a prepared source.
struct ResultArgs {
    std::uint64_t handle = 0;
    Identity identity;
    // May be null; the bodies then pass a JSON null on in its place, so the pointer must be tested
    // before it is read.
    SharedJson result;
};

// A request with handle 7 and a null result calls run_prepared_attribution with 7, the identity
// and JSON null, so the missing result reaches that function as a value and is not refused here.
void attribute_body(CommandContext& context, ResultArgs&& args) {
    run_on_prepared_sources(context, "Native prepared attribution task failed", std::move(args),
                            [](PreparedSourceRegistry& sources, ResultArgs& a) {
                                return run_prepared_attribution(sources, a.handle, a.identity,
                                                                a.result ? *a.result : nlohmann::json(nullptr));
                            });
}

struct OriginalArgs {
    std::uint64_t handle = 0;
    Identity identity;
    OriginalColorRequest request;
};

void original_body(CommandContext& context, OriginalArgs&& args) {
    run_on_prepared_sources(context, "Native prepared original-color task failed", std::move(args),
                            [](PreparedSourceRegistry& sources, OriginalArgs& a) {
                                // The request is moved out of the shared arguments, which leaves
                                // them spent after this one run.
                                return run_prepared_original_job(sources, a.handle, a.identity, std::move(a.request));
                            });
}

// Doesn't use run_on_prepared_sources because it needs a step before the task: copying the job
// named by identity.job_id, whose failure is answered straight from the body.
void configured_body(CommandContext& context, ResultArgs&& args) {
    auto states = fetch_states<PreparedDesktop>(context);
    if (!states) return;
    auto [prepared] = *states;
    // Only the job table's lock, and only while the job is copied.
    auto job = copy_prepared_job(*prepared->jobs, args.identity.job_id, "Unknown prepared final-color job");
    if (!job) return context.reply.fail(std::move(job.error()));
    // The copied record goes into the task with the arguments, so a change to the table after this
    // point doesn't alter the job this run works with.
    auto shared = std::make_shared<std::pair<ResultArgs, PreparedJobRecord>>(std::move(args), std::move(*job));
    // The clock is the job table's own, where finish uses command_clock(context).
    run_job(context, "Native prepared configured-color task failed",
            [sources = prepared->sources, clock = prepared->jobs->clock, shared]() {
                const ResultArgs& a = shared->first;
                return run_prepared_configured_job(*sources, a.handle, a.identity,
                                                   a.result ? *a.result : nlohmann::json(nullptr), shared->second,
                                                   clock);
            });
}

}  // namespace

// A row ties the page's argument names to the members of its struct, so a renamed member is safe
// but a renamed string breaks the page's calls. Attribute and configured share ResultArgs and the
// same three fields, so a change to that struct touches both.
std::expected<void, std::string> register_prepared_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<FinishArgs>(prepared_command("native_prepared_source_finish"),
                                        {arg_record<&FinishArgs::identity, read_prepared_identity>("identity"),
                                         arg_record<&FinishArgs::colors, read_color_analysis_request>("colors"),
                                         arg_record<&FinishArgs::policy, read_final_policy>("policy")},
                                        finish_prepared_body),
            declare_command<ReleaseArgs>(prepared_command("native_prepared_release"),
                                         {arg<&ReleaseArgs::handle>("handle"),
                                          arg_record<&ReleaseArgs::identity, read_prepared_identity>("identity")},
                                         release_body),
            declare_command<NoArgs>(prepared_command("native_prepared_stats"), {}, stats_body),
            declare_command<GenerateArgs>(
                prepared_command("native_prepared_generate"),
                {arg<&GenerateArgs::handle>("handle"),
                 arg_record<&GenerateArgs::identity, read_prepared_identity>("identity"),
                 arg_record_unrepeated<&GenerateArgs::effects, read_effect_layers>("effects")},
                generate_body),
            declare_command<ResultArgs>(prepared_command("native_prepared_attribute"),
                                        {arg<&ResultArgs::handle>("handle"),
                                         arg_record<&ResultArgs::identity, read_prepared_identity>("identity"),
                                         arg<&ResultArgs::result>("result")},
                                        attribute_body),
            declare_command<OriginalArgs>(
                prepared_command("native_prepared_original"),
                {arg<&OriginalArgs::handle>("handle"),
                 arg_record<&OriginalArgs::identity, read_prepared_identity>("identity"),
                 arg_record_unrepeated<&OriginalArgs::request, read_original_color_request>("request")},
                original_body),
            declare_command<ResultArgs>(
                prepared_command("native_prepared_configured"),
                {arg<&ResultArgs::handle>("handle"),
                 arg_record<&ResultArgs::identity, read_prepared_identity>("identity"),
                 arg<&ResultArgs::result>("result")},
                configured_body),
        });
}

}  // namespace corv
