/*
 * Runs the steps of an owned image job as one command. Two local helpers hold the shared job code:
 * one starts either form of begin, the other runs generate or apply by an ImageStep value. Chunk
 * and cancel are answered in the body. The calls meet in the shared sessions, job list and
 * ImageGenerations registry, where later steps name the job by owner and id.
 */
#include "commands/owned_image_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/json.hpp"

#include "common/overloaded.hpp"
#include "owned/owned_generation_engines.hpp"
#include "owned/owned_image_step.hpp"
#include "commands/owned_job_states.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"
#include "shell/service_command.hpp"

namespace corv {
namespace {

struct ImageArgs {
    ImageRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

using SharedImageServices = std::shared_ptr<const OwnedImageServices>;

void image_body(CommandContext& context, ImageArgs&& args, const SharedImageServices& configured) {
    auto found = fetch_owned_job_states<OwnedImageStates, ImageGenerations>(context);
    if (!found) return;
    const auto frame = *found;
    auto services = services_on_command_clock(context, *configured);
    const std::string owner(project_owner_text());
    namespace ir = image_request;
    // Taking OwnedImageBegin by value lets both begin alternatives use this one path: each
    // converts to it at the call, and the copy is then moved into the closure.
    auto begin = [&](OwnedImageBegin request) {
        run_job(context, std::string(kImageBeginFailed),
                [frame, owner, request = std::move(request), clock = services->clock] {
                    return begin_owned_image(frame(), owner, request, clock());
                });
    };
    // The helpers capture by reference and are called only within this body. The closure they give
    // to run_job copies what it needs, so it does not depend on them.
    auto step = [&](ImageStep which, std::uint64_t job) {
        // Generate and apply report the same failure text, and both pass the label on; which
        // decides what the step does. For an apply of job 7, the task receives ImageStep::apply
        // and 7.
        run_job(context, std::string(kGenerationTaskFailed),
                [frame, owner, which, job, services, label = args.step_label] {
                    return run_owned_image_step(frame(), owner, which, job, *services, label);
                });
    };
    std::visit(Overloaded{
               [&](ir::Begin& request) { begin(request); },
               [&](ir::BeginCurrent& request) { begin(request); },
               [&](ir::Chunk& chunk) {
                   answer_true(context.reply,
                               append_image_chunk(frame(), owner, chunk.job, chunk.offset,
                                                  chunk.chunk, context.now()));
               },
               [&](ir::Generate& generate) { step(ImageStep::generate, generate.job); },
               [&](ir::Apply& apply) { step(ImageStep::apply, apply.job); },
               [&](ir::Cancel& cancel) {
                   // The return value, if there is one, is not used: the reply is true either way.
                   take_out_image_job(frame(), owner, cancel.job);
                   context.reply.ok_json_text("true");
               },
           },
           args.request);
}

}  // namespace

// Moves the services into the row, where each call receives them as a shared const object and
// derives its own set on the command's clock.
std::expected<void, std::string> register_owned_image_command(CommandTable& table, OwnedImageServices services) {
    return add_service_command<ImageArgs>(
        table, {.name = "native_project_image_g160", .mode = CommandMode::async, .owner = Subsystem::owned_jobs},
        {arg_record_unrepeated<&ImageArgs::request, read_owned_image_request>("request"),
         arg<&ImageArgs::step_label>("stepLabel")},
        std::move(services), image_body);
}

std::expected<void, std::string> register_owned_image_command(CommandTable& table) {
    OwnedImageServices services;
    // The engines are made once, at registration, and kept inside the hook. Each regeneration
    // passes them on by name, not by move, so the hook can be called again; only the input is used
    // up.
    services.regenerate = [engines = program_generation_engines()](ImageRegenerationInput input) {
        return regenerate_owned_image_g160(std::move(input), engines);
    };
    // Only regenerate is set above; the other members keep their defaults.
    return register_owned_image_command(table, std::move(services));
}

}  // namespace corv
