#include "commands/portrait_package_commands.hpp"

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "common/host_events.hpp"
#include "portrait/package_download.hpp"
#include "portrait/package_import.hpp"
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
    context.run_blocking([reply, hold = std::move(hold), settings = jobs->package_settings]() mutable {
        std::expected<std::string, std::string> answer = std::unexpected(std::string(kStatusQueryCode));
        try {
            answer = package_status_reply(kIdentifier, *settings);
        } catch (...) {
            answer = std::unexpected(std::string(kStatusQueryCode));
        }
        // Cleared before the answer goes out, so a query the page sends next is not told "busy".
        hold.reset();
        if (answer) return reply.ok_json_text(std::move(*answer));
        reply.fail_json_text(write_status_failure(answer.error()));
    });
}

// A package operation on the page's facility `Facility` (the file dialogs or the host's events). The
// package flag is taken and cleared inside the work, so it is clear before the answer goes out.
template <class Facility, class Operation>
void run_package_operation(CommandContext& context, std::string_view failure, Operation operation) {
    auto states = fetch_states<PortraitJobs>(context);
    if (!states) return;
    auto [jobs] = *states;
    run_job(context, std::string(failure),
            [jobs, facility = context.state<Facility>(), operation] {
                return json_text_reply(operation(*jobs, facility.get(), kIdentifier));
            });
}

void package_import_body(CommandContext& context, const NoArgs&) {
    run_package_operation<FileDialogFacility>(context, kResourceInstallUnfinishedText, import_portrait_package);
}

void package_download_body(CommandContext& context, const NoArgs&) {
    run_package_operation<HostEventSink>(context, kPortraitResourceInstallUnfinishedText, download_portrait_package);
}

// Sent while the download command runs, so it takes neither the package flag nor a worker.
void package_download_cancel_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<PortraitJobs>(context);
    if (!states) return;
    auto cancelled = cancel_portrait_package_download(*std::get<0>(*states));
    if (!cancelled) return context.reply.fail(cancelled.error());
    context.reply.ok_json_text(*cancelled ? "{\"cancelled\":true}" : "{\"cancelled\":false}");
}

}  // namespace

std::expected<void, std::string> register_portrait_package_commands(CommandTable& table) {
    constexpr auto owner = Subsystem::portrait_features;
    std::vector<CommandRow> rows;
    rows.push_back(declare_command<NoArgs>({.name = "portrait_package_status", .mode = CommandMode::async, .owner = owner},
                                           {}, package_status_body));
    rows.push_back(declare_command<NoArgs>({.name = "portrait_package_import", .mode = CommandMode::async, .owner = owner},
                                           {}, package_import_body));
    rows.push_back(declare_command<NoArgs>(
        {.name = "portrait_package_download", .mode = CommandMode::async, .owner = owner}, {}, package_download_body));
    rows.push_back(declare_command<NoArgs>(
        {.name = "portrait_package_download_cancel", .mode = CommandMode::sync, .owner = owner}, {},
        package_download_cancel_body));
    return add_rows(table, std::move(rows));
}

}  // namespace corv
