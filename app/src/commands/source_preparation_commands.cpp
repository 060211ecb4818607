/*
 * Runs mask preparation and the finishing of uploads as jobs, or answers in place where the work
 * needs no job. Three of the commands go through finish_listed_upload, each handing it one
 * callable that takes the upload from the registries and a second that turns the taken upload into
 * a JSON reply. A source sent whole has no upload to take, so its body registers a job itself and
 * works under that job's cancel flag. The one-call mask touches neither registry and replies
 * before its body returns. Failures come back as plain strings through the same reply object.
 */
#include "commands/source_preparation_commands.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

#include "artwork/import_policy.hpp"
#include "artwork/mask_preparation.hpp"
#include "artwork/source_replies.hpp"
#include "artwork/source_upload_finish.hpp"
#include "commands/job_args.hpp"
#include "project/source_settings.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// The defaults fit the four commands that run as jobs. The mask row alone passes sync with offload
// set, because its body computes and replies in one go.
constexpr CommandSpec preparation_command(std::string_view name, CommandMode mode = CommandMode::async,
                                          bool offload = false) {
    return {.name = name, .mode = mode, .owner = Subsystem::artwork, .offload = offload};
}

// A source upload's finish: the upload leaves its registry (`unknown` when it is not there), then
// `finish(upload, now)` runs as the listed job.
template <class Finish>
void run_source_finish(CommandContext& context, std::uint64_t job_id, std::string_view unknown, std::string failure,
                       Finish finish) {
    // The second callable owns `finish` and refers to nothing in this frame, so it can run after
    // the command body has returned. Its cancel flag is left unnamed and is not handed on to
    // `finish`.
    finish_listed_upload<SourceUploads>(
        context, job_id, std::move(failure),
        [&](FilledJobs& jobs, SourceUploads& uploads) {
            return take_listed_source_upload(jobs, uploads, job_id, unknown);
        },
        [finish = std::move(finish)](TakenSourceUpload&& upload, const MonotonicClock& clock, const CancelFlag&) {
            // The clock is read when the work starts rather than when the command arrived, so time
            // spent waiting for a thread counts in `now`.
            return json_text_reply(finish(std::move(upload), clock()));
        });
}

void upload_finish_body(CommandContext& context, const JobArgs& args) {
    run_source_finish(context, args.job_id, kUnknownSourceUpload, "Native source upload task failed",
                      [](TakenSourceUpload&& upload, MonotonicInstant now) {
                          return finish_source_upload(std::move(upload), now);
                      });
}

struct PreviewFinishArgs {
    std::uint64_t job_id = 0;
    PreviewPolicy policy;
};

// The policy is copied into the callable because `args` is a reference that the job must not
// depend on.
void preview_finish_body(CommandContext& context, const PreviewFinishArgs& args) {
    run_source_finish(context, args.job_id, kUnknownPreviewUpload, "Native source preview task failed",
                      [policy = args.policy](TakenSourceUpload&& upload, MonotonicInstant now) {
                          return finish_source_preview(std::move(upload), policy, now);
                      });
}

struct PrepareArgs {
    SourcePreparationRequest request;
};

// Takes its arguments as an rvalue so that the request, pixels included, is moved rather than
// copied on its way into the job.
void source_prepare_body(CommandContext& context, PrepareArgs&& args) {
    auto states = fetch_states<FilledJobs>(context);
    if (!states) return;
    auto [jobs] = *states;
    // Copied out first, since the request is moved from below while the id is still needed for the
    // listing.
    const std::uint64_t job_id = args.request.job_id;
    // Registration comes before any work is queued: it yields the flag the job will watch, and a
    // refusal ends the command here with the registry's own message.
    auto cancel = register_preparation_job(*jobs, job_id);
    if (!cancel) return context.reply.fail(std::move(cancel.error()));
    // Shared ownership keeps one request however often the closure is copied, and lets the job
    // drop it before the closure itself is destroyed. When preparation fails, the early return
    // leaves it to be freed with the closure.
    auto shared = std::make_shared<SourcePreparationRequest>(std::move(args.request));
    run_listed_job(context, ListedJob{jobs, job_id, *cancel}, "Native source preparation task failed",
                   [shared](const CancelFlag& flag) mutable -> std::expected<JsonText, std::string> {
                       auto prepared = prepare_source70y(*shared, flag);
                       if (!prepared) return std::unexpected(std::move(prepared.error()));
                       shared.reset();  // the pixels are no longer needed while the reply is written
                       return JsonText{write_source_prepare_reply(*prepared)};
                   });
}

struct MaskArgs {
    MaskRequest request;
};

// No job id is involved, so this work has no cancel flag. The request is borrowed from `args`,
// which holds because everything finishes inside the call.
void mask_prepare_body(CommandContext& context, const MaskArgs& args) {
    auto prepared = prepare_mask70x(args.request);
    if (!prepared) return context.reply.fail(std::move(prepared.error()));
    context.reply.ok_json_text(write_mask_reply(*prepared));
}

struct ImportPolicyArgs {
    std::uint64_t job_id = 0;
    SharedJson options;
    bool enabled = false;
};

void import_policy_body(CommandContext& context, const ImportPolicyArgs& args) {
    finish_listed_upload<SourceUploads>(
        context, args.job_id, "Native import advisory task failed",
        [&](FilledJobs& jobs, SourceUploads& uploads) {
            return take_listed_source_upload(jobs, uploads, args.job_id, "Unknown native import upload");
        },
        [args](TakenSourceUpload&& taken, const MonotonicClock& clock, const CancelFlag& flag) {
            // Unlike the two mask finishes above, this one passes the cancel flag on to the work.
            // `args` was captured by copy, so the options and the job id outlast the reference
            // given to the body.
            return json_text_reply(
                import_policy_r38(std::move(taken.upload), *args.options, args.enabled, args.job_id, flag, clock()));
        });
}

}  // namespace

// The quoted names are the keys the page sends and must match its calls exactly; renaming a member
// leaves them unchanged. Records pass through their own reader function before a body sees them.
std::expected<void, std::string> register_source_preparation_commands(CommandTable& table) {
    return add_rows(
        table,
        {
            declare_command<JobArgs>(preparation_command("native_source_upload_finish"),
                                     kJobFields, upload_finish_body),
            declare_command<PreviewFinishArgs>(
                preparation_command("native_source_preview_finish"),
                {arg<&PreviewFinishArgs::job_id>("jobId"),
                 arg_record_unrepeated<&PreviewFinishArgs::policy, read_preview_policy>("policy")},
                preview_finish_body),
            declare_command<PrepareArgs>(
                preparation_command("native_source_prepare"),
                {arg_record_unrepeated<&PrepareArgs::request, read_source_preparation_request>("request")},
                source_prepare_body),
            declare_command<MaskArgs>(preparation_command("native_mask_prepare", CommandMode::sync, true),
                                      {arg_record_unrepeated<&MaskArgs::request, read_mask_request>("request")},
                                      mask_prepare_body),
            declare_command<ImportPolicyArgs>(preparation_command("native_import_policy_finish"),
                                              {arg<&ImportPolicyArgs::job_id>("jobId"),
                                               arg<&ImportPolicyArgs::options>("options"),
                                               arg<&ImportPolicyArgs::enabled>("enabled")},
                                              import_policy_body),
        });
}

}  // namespace corv
