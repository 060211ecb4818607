/*
 * Carries one stone edit through its steps, with the request's variant alternative choosing the
 * function to call. Begin, preview and apply are handed to run_job, while chunk and cancel finish
 * inside the body. The edit's state stays in the fetched states between calls, addressed by owner
 * text and job number, so a call brings only its own step's data.
 */
#include "commands/owned_stones_command.hpp"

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

struct StonesArgs {
    StonesRequest request;
    // The page's name for the step an apply makes; missing or null for none.
    std::optional<std::string> step_label;
};

using SharedStonesServices = std::shared_ptr<const OwnedStonesServices>;

// Without the states the body returns before it touches the request. configured must not be null,
// as it is dereferenced unchecked.
void stones_body(CommandContext& context, StonesArgs&& args, const SharedStonesServices& configured) {
    auto found = fetch_owned_job_states<OwnedStonesStates, StoneEdits>(context);
    if (!found) return;
    const auto frame = *found;
    auto services = services_on_command_clock(context, *configured);
    const std::string owner(project_owner_text());
    namespace sr = stones_request;
    std::visit(
        Overloaded{
            [&](sr::Begin& begin) {
                // The request is moved into the task, which leaves the one in args spent; that is
                // fine because a call visits a single alternative and nothing reads it afterwards.
                run_job(context, std::string(kRepairBeginFailed), [frame, owner, begin = std::move(begin), services] {
                    return begin_owned_stones(frame(), owner, begin.session, begin.revision, begin.intent, *services);
                });
            },
            [&](sr::Chunk& chunk) {
                // The chunk is stored before the reply goes out, with its offset passed on as the
                // page sent it and the command's own time.
                answer_true(context.reply,
                            append_owned_stones_chunk(frame(), owner, chunk.job, chunk.offset,
                                                      chunk.chunk, context.now()));
            },
            [&](sr::Preview& preview) {
                run_job(context, std::string(kEditingTaskFailed), [frame, owner, job = preview.job, services] {
                    return preview_owned_stones(frame(), owner, job, *services);
                });
            },
            [&](sr::Apply& apply) {
                // allow_source_warning is passed on with each apply, so the page's consent belongs
                // to that one request. The label and the flag are copied, as args doesn't outlive
                // the body.
                run_job(context, std::string(kEditingTaskFailed),
                        [frame, owner, job = apply.job, allow = apply.allow_source_warning, services,
                         label = args.step_label] {
                            return apply_owned_stones(frame(), owner, job, allow, *services, label);
                        });
            },
            [&](sr::Cancel& cancel) {
                // Answered from the body with true as soon as the call returns; the reply carries
                // no word on whether the job existed.
                lock_stones_jobs(frame(), owner, cancel.job);
                context.reply.ok_json_text("true");
            },
        },
        args.request);
}

}  // namespace

std::expected<void, std::string> register_owned_stones_command(CommandTable& table, OwnedStonesServices services) {
    return add_service_command<StonesArgs>(
        table, {.name = "native_project_stones_g154", .mode = CommandMode::async, .owner = Subsystem::owned},
        {arg_record_unrepeated<&StonesArgs::request, read_stones_request>("request"),
         arg<&StonesArgs::step_label>("stepLabel")},
        std::move(services), stones_body);
}

// Default-made services still go through the other overload, so both ways of registering share one
// name, one argument list and one body.
std::expected<void, std::string> register_owned_stones_command(CommandTable& table) {
    return register_owned_stones_command(table, OwnedStonesServices{});
}

}  // namespace corv
