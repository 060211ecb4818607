/*
 * Runs the steps of a colour job as one command, testing the request variant alternative by
 * alternative. Begin, generate and apply go to jobs, while chunk and cancel are answered in the
 * body. Each step reaches the job through a view of the same shared states and names it by owner
 * and job id. The services are put on the command's clock once per call and shared by the closures
 * that need them.
 */
#include "commands/owned_colors_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/json.hpp"

#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"
#include "shell/service_command.hpp"

namespace corv {
namespace {

struct ColorsArgs {
    OwnedColorsRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

using SharedColorsServices = std::shared_ptr<const OwnedColorsServices>;

void colors_body(CommandContext& context, ColorsArgs&& args, const SharedColorsServices& configured) {
    auto states = fetch_states<DocumentSessionsState, ColorJobs, FilledJobs>(context);
    if (!states) return;
    auto [sessions, colors, jobs] = *states;
    // These two handles are taken out of ColorJobs so that frame can capture them directly,
    // without holding colors itself.
    auto registry = colors->registry;
    auto preparing = colors->flag;
    auto services = services_on_command_clock(context, *configured);
    // The tasks keep the states they use alive.
    auto frame = [sessions, jobs, registry, preparing] {
        // Built anew at each call from the dereferenced handles, so the result must not outlive
        // the copy of frame that made it. Each job closure therefore copies frame and calls it
        // inside the task.
        return OwnedColorsStates{*sessions, *jobs, *registry, *preparing};
    };
    const std::string owner(project_owner_text());
    namespace cr = colors_request;
    if (auto* begin = std::get_if<cr::Begin>(&args.request)) {
        // The capture copies the alternative itself and not the pointer, which leads into args and
        // would dangle once this body returns.
        run_job(context, std::string(kColorBeginFailed), [frame, owner, begin = *begin, services] {
            return begin_owned_colors(frame(), owner, begin.session, begin.revision, begin.params, *services);
        });
    } else if (auto* chunk = std::get_if<cr::Chunk>(&args.request)) {
        // Appended before this body returns and stamped with the command's time, so a chunk needs
        // neither a job nor the services.
        answer_true(context.reply,
                    append_owned_colors_chunk(frame(), owner, chunk->job, chunk->offset, chunk->chunk, context.now()));
    } else if (auto* generate = std::get_if<cr::Generate>(&args.request)) {
        // What a step is done with goes with its task, after the answer.
        auto leftovers = std::make_shared<OwnedColorsLeftovers>();
        run_job(context, std::string(kGenerationTaskFailed), [frame, owner, job = generate->job, services, leftovers] {
            return generate_owned_colors(frame(), owner, job, *services, leftovers.get());
        });
    } else if (auto* apply = std::get_if<cr::Apply>(&args.request)) {
        // The closure holds the shared pointer, so the plain pointer it passes on is valid
        // throughout the task. Apply also carries the step label, which generate has no use for.
        auto leftovers = std::make_shared<OwnedColorsLeftovers>();
        run_job(context, std::string(kGenerationTaskFailed),
                [frame, owner, job = apply->job, services, leftovers, label = args.step_label] {
                    return apply_owned_colors(frame(), owner, job, *services, leftovers.get(), label);
                });
    } else if (auto* cancel = std::get_if<cr::Cancel>(&args.request)) {
        // The reply is true whatever the cancel found. The text is the JSON literal, not a quoted
        // string.
        cancel_owned_colors(frame(), owner, cancel->job);
        context.reply.ok_json_text("true");
    }
}

}  // namespace

// The services are moved into the row, and colors_body later sees them as a shared, const object.
std::expected<void, std::string> register_owned_colors_command(CommandTable& table, OwnedColorsServices services) {
    return add_service_command<ColorsArgs>(
        table, {.name = "native_project_colors_g169", .mode = CommandMode::async, .owner = Subsystem::color_editing},
        {arg_record_unrepeated<&ColorsArgs::request, read_owned_colors_request>("request"),
         arg<&ColorsArgs::step_label>("stepLabel")},
        std::move(services), colors_body);
}

// Registers the command with default-constructed services, so no hook is set by this function.
std::expected<void, std::string> register_owned_colors_command(CommandTable& table) {
    return register_owned_colors_command(table, OwnedColorsServices{});
}

}  // namespace corv
