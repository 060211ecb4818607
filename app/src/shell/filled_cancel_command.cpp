/*
 * Cancels a listed job by id: the command row reads "jobId" from the payload, `cancel_filled_job`
 * raises that job's flag under the table's lock, and the reply is the JSON text true or false.
 */
#include "shell/filled_cancel_command.hpp"

#include <utility>

#include "shell/command_args.hpp"

namespace corv {

std::expected<bool, std::string> cancel_filled_job(FilledJobs& jobs, std::uint64_t job_id) {
    auto guard = jobs.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto it = jobs.jobs.find(job_id);
    // An unknown id is no error: the command answers "false", so a page that cancels a job already
    // removed gets a normal reply.
    if (it == jobs.jobs.end()) return false;
    // Raised while the lock is still held, so the entry `it` points to cannot be removed by
    // another holder of the lock in between.
    raise_cancel_flag(it->second);
    return true;
}

std::expected<void, std::string> register_filled_cancel_command(CommandTable& table) {
    return table.add(CommandRow{"native_filled_cancel", CommandMode::sync, {"jobId"}, false, {"state"}, 12,
                                [](CommandContext& context) {
                                    auto jobs = fetch_state<FilledJobs>(context, "FilledJobs");
                                    if (!jobs) return;
                                    ArgReader args(context.name, context.payload);
                                    auto job_id = args.u64("jobId");
                                    if (!job_id) return context.reply.fail(std::move(job_id.error()));
                                    auto cancelled = cancel_filled_job(*jobs, *job_id);
                                    if (!cancelled) return context.reply.fail(std::move(cancelled.error()));
                                    context.reply.ok_json_text(*cancelled ? "true" : "false");
                                }});
}

}  // namespace corv
