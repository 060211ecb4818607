/*
 * Carries a glyph job through its stages behind a single command, with the request's variant
 * choosing the stage. Begin, generate and apply run as jobs; chunks, metrics and cancel are
 * answered within the body. The stages share the owned job states, reached through `frame`, and
 * the project owner's text, and those after begin name their job by its id. The services are fixed
 * at registration and put on the command's clock for each call.
 */
#include "commands/glyph_job_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/json.hpp"

#include "common/overloaded.hpp"

#include "commands/owned_job_states.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"
#include "shell/service_command.hpp"

namespace corv {
namespace {

struct GlyphJobArgs {
    GlyphJobRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

using SharedGlyphServices = std::shared_ptr<const GlyphJobServices>;

void glyph_job_body(CommandContext& context, GlyphJobArgs&& args, const SharedGlyphServices& configured) {
    auto found = fetch_owned_job_states<GlyphJobStates, GlyphJobs>(context);
    if (!found) return;
    // A copy, so that each task can hold its own and call `frame()` when it runs, not when it is
    // queued.
    const auto frame = *found;
    auto services = services_on_command_clock(context, *configured);
    const std::string owner(project_owner_text());
    namespace gq = glyph_request;
    std::visit(
        Overloaded{
            [&](GlyphBegin& begin) {
                // Taken before the job is queued, so a second begin is refused at once even while
                // the first still waits for a worker.
                auto hold = GlyphBeginHold::take(frame.kind->flag);
                if (!hold) return context.reply.fail(std::string(kGlyphBeginActive));
                run_job(context, std::string(kGlyphBeginFailed),
                        [frame, owner, begin = std::move(begin), services, hold = std::move(*hold)] {
                            // Cleared when the task ends, however it ends; a task the pool drops
                            // unrun clears it when its last copy goes.
                            struct Release {
                                GlyphBeginHold& hold;
                                // Runs after the return value has been made, and also when the
                                // begin throws, so the hold covers the whole of the work.
                                ~Release() { hold.release(); }
                            } release{*hold};
                            return begin_owned_glyph(frame(), owner, begin, *services);
                        });
            },
            [&](ChunkRequest& chunk) {
                answer_true(context.reply, append_owned_glyph_chunk(frame(), owner, chunk, context.now()));
            },
            [&](gq::Metrics& metrics) {
                answer_true(context.reply, record_owned_glyph_metrics(frame(), owner, metrics, context.now()));
            },
            [&](gq::Generate& generate) {
                // Only the job id is captured, by value, since `generate` refers into arguments
                // that end with this body.
                run_job(context, std::string(kGenerationTaskFailed),
                        [frame, owner, job = generate.job, services] {
                            return json_text_reply(generate_owned_glyph_preview(frame(), owner, job, *services));
                        });
            },
            [&](gq::Apply& apply) {
                run_job(context, std::string(kGenerationTaskFailed),
                        [frame, owner, job = apply.job, services, label = args.step_label] {
                            // The label stays optional all the way, so "no name given" reaches the
                            // apply as such.
                            return apply_owned_glyph_preview(frame(), owner, job, *services, label);
                        });
            },
            [&](gq::Cancel& cancel) {
                cancel_owned_glyph_job(frame(), owner, cancel.job);
                // The answer is true whenever the cancel call returns; the page learns nothing
                // here about what became of the job.
                context.reply.ok_json_text("true");
            },
        },
        args.request);
}

}  // namespace

// Takes the services from the caller, so the command can be registered with others than the
// program's own.
std::expected<void, std::string> register_glyph_job_command(CommandTable& table, GlyphJobServices services) {
    return add_service_command<GlyphJobArgs>(
        table, {.name = "native_project_glyph_g165", .mode = CommandMode::async, .owner = Subsystem::text_objects},
        {arg_record_unrepeated<&GlyphJobArgs::request, read_glyph_job_request>("request"),
         arg<&GlyphJobArgs::step_label>("stepLabel")},
        std::move(services),
        glyph_job_body);
}

// The program's own registration, with services on the steady clock.
std::expected<void, std::string> register_glyph_job_command(CommandTable& table) {
    return register_glyph_job_command(table, program_glyph_job_services(steady_monotonic_clock()));
}

}  // namespace corv
