#include "commands/portrait_package_commands.hpp"

#include <memory>
#include <variant>

#include "portrait/package_status.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

void package_status_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<PortraitJobs>(context);
    if (!states) return;
    auto [jobs] = *states;
    auto begun = begin_status_query(*jobs);
    if (auto* busy = std::get_if<std::string>(&begun)) return context.reply.ok_json_text(std::move(*busy));
    // The status flag is held until the blocking task has answered, whatever its outcome.
    auto hold = std::make_shared<PortraitFlagHold>(std::move(std::get<PortraitFlagHold>(begun)));
    const CommandReply reply = context.reply;
    context.run_blocking([reply, hold]() mutable {
        std::expected<std::string, std::string> answer = std::unexpected(std::string(kStatusQueryCode));
        try {
            answer = package_status_reply(kIdentifier, nullptr);
        } catch (...) {
            answer = std::unexpected(std::string(kStatusQueryCode));
        }
        // Cleared before the answer goes out, so a query the page sends next is not told "busy".
        hold.reset();
        if (answer) return reply.ok_json_text(std::move(*answer));
        reply.fail_json_text(write_status_failure(answer.error()));
    });
}

}  // namespace

std::expected<void, std::string> register_portrait_package_commands(CommandTable& table) {
    return table.add(declare_command<NoArgs>(
        {.name = "portrait_package_status", .mode = CommandMode::async, .owner = Subsystem::portrait_features}, {},
        package_status_body));
}

}  // namespace corv
