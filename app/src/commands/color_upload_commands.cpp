/*
 * Answers which colour-math profile applies and drives chunked colour uploads through to their
 * result. Begin, chunk and abort are the shared upload templates instantiated for ColorUploads.
 * Finish takes the upload with its cancel flag and processes it as a listed job, adding the job id
 * to a successful reply. A page therefore begins, sends chunks and then finishes under one id, and
 * may abort instead.
 */
#include "commands/color_upload_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "commands/job_args.hpp"
#include "commands/upload_chunk_args.hpp"
#include "jobs/color_uploads.hpp"
#include "project/color_upload_finish.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// Covers the synchronous rows only; the finish row spells out its own spec because it is async.
constexpr CommandSpec color_command(std::string_view name) {
    return {.name = name, .mode = CommandMode::sync, .owner = Subsystem::color};
}

struct ProfileArgs {
    std::optional<std::string> saved;  // missing or null: the machine's default
};

void profile_body(CommandContext& context, const ProfileArgs& args) {
    std::optional<std::string_view> saved;
    // The view points into args, which outlives the call below. An absent value stays an empty
    // optional, which is not the same as an empty name.
    if (args.saved) saved = *args.saved;
    auto profile = resolve_color_math_profile(saved);
    if (!profile) return context.reply.fail(std::move(profile.error()));
    // Profile names are plain ASCII without quotes or escapes.
    context.reply.ok_json_text(R"({"profile":")" + std::string(color_math_profile_name(*profile)) +
                               R"(","schema":1})");
}

void finish_color_upload_body(CommandContext& context, const JobArgs& args) {
    auto states = fetch_states<FilledJobs, ColorUploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    // Yields the upload and its cancel flag together; a refusal is answered here, before any job
    // starts.
    auto taken = take_listed_upload(*jobs, *uploads, args.job_id, kUnknownColorUpload);
    if (!taken) return context.reply.fail(std::move(taken.error()));
    // Only the upload half is moved here. The flag in taken stays untouched until it is moved into
    // the listing below.
    auto upload = std::make_shared<PendingUpload>(std::move(taken->upload));
    const std::uint64_t job_id = args.job_id;
    // A clock set on the context wins over the steady default. It is chosen here so that the
    // callback can capture the clock itself and need not reach back to the context.
    MonotonicClock clock = context.clock ? context.clock : steady_monotonic_clock();
    // The job keeps its FilledJobs listing while it runs (a new upload under its id is refused and an
    // abort reaches it); the boundary unlists it, only while the listing still holds this job's flag.
    run_listed_job(context, ListedJob{jobs, job_id, std::move(taken->cancel)},
                   "Native color task ended abnormally: the task was dropped",
                   [upload, job_id, clock](const CancelFlag& cancel) -> std::expected<nlohmann::json, std::string> {
                       // The work runs outside this body, so exceptions are turned into an error
                       // reply inside the callback, where their text is still at hand.
                       try {
                           // Moves the pending upload out of the shared holder, so the callback
                           // can do its work only once.
                           auto reply = finish_color_upload(std::move(*upload), cancel, clock);
                           // Errors pass through unchanged and without a job id. Setting the key
                           // below needs an object reply: nlohmann throws for an array, for
                           // example, and the handler would answer that as an error.
                           if (!reply) return reply;
                           (*reply)["jobId"] = job_id;
                           return reply;
                       } catch (const std::exception& e) {
                           // A std::runtime_error("no data") would answer "Native color task ended
                           // abnormally: no data"; the sentence given to run_listed_job has a
                           // fixed ending instead.
                           return std::unexpected("Native color task ended abnormally: " + std::string(e.what()));
                       }
                   });
}

}  // namespace

// The profile command keeps no state and can be called at any time. The other four rows share the
// job id as their only link, since nothing else in their arguments says which upload is meant.
std::expected<void, std::string> register_color_upload_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<ProfileArgs>(color_command("native_color_profile_rr22"),
                                         {arg<&ProfileArgs::saved>("saved")}, profile_body),
            declare_command<UploadBeginArgs>(color_command("native_color_upload_begin"),
                                       {arg<&UploadBeginArgs::job_id>("jobId"), arg<&UploadBeginArgs::bytes>("bytes")},
                                       upload_begin_body<ColorUploads, begin_color_upload>),
            declare_command<ChunkArgs>(color_command("native_color_upload_chunk"), kChunkFields,
                                       upload_chunk_body<ColorUploads, append_color_upload_chunk>),
            declare_command<JobArgs>(color_command("native_color_upload_abort"), kJobFields,
                                     upload_abort_body<ColorUploads, abort_color_upload>),
            declare_command<JobArgs>({.name = "native_color_upload_finish", .mode = CommandMode::async,
                                      .owner = Subsystem::color},
                                     kJobFields, finish_color_upload_body),
        });
}

}  // namespace corv
