/*
 * Receives a preview in chunks under a job id, checks it once it is finished, and answers separate
 * metadata requests. Begin, chunk and abort work on the FilledJobs list and the QualityUploads
 * store; finish takes the upload out of that store and runs the check as a cancellable job. The
 * metadata command uses neither state and can be called at any time.
 */
#include "commands/quality_commands.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "common/json.hpp"

#include "artwork/quality_metadata.hpp"
#include "artwork/quality_uploads.hpp"
#include "commands/job_args.hpp"
#include "commands/upload_chunk_args.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// The default mode is sync, which suits the short commands. The finish row overrides it, because
// its answer comes from a job.
constexpr CommandSpec quality_command(std::string_view name, CommandMode mode = CommandMode::sync) {
    return {.name = name, .mode = mode, .owner = Subsystem::quality};
}

struct QualityBeginArgs {
    std::uint64_t job_id = 0;
    QualityRequest request;
};

// Answers within the call. The set of stale uploads to sweep is built from the context's states,
// so beginning a new upload is also an occasion for clearing old ones.
void quality_begin_body(CommandContext& context, const QualityBeginArgs& args) {
    auto states = fetch_states<FilledJobs, QualityUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    answer(context.reply, begin_quality_upload(*jobs, *uploads, stale_upload_sweep_set(*context.states), args.job_id,
                                               args.request, context.now()));
}

// Takes the upload before any job starts, so a failed take is answered directly. The cancel flag
// is handed to the job listing and comes back to the check as its parameter, which is how a
// running check learns that it was cancelled.
void quality_finish_body(CommandContext& context, const JobArgs& args) {
    auto states = fetch_states<FilledJobs, QualityUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    auto taken = take_quality_upload(*jobs, *uploads, args.job_id, context.now());
    if (!taken) return context.reply.fail(std::move(taken.error()));
    auto shared = std::make_shared<TakenQualityUpload>(std::move(*taken));
    // The clock starts before the job is handed over, so the reported time includes any wait for a
    // thread: 40 ms of waiting and 200 ms of checking give 240. A steady clock keeps changes of
    // the system time out of the figure.
    const auto start = std::chrono::steady_clock::now();
    // Only this job's own listing is removed when the check ends: a newer job that reused the id
    // keeps its entry.
    run_listed_job(context, ListedJob{jobs, args.job_id, shared->cancel}, "Native quality check task failed",
                   [shared, start, job_id = args.job_id](const CancelFlag& cancel)
                       -> std::expected<nlohmann::json, std::string> {
                       // The request is moved out of the shared record, so the check can run once
                       // per taken upload. The time is read right after it, before the result is
                       // examined.
                       auto result = run_quality_check70z(std::move(shared->request), cancel);
                       const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
                       if (!result) return std::unexpected(std::move(result.error()));
                       return quality_finish_reply(job_id, elapsed.count(), std::move(*result));
                   });
}

struct QualityMetadataArgs {
    QualityMetadataRequest request;
};

void quality_metadata_body(CommandContext& context, const QualityMetadataArgs& args) {
    answer(context.reply, run_quality_metadata(args.request));
}

}  // namespace

// Abort and chunk have no body of their own here: the shared upload templates are filled in with
// the quality store and its functions.
std::expected<void, std::string> register_quality_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<JobArgs>(quality_command("native_quality_abort"), kJobFields,
                                     upload_abort_body<QualityUploads, abort_quality_upload>),
            declare_command<QualityBeginArgs>(
                quality_command("native_quality_begin"),
                {arg<&QualityBeginArgs::job_id>("jobId"),
                 arg_record<&QualityBeginArgs::request, read_quality_request>("request")},
                quality_begin_body),
            declare_command<ChunkArgs>(quality_command("native_quality_chunk"), kChunkFields,
                                       upload_chunk_body<QualityUploads, append_quality_chunk>),
            declare_command<JobArgs>(quality_command("native_quality_finish", CommandMode::async),
                                     kJobFields, quality_finish_body),
            declare_command<QualityMetadataArgs>(
                quality_command("native_quality_metadata"),
                {arg_record<&QualityMetadataArgs::request, read_quality_metadata_request>("request")},
                quality_metadata_body),
        });
}

}  // namespace corv
