#pragma once
// The lettering commands and their one frame: the declared arguments (`jobId`, then `request`), the
// job listed in FilledJobs under the page's id, the engine on one blocking task, the job unlisted
// whatever happens, then the engine's failure sentence or its reply.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "common/json.hpp"

#include "lettering/lettering_frame.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"

namespace corv {

template <class Request>
struct LetteringArgs {
    std::uint64_t job_id = 0;
    Request request{};
};

// Lists the job (refused with the command's limit sentence, or the poisoned-lock text), then runs
// `engine` on the blocking pool and answers once. An engine that throws, or a task the pool drops,
// answers kLetteringTaskFailed; the listing is removed in every case, but only while it still
// holds this job's own flag.
template <class Request>
void run_lettering_command(CommandContext& context, const LetteringCommand& command, std::uint64_t job_id,
                           Request request, LetteringEngine<Request> engine) {
    auto states = fetch_states<FilledJobs>(context);
    if (!states) return;
    auto [jobs] = *states;
    auto cancel = list_filled_job(*jobs, job_id, command.limit_sentence);
    if (!cancel) return context.reply.fail(std::move(cancel.error()));
    run_listed_job(context, ListedJob{jobs, job_id, *cancel}, std::string(kLetteringTaskFailed),
                   [&command, job_id, request = std::move(request),
                    engine = std::move(engine)](const CancelFlag& flag) -> std::expected<nlohmann::json, std::string> {
                       auto result = engine(request, flag);
                       if (!result) return std::unexpected(std::move(result.error()));
                       return lettering_reply(command, job_id, std::move(*result));
                   });
}

// The row of a lettering command whose `request` is read by `Reader`. `command` is one of the
// frame's constants and outlives the table; `owner` is the subsystem of the engine it runs.
template <class Request, auto Reader>
CommandRow declare_lettering_command(const LetteringCommand& command, LetteringEngine<Request> engine,
                                     Subsystem owner = Subsystem::lettering) {
    using Args = LetteringArgs<Request>;
    return declare_command<Args>(
        {.name = command.name, .mode = CommandMode::async, .owner = owner},
        {arg<&Args::job_id>("jobId"), arg_record<&Args::request, Reader>("request")},
        [&command, engine = std::move(engine)](CommandContext& context, Args&& args) {
            run_lettering_command<Request>(context, command, args.job_id, std::move(args.request), engine);
        });
}

std::expected<void, std::string> register_lettering_commands(CommandTable& table);

}  // namespace corv
