/*
 * Connects the page's quick portrait request to run_quick_portrait, which gets the two states and
 * a pair of callbacks. The first callback lets it put work on the command's blocking runner, and
 * the second turns its outcome into the reply. The body therefore doesn't wait for a result
 * itself.
 */
#include "commands/portrait_generate_command.hpp"

#include "common/json.hpp"
#include "portrait/checked_portrait.hpp"
#include "portrait/quick_portrait.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

struct PortraitGenerateArgs {
    std::uint64_t job_id = 0;
    PortraitRequest request;
};

void portrait_generate_body(CommandContext& context, const PortraitGenerateArgs& args) {
    auto states = fetch_states<PortraitJobs, FilledJobs>(context);
    if (!states) return;
    auto [portraits, filled] = *states;
    const CommandReply reply = context.reply;
    // Both callbacks hold copies, of context and of reply, so they stay usable after the body
    // returns. The state handles are moved in, so they must not be used below this call.
    run_quick_portrait(std::move(portraits), std::move(filled), args.request, args.job_id, kIdentifier,
                       {[context](std::function<void()> task) { context.run_blocking(std::move(task)); },
                        [reply](std::expected<CheckedPortrait, std::string> answer) {
                            // There are two ways to fail: the portrait itself, and writing a
                            // finished portrait as text. Each sends its own error and returns, so
                            // one outcome gives one reply.
                            if (!answer) return reply.fail(std::move(answer.error()));
                            auto text = checked_portrait_text(*answer);
                            if (!text) return reply.fail(std::move(text.error()));
                            reply.ok_json_text(std::move(*text));
                        }});
}

}  // namespace

std::expected<void, std::string> register_portrait_generate_command(CommandTable& table) {
    return table.add(declare_command<PortraitGenerateArgs>(
        {.name = "native_portrait_generate", .mode = CommandMode::async, .owner = Subsystem::portrait_features},
        {arg<&PortraitGenerateArgs::job_id>("jobId"),
         arg_record_unrepeated<&PortraitGenerateArgs::request, read_portrait_request>("request")},
        portrait_generate_body));
}

}  // namespace corv
