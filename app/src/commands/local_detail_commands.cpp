/*
 * Registers the four commands that carry one upload from begin through its chunks to a finish or
 * an abort. Begin and finish have bodies here, while chunk and abort use the shared upload
 * templates, instantiated for LocalDetailUploads. Finish is the one async row: it takes the
 * collected upload out of the shared job states, then runs the stroke centre generator on it.
 * Begin and finish meet through the job id that the page sends with both.
 */
#include "commands/local_detail_commands.hpp"

#include <memory>
#include <utility>

#include "common/json.hpp"

#include "artwork/local_detail_upload.hpp"
#include "commands/job_args.hpp"
#include "commands/upload_chunk_args.hpp"
#include "lettering/stroke_following.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// The mode defaults to sync, so a row whose work belongs in a job has to say so, as the finish row
// does.
constexpr CommandSpec local_detail_command(std::string_view name, CommandMode mode = CommandMode::sync) {
    return {.name = name, .mode = mode, .owner = Subsystem::artwork};
}

struct LocalDetailBeginArgs {
    std::uint64_t job_id = 0;
    LocalDetailRequest request;
};

void local_detail_begin_body(CommandContext& context, LocalDetailBeginArgs&& args) {
    auto states = fetch_states<FilledJobs, LocalDetailUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    // Answered in the body with no job, so references to the fetched states are enough. The
    // request is moved because args is not read again.
    answer(context.reply, begin_local_detail_upload(*jobs, *uploads, stale_upload_sweep_set(*context.states),
                                                    args.job_id, std::move(args.request), context.now()));
}

void local_detail_finish_body(CommandContext& context, const JobArgs& args,
                              const StrokeCenterGenerator& generator) {
    // The two callables have different lifetimes. The first captures by reference and may run only
    // while this body is active; the second owns copies of the generator and the job id, so it can
    // run later as the task.
    finish_listed_upload<LocalDetailUploads>(
        context, args.job_id, "Native local detail task failed",
        [&](FilledJobs& jobs, LocalDetailUploads& uploads) {
            return take_local_detail_upload(jobs, uploads, args.job_id, context.now());
        },
        [generator, job_id = args.job_id](TakenUpload&& taken, const MonotonicClock& clock, const CancelFlag&) {
            // The upload is handed over by move: after this call the task holds nothing of it.
            return run_local_detail_l02(std::move(taken), job_id, clock, generator);
        });
}

}  // namespace

std::expected<void, std::string> register_local_detail_commands(CommandTable& table,
                                                                StrokeCenterGenerator generator) {
    // The generator lives in this closure and so as long as the row that keeps it. Each finish
    // call gets it by const reference and copies it for its own task.
    auto finish = [generator = std::move(generator)](CommandContext& context, const JobArgs& args) {
        local_detail_finish_body(context, args, generator);
    };
    return add_rows(
        table,
        {
            declare_command<LocalDetailBeginArgs>(
                local_detail_command("native_local_detail_begin"),
                {arg<&LocalDetailBeginArgs::job_id>("jobId"),
                 arg_record_unrepeated<&LocalDetailBeginArgs::request, read_local_detail_request>("request")},
                local_detail_begin_body),
            declare_command<ChunkArgs>(local_detail_command("native_local_detail_chunk"), kChunkFields,
                                       upload_chunk_body<LocalDetailUploads, append_local_detail_chunk>),
            declare_command<JobArgs>(local_detail_command("native_local_detail_finish", CommandMode::async),
                                     kJobFields, finish),
            declare_command<JobArgs>(local_detail_command("native_local_detail_abort"),
                                     kJobFields, upload_abort_body<LocalDetailUploads, abort_local_detail_upload>),
        });
}

std::expected<void, std::string> register_local_detail_commands(CommandTable& table) {
    return register_local_detail_commands(table, generate_local_stroke_centers);
}

}  // namespace corv
