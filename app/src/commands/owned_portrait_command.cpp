/*
 * Turns one page command into the steps of an owned portrait job: the request is a variant, and
 * the alternative it holds picks the step. Begin, chunk and cancel are done and answered inside
 * the body, while generate and apply go through run_job with their own copies of what they need.
 * The steps meet in the shared states, where a job is addressed by owner text and job number. Both
 * register functions lead to the same body and differ just in whether the services are given.
 */
#include "commands/owned_portrait_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/json.hpp"

#include "common/overloaded.hpp"

#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"
#include "shell/service_command.hpp"

namespace corv {
namespace {

struct PortraitArgs {
    OwnedPortraitRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

// Null: the program's services, made for each call from the portrait jobs state's package settings.
using ConfiguredServices = std::shared_ptr<const OwnedPortraitServices>;

// If the states can't be fetched, the body returns before any step starts and sends no reply of
// its own.
void portrait_body(CommandContext& context, PortraitArgs&& args, const ConfiguredServices& configured) {
    auto states = fetch_states<DocumentSessionsState, Portraits, PortraitJobs, FilledJobs>(context);
    if (!states) return;
    auto [sessions, portraits, resources, jobs] = *states;
    auto registry = portraits->registry;
    // The engine checks its runtime files against the settings' digests where they give their own
    // (a test package), as the quick portrait does.
    const auto& settings = resources->package_settings;
    // Given services win over the program's. The engine falls back to default_engine_setup() both
    // when settings is null and when it holds no engine, so the null test must stay ahead of
    // settings->engine.
    auto services = services_on_command_clock(
        context, configured ? *configured
                            : program_portrait_services(
                                  std::string(kIdentifier), settings,
                                  settings && settings->engine ? *settings->engine : default_engine_setup()));
    // Holds the handles by value and builds the bundle when called. Each task gets its own copy of
    // this lambda, so it doesn't lean on this body's locals after the body has returned.
    auto frame = [sessions, registry, resources, jobs] {
        return OwnedPortraitStates{*sessions, *registry, *resources, *jobs};
    };
    const std::string owner(project_owner_text());
    namespace pr = portrait_request;
    std::visit(Overloaded{
                   [&](pr::Begin& begin) {
                       answer(context.reply, begin_owned_portrait_job(frame(), owner, begin, context.now()));
                   },
                   [&](pr::Chunk& chunk) {
                       answer_true(context.reply,
                                   append_owned_portrait_chunk(frame(), owner, chunk.job, chunk.offset,
                                                               chunk.chunk, context.now()));
                   },
                   [&](pr::Generate& generate) {
                       // The job number is copied because generate refers into args, which ends
                       // with the body.
                       run_job(context, std::string(kPortraitGenerationUnfinished),
                               [frame, owner, job = generate.job, services] {
                                   return generate_owned_portrait(frame(), owner, job, *services);
                               });
                   },
                   [&](pr::Apply& apply) {
                       run_job(context, std::string(kPortraitApplyUnfinished),
                               [frame, owner, job = apply.job, services, label = args.step_label] {
                                   // The clock is read when the task runs, not when the command
                                   // arrives: if the command comes in at reading 100 and the task
                                   // starts at 130, the apply is given 130.
                                   return apply_owned_portrait_job(frame(), owner, job, services->clock(), {},
                                                                   label);
                               });
                   },
                   [&](pr::Cancel& cancel) {
                       // Runs in the body without a job task. The reply is true once the call
                       // returns and doesn't tell whether there was a preview to cancel.
                       cancel_portrait_preview(*registry, owner, cancel.job);
                       context.reply.ok_json_text("true");
                   },
               },
               args.request);
}

// A null pointer is a valid value here: it is kept in the command's closure, and portrait_body
// makes the choice anew on each call.
std::expected<void, std::string> register_with(CommandTable& table, ConfiguredServices services) {
    return table.add(declare_command<PortraitArgs>(
        {.name = "native_project_portrait_g258", .mode = CommandMode::async, .owner = Subsystem::portrait_features},
        {arg_record_unrepeated<&PortraitArgs::request, read_owned_portrait_request>("request"),
         arg<&PortraitArgs::step_label>("stepLabel")},
        [services](CommandContext& context, PortraitArgs&& args) {
            portrait_body(context, std::move(args), services);
        }));
}

}  // namespace

std::expected<void, std::string> register_owned_portrait_command(CommandTable& table) {
    return register_with(table, nullptr);
}

std::expected<void, std::string> register_owned_portrait_command(CommandTable& table, OwnedPortraitServices services) {
    return register_with(table, std::make_shared<const OwnedPortraitServices>(std::move(services)));
}

}  // namespace corv
