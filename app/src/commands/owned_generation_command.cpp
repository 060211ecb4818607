/*
 * Runs the steps of an owned generation job as one command, with one visitor lambda for each kind
 * of request. The two begin forms, generate and apply become jobs, while chunk and cancel are
 * answered in the body. The calls share the sessions, the job list and the Generations registry
 * through a copyable maker, and later steps find the job by owner and job id. The services come
 * from the row and are put on the command's clock for each call.
 */
#include "commands/owned_generation_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/json.hpp"

#include "common/overloaded.hpp"

#include "owned/owned_generation_engines.hpp"
#include "commands/owned_job_states.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"
#include "shell/service_command.hpp"

namespace corv {
namespace {

struct GenerationArgs {
    GenerationRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

// The services live as long as the command row; each call's tasks share them.
using SharedServices = std::shared_ptr<const OwnedGenerationServices>;

void generation_body(CommandContext& context, GenerationArgs&& args, const SharedServices& configured) {
    auto found = fetch_owned_job_states<OwnedGenerationStates, Generations>(context);
    if (!found) return;
    // A plain copy of the maker, which the job closures copy again. They call frame() inside the
    // task, so the states it dereferences are kept alive by the closure itself.
    const auto frame = *found;
    auto services = services_on_command_clock(context, *configured);
    const std::string owner(project_owner_text());
    namespace gr = generation_request;
    // Every alternative needs a lambda that accepts it. A request kind added to the variant
    // without one fails to compile here and cannot be passed over silently.
    std::visit(
        Overloaded{
            [&](gr::Begin& begin) {
                // Only the clock is taken from the services, since a begin uses no engine stage.
                run_job(context, std::string(kGenerationBeginFailed),
                        [frame, owner, begin = std::move(begin), clock = services->clock] {
                            // The colour view points into the closure's own begin, so it is valid
                            // for the whole call. clock() is read here, in the task, and gives the
                            // time when the begin runs, not when the command arrived.
                            return begin_owned_generation(frame(), owner, begin.session, begin.revision,
                                                          std::string_view(begin.color), begin.engine, clock());
                        });
            },
            [&](gr::BeginConfigured& begin) {
                run_job(context, std::string(kGenerationBeginFailed),
                        [frame, owner, begin = std::move(begin), clock = services->clock] {
                            // Same call as for Begin, but std::nullopt stands in the colour's
                            // place, which tells the callee that the request brought no colour.
                            return begin_owned_generation(frame(), owner, begin.session, begin.revision, std::nullopt,
                                                          begin.engine, clock());
                        });
            },
            [&](gr::Chunk& chunk) {
                answer_true(context.reply,
                            append_owned_generation_chunk(frame(), owner, chunk.job, chunk.offset,
                                                          chunk.chunk, context.now()));
            },
            [&](gr::Generate& generate) {
                run_job(context, std::string(kGenerationTaskFailed),
                        [frame, owner, job = generate.job, services] {
                            // The generate result goes through json_text_reply, unlike the begin
                            // and apply results, which are returned as they come.
                            return json_text_reply(generate_owned_generation(frame(), owner, job, *services));
                        });
            },
            [&](gr::Apply& apply) {
                // What the apply leaves (the ended job, the replaced stones) is freed with the task,
                // after the answer.
                auto ended = std::make_shared<EndedGeneration>();
                // The closure is not mutable, yet the apply can write to *ended, because constness
                // stops at the shared pointer. Holding it in the closure is what delays the
                // release.
                run_job(context, std::string(kGenerationTaskFailed),
                        [frame, owner, job = apply.job, services, ended, label = args.step_label] {
                            return apply_owned_generation(frame(), owner, job, *services, *ended, label);
                        });
            },
            [&](gr::Cancel& cancel) {
                // Done in the body with no job, and answered with true whatever the call found.
                cancel_owned_generation_job(frame(), owner, cancel.job);
                context.reply.ok_json_text("true");
            },
        },
        args.request);
}

}  // namespace

// The row keeps one set of services for its whole life, shared by the calls and never changed by
// them, since generation_body sees it as const.
std::expected<void, std::string> register_owned_generation_command(CommandTable& table,
                                                                   OwnedGenerationServices services) {
    return add_service_command<GenerationArgs>(
        table, {.name = "native_project_generation_g143", .mode = CommandMode::async, .owner = Subsystem::owned_jobs},
        {arg_record_unrepeated<&GenerationArgs::request, read_owned_generation_request>("request"),
         arg<&GenerationArgs::step_label>("stepLabel")},
        std::move(services), generation_body);
}

// The steady clock only completes the services here: generation_body puts them on the command's
// clock at each call.
std::expected<void, std::string> register_owned_generation_command(CommandTable& table) {
    return register_owned_generation_command(table, program_generation_services(steady_monotonic_clock()));
}

}  // namespace corv
