/*
 * Connects the page's bounds commands to the upload registry, the analysis and the framing plan.
 * Begin, chunk and abort work on BoundsUploads under a job id and answer within the call. Finish
 * takes the upload out of the registry and analyses its pixels as a listed job under that same id,
 * so it has to follow a begin and its chunks. Framing stands apart: it computes its answer from
 * the request alone.
 */
#include "commands/bounds_commands.hpp"

#include <memory>
#include <utility>

#include "common/json.hpp"

#include "artwork/bounds_framing.hpp"
#include "artwork/bounds_uploads.hpp"
#include "commands/job_args.hpp"
#include "commands/upload_chunk_args.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Rows are synchronous unless a mode is given; native_bounds_finish asks for async because its
// analysis runs as a job.
constexpr CommandSpec bounds_command(std::string_view name, CommandMode mode = CommandMode::sync) {
    return {.name = name, .mode = mode, .owner = Subsystem::artwork};
}

struct BoundsBeginArgs {
    std::uint64_t job_id = 0;
    BoundsDeclaration declaration;
};

void bounds_begin_body(CommandContext& context, const BoundsBeginArgs& args) {
    auto states = fetch_states<FilledJobs, BoundsUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    // The sweep set is built from the context's whole state collection, not just from the two
    // states fetched above.
    answer(context.reply, begin_bounds_upload(*jobs, *uploads, stale_upload_sweep_set(*context.states), args.job_id,
                                              args.declaration, context.now()));
}

void bounds_finish_body(CommandContext& context, const JobArgs& args) {
    auto states = fetch_states<FilledJobs, BoundsUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    // The upload is taken during the command's own call, so a refusal is answered right here and
    // no job is started.
    auto taken = take_bounds_upload(*jobs, *uploads, args.job_id, context.now());
    if (!taken) return context.reply.fail(std::move(taken.error()));
    // Moved to the heap so that the request and pixels outlive this body; the callback holds its
    // own reference for as long as the analysis reads them.
    auto shared = std::make_shared<TakenBoundsUpload>(std::move(*taken));
    // Only this job's own listing is removed: a newer job that reused the id keeps its entry.
    run_listed_job(context, ListedJob{jobs, args.job_id, shared->cancel}, "Native bounds analysis task failed",
                   [shared, job_id = args.job_id](const CancelFlag& cancel) -> std::expected<nlohmann::json, std::string> {
                       // The analysis gets the job's own flag. An error, whatever its cause, ends
                       // the job here, so bounds_finish_reply is only given a completed analysis.
                       auto analysis = run_bounds_analysis(shared->request, shared->pixels, cancel);
                       if (!analysis) return std::unexpected(std::move(analysis.error()));
                       return bounds_finish_reply(job_id, std::move(*analysis));
                   });
}

struct FramingArgs {
    FramingRequest request;
};

// Fetches no state and needs no job id, so it can be called without any upload having begun.
void framing_body(CommandContext& context, const FramingArgs& args) {
    answer(context.reply, run_bounds_framing(args.request));
}

}  // namespace

// Abort and chunk have no body above: the shared upload templates are instantiated with
// BoundsUploads and the matching bounds function. Each row's field list has to fill the argument
// type the row is declared with.
std::expected<void, std::string> register_bounds_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<JobArgs>(bounds_command("native_bounds_abort"), kJobFields,
                                     upload_abort_body<BoundsUploads, abort_bounds_upload>),
            declare_command<BoundsBeginArgs>(
                bounds_command("native_bounds_begin"),
                {arg<&BoundsBeginArgs::job_id>("jobId"),
                 arg_record_unrepeated<&BoundsBeginArgs::declaration, read_bounds_declaration>("request")},
                bounds_begin_body),
            declare_command<ChunkArgs>(bounds_command("native_bounds_chunk"), kChunkFields,
                                       upload_chunk_body<BoundsUploads, append_bounds_chunk>),
            declare_command<JobArgs>(bounds_command("native_bounds_finish", CommandMode::async),
                                     kJobFields, bounds_finish_body),
            declare_command<FramingArgs>(bounds_command("native_bounds_framing"),
                                         {arg_record_unrepeated<&FramingArgs::request, read_framing_request>("request")},
                                         framing_body),
        });
}

}  // namespace corv
