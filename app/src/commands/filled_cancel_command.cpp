/*
 * Looks up a page's job id in the shared FilledJobs table and answers with the result of the
 * cancel. It replies synchronously and starts no job, so it does not wait for the cancelled work
 * to end.
 */
#include "commands/filled_cancel_command.hpp"

#include "commands/job_args.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

void cancel_body(CommandContext& context, const JobArgs& args) {
    auto states = fetch_states<FilledJobs>(context);
    if (!states) return;
    auto [jobs] = *states;
    answer(context.reply, cancel_filled_job(*jobs, args.job_id));
}

}  // namespace

std::expected<void, std::string> register_filled_cancel_command(CommandTable& table) {
    return table.add(declare_command<JobArgs>(
        {.name = "native_filled_cancel", .mode = CommandMode::sync, .owner = Subsystem::filled},
        kJobFields, cancel_body));
}

}  // namespace corv
