/*
 * Handles two owned editing jobs, enable and sizes, each through one command with begin, preview,
 * apply and cancel. The two bodies have the same shape: fetch the states, find which request the
 * variant holds, then run a job or, for cancel, act at once and reply true. Each has its own
 * registry, but both use the same sessions and job list. Later steps name their job by owner and
 * id, so a begin has to come first.
 */
#include "commands/owned_mixed_editing_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/json.hpp"

#include "commands/owned_job_states.hpp"
#include "owned/owned_enable_job.hpp"
#include "owned/owned_sizes_job.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

struct EnableArgs {
    EnableRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};
struct SizesArgs {
    SizesRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

// The clock arrives by reference and is copied into each closure, because a task may run on after
// the caller's clock object is gone.
void enable_body(CommandContext& context, EnableArgs&& args, const MonotonicClock& clock) {
    auto found = fetch_owned_job_states<OwnedEnableStates, EnableEdits>(context);
    if (!found) return;
    const auto frame = *found;
    const std::string owner(project_owner_text());
    namespace er = enable_request;
    if (const auto* begin = std::get_if<er::Begin>(&args.request)) {
        // The begin is copied out of args, since the pointer from get_if is valid only while this
        // body runs. The clock is read inside the task, so the time passed is that of the begin's
        // own run.
        run_job(context, std::string(kEnableBeginFailed), [frame, owner, begin = *begin, clock] {
            return begin_owned_enable(frame(), owner, begin.session, begin.revision, clock());
        });
    } else if (const auto* preview = std::get_if<er::Preview>(&args.request)) {
        run_job(context, std::string(kEnableTaskFailed), [frame, owner, job = preview->job, clock] {
            // The services are built for this one call from the captured clock, so nothing beyond
            // the clock is kept between previews.
            return preview_owned_enable_job(frame(), owner, job, OwnedEnableServices{clock});
        });
    } else if (const auto* apply = std::get_if<er::Apply>(&args.request)) {
        // Apply is the only enable step that takes the page's label. An absent label stays an
        // empty optional all the way to the callee.
        run_job(context, std::string(kEnableTaskFailed),
                [frame, owner, job = apply->job, clock, label = args.step_label] {
                    return apply_owned_enable(frame(), owner, job, clock, label);
                });
    } else {
        // std::get relies on Cancel being the one alternative left. Another request kind added
        // without a branch above would reach this line and throw std::bad_variant_access.
        lock_enable_jobs(frame(), owner, std::get<er::Cancel>(args.request).job);
        context.reply.ok_json_text("true");
    }
}

void sizes_body(CommandContext& context, SizesArgs&& args, const MonotonicClock& clock) {
    auto found = fetch_owned_job_states<OwnedSizesStates, SizeEdits>(context);
    if (!found) return;
    const auto frame = *found;
    const std::string owner(project_owner_text());
    namespace sr = sizes_request;
    if (const auto* begin = std::get_if<sr::Begin>(&args.request)) {
        run_job(context, std::string(kSizingBeginFailed), [frame, owner, begin = *begin, clock] {
            // The whole begin request is passed on, unlike the enable begin, which hands over
            // session and revision one by one.
            return begin_owned_sizes(frame(), owner, begin, clock());
        });
    } else if (const auto* preview = std::get_if<sr::Preview>(&args.request)) {
        run_job(context, std::string(kSizingTaskFailed), [frame, owner, job = preview->job, clock] {
            // The clock itself is passed here, not a reading of it, so the callee can take the
            // time more than once during the work.
            return preview_owned_sizes(frame(), owner, job, clock);
        });
    } else if (const auto* apply = std::get_if<sr::Apply>(&args.request)) {
        run_job(context, std::string(kSizingTaskFailed),
                [frame, owner, job = apply->job, clock, label = args.step_label] {
                    return apply_owned_sizes(frame(), owner, job, clock, label);
                });
    } else {
        // The last branch again assumes Cancel, as in enable_body. It makes no job, so the job has
        // been released before the reply is given.
        release_owned_sizes_job(frame(), owner, std::get<sr::Cancel>(args.request).job);
        context.reply.ok_json_text("true");
    }
}

}  // namespace

// The row lambdas take no stored services: they ask the context for its clock, or the steady one,
// at each call. A temporary clock would last until the body returns, which is enough because the
// closures copy it.
std::expected<void, std::string> register_owned_mixed_editing_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<EnableArgs>(
                {.name = "native_project_enable_g158", .mode = CommandMode::async, .owner = Subsystem::owned},
                {arg_record_unrepeated<&EnableArgs::request, read_owned_enable_request>("request"),
                 arg<&EnableArgs::step_label>("stepLabel")},
                [](CommandContext& context, EnableArgs&& args) {
                    enable_body(context, std::move(args), context.clock_or_steady());
                }),
            declare_command<SizesArgs>(
                {.name = "native_project_sizes_g157", .mode = CommandMode::async, .owner = Subsystem::owned_jobs},
                {arg_record_unrepeated<&SizesArgs::request, read_owned_sizes_request>("request"),
                 arg<&SizesArgs::step_label>("stepLabel")},
                [](CommandContext& context, SizesArgs&& args) {
                    sizes_body(context, std::move(args), context.clock_or_steady());
                }),
        });
}

}  // namespace corv
