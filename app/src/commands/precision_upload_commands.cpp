/*
 * Offers an upload in pieces, from begin through chunks to finish or abort, with the listed upload
 * in PrecisionUploads as the state the calls share. Begin, chunk and abort are synchronous and use
 * the common upload bodies with this list's functions filled in. Finish is asynchronous: it takes
 * the upload out and then runs the precision job on it.
 */
#include "commands/precision_upload_commands.hpp"

#include <memory>
#include <utility>

#include "common/json.hpp"

#include "commands/job_args.hpp"
#include "commands/upload_chunk_args.hpp"
#include "quality/precision_upload_job.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// The mode defaults to sync, so a command that does long work must ask for async, as finish does.
constexpr CommandSpec precision_command(std::string_view name, CommandMode mode = CommandMode::sync) {
    return {.name = name, .mode = mode, .owner = Subsystem::precision};
}

// Works in two stages: the first function takes the upload by job number, the second computes on
// what was taken. The first captures args by reference and so must be called before this body
// returns; the second captures nothing and owns the upload it is given.
void precision_upload_finish_body(CommandContext& context, const JobArgs& args) {
    finish_listed_upload<PrecisionUploads>(
        context, args.job_id, "Native precision task failed",
        [&](FilledJobs& jobs, PrecisionUploads& uploads) { return take_precision_upload(jobs, uploads, args.job_id); },
        [](TakenUpload&& taken, const MonotonicClock& clock, const CancelFlag&) {
            return run_precision_job_task(std::move(taken), clock());
        });
}

}  // namespace

// The byte count of begin is read with ArgReader::usize, named explicitly in place of the member's
// default reader.
std::expected<void, std::string> register_precision_upload_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<UploadBeginArgs>(precision_command("native_precision_upload_begin"),
                                       {arg<&UploadBeginArgs::job_id>("jobId"), arg_by<&UploadBeginArgs::bytes, &ArgReader::usize>("bytes")},
                                       upload_begin_body<PrecisionUploads, begin_precision_upload>),
            declare_command<ChunkArgs>(precision_command("native_precision_upload_chunk"), kChunkFields,
                                       upload_chunk_body<PrecisionUploads, append_precision_upload_chunk>),
            declare_command<JobArgs>(precision_command("native_precision_upload_finish", CommandMode::async),
                                     kJobFields, precision_upload_finish_body),
            declare_command<JobArgs>(precision_command("native_precision_upload_abort"),
                                     kJobFields, upload_abort_body<PrecisionUploads, abort_precision_upload>),
        });
}

}  // namespace corv
