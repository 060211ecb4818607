/*
 * Finishes declared source uploads and prepares sources and masks for the page. Work that can be
 * cancelled has an entry in FilledJobs, from job id to cancel flag, which stays listed while the
 * task runs so that the listing and the work share one flag. The three finish commands take their
 * upload out of SourceUploads before the task is queued; native_source_prepare lists its own job
 * instead. Both ways meet in run_listed_task, which runs the work, unlists the job and then
 * replies. The mask command uses no job and answers directly.
 */
#include "shell/source_preparation_commands.hpp"

#include <any>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "artwork/import_policy.hpp"
#include "artwork/mask_preparation.hpp"
#include "artwork/source_replies.hpp"
#include "project/source_settings.hpp"
#include "shell/command_args.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

constexpr int kSourceSubsystem = 5;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::expected<std::optional<std::string>, std::string> read_foreground_text(const json& v, RepeatCursor at) {
    return read_optional_string(v, at);
}

const RecordDecl<PreviewConfig, 1> kPreviewConfig{
    "PreviewConfig", {field<&PreviewConfig::foreground70d, read_foreground_text>("foreground70d", false)}};

// An explicit null counts as no config; any other value has to read as a PreviewConfig record, and
// its error is passed on.
std::expected<std::optional<PreviewConfig>, std::string> read_preview_config(const json& v, RepeatCursor at) {
    if (v.is_null()) return std::optional<PreviewConfig>{};
    auto config = kPreviewConfig.read(v, at);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::optional<PreviewConfig>(std::move(*config));
}

const RecordDecl<PreviewPolicy, 4> kPreviewPolicy{
    "PreviewPolicy",
    {field<&PreviewPolicy::colors, read_f64>("colors"),
     field<&PreviewPolicy::foreground70d, read_foreground_text>("foreground70d", false),
     field<&PreviewPolicy::independent_foreground, read_bool>("independentForeground"),
     field<&PreviewPolicy::config, read_preview_config>("config", false)}};

// The source request an upload was declared with, its pixels now the received bytes.
std::expected<SourcePreparationRequest, std::string> completed_request(PendingUpload&& upload, MonotonicInstant now) {
    // Uses up the upload whether or not it turns out complete, so a failed finish cannot be
    // repeated with the same object.
    auto finished = finish_native_upload(std::move(upload), now);
    if (!finished) return std::unexpected(std::move(finished.error()));
    // The pointer form of any_cast gives null for another type instead of throwing, so a mismatch
    // becomes an ordinary error text.
    auto* request = std::any_cast<SourcePreparationRequest>(&finished->declaration);
    // Every source upload is declared with a source request; anything else was never one.
    if (request == nullptr) return fail("Unknown native upload");
    // The bytes are moved into the request and the request out of the declaration, so the pixel
    // buffer is handed on without a copy.
    request->rgba = std::move(finished->bytes);
    return std::move(*request);
}

// Runs `work` on the blocking pool, then unlists the job (only while the listing still holds this
// job's flag: a newer job that reused the id keeps its own) and answers. A fault inside answers
// `failure`; the job is unlisted all the same.
template <class Work>
void run_listed_task(CommandContext& context, std::shared_ptr<FilledJobs> jobs, std::uint64_t job_id,
                     CancelFlag cancel, std::string failure, Work work) {
    // Holding the registry by shared pointer keeps it alive until the job has been unlisted,
    // however late the task runs.
    auto task = [reply = context.reply, jobs = std::move(jobs), job_id, cancel = std::move(cancel),
                 failure = std::move(failure), work = std::move(work)]() mutable {
        // Starts as a failure because a default-made expected would be a success with an empty
        // text.
        std::expected<std::string, std::string> outcome = fail(failure);
        try {
            outcome = work(cancel);
        } catch (...) {
            outcome = fail(failure);
        }
        // Unlisting comes before the reply: a page that reuses the id as soon as it has the answer
        // would otherwise still meet its old entry and be refused as a duplicate. The flag can be
        // moved here because the work has ended.
        remove_job_if_current(*jobs, job_id, std::move(cancel));
        if (outcome) {
            reply.ok_json_text(std::move(*outcome));
        } else {
            reply.fail(std::move(outcome.error()));
        }
    };
    context.run_blocking(std::move(task));
}

// Prefers the clock set on the context and falls back to the steady one when none is set.
MonotonicClock command_clock(const CommandContext& context) {
    return context.clock ? context.clock : steady_monotonic_clock();
}

struct FinishStates {
    std::shared_ptr<FilledJobs> jobs;
    std::shared_ptr<SourceUploads> uploads;
};

// Returns both registries or nothing; on nothing the callers return at once without adding a
// reply.
std::optional<FinishStates> fetch_finish_states(CommandContext& context) {
    auto jobs = fetch_state<FilledJobs>(context, "FilledJobs");
    if (!jobs) return std::nullopt;
    auto uploads = fetch_state<SourceUploads>(context, "SourceUploads");
    if (!uploads) return std::nullopt;
    return FinishStates{std::move(jobs), std::move(uploads)};
}

void upload_finish_body(CommandContext& context) {
    auto states = fetch_finish_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    // The upload leaves the table here and not in the task, so a second finish for the same id is
    // refused even while the first is still queued.
    auto taken = take_listed_source_upload(*states->jobs, *states->uploads, *job_id, "Unknown native upload");
    if (!taken) return context.reply.fail(std::move(taken.error()));
    // Fetched before `taken` is moved away on the next line. The task wrapper needs the flag to
    // unlist the job, and the taken upload keeps its own for the work.
    CancelFlag cancel = taken->cancel;
    auto shared = std::make_shared<TakenSourceUpload>(std::move(*taken));
    run_listed_task(context, states->jobs, *job_id, std::move(cancel), "Native source upload task failed",
                    [shared, clock = command_clock(context)](const CancelFlag&) {
                        return finish_source_upload(std::move(*shared), clock());
                    });
}

void preview_finish_body(CommandContext& context) {
    auto states = fetch_finish_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    // Read before the upload is taken, so a policy that does not parse leaves the upload pending.
    // One refused later, by the foreground check in finish_source_preview, has already used it up.
    auto policy = args.record("policy", read_preview_policy);
    if (!policy) return context.reply.fail(std::move(policy.error()));
    auto taken = take_listed_source_upload(*states->jobs, *states->uploads, *job_id, "Unknown native preview upload");
    if (!taken) return context.reply.fail(std::move(taken.error()));
    CancelFlag cancel = taken->cancel;
    auto shared = std::make_shared<TakenSourceUpload>(std::move(*taken));
    run_listed_task(context, states->jobs, *job_id, std::move(cancel), "Native source preview task failed",
                    [shared, policy = std::move(*policy), clock = command_clock(context)](const CancelFlag&) {
                        return finish_source_preview(std::move(*shared), policy, clock());
                    });
}

void source_prepare_body(CommandContext& context) {
    auto jobs = fetch_state<FilledJobs>(context, "FilledJobs");
    if (!jobs) return;
    ArgReader args(context.name, context.payload);
    auto request = args.record("request", read_source_preparation_request);
    if (!request) return context.reply.fail(std::move(request.error()));
    // Copied out now, because the request is moved into shared storage before the id is needed
    // again.
    const std::uint64_t job_id = request->job_id;
    // The job is listed only after the request has been read, so a malformed request leaves no
    // entry behind. From here on the entry has to be removed, which run_listed_task does after the
    // work.
    auto cancel = register_preparation_job(*jobs, job_id);
    if (!cancel) return context.reply.fail(std::move(cancel.error()));
    auto shared = std::make_shared<SourcePreparationRequest>(std::move(*request));
    run_listed_task(context, jobs, job_id, *cancel, "Native source preparation task failed",
                    [shared](const CancelFlag& flag) mutable -> std::expected<std::string, std::string> {
                        // The request carries no flag of its own, so this work relies on the one
                        // the wrapper hands it.
                        auto prepared = prepare_source70y(*shared, flag);
                        if (!prepared) return std::unexpected(std::move(prepared.error()));
                        shared.reset();  // the pixels are no longer needed while the reply is written
                        return write_source_prepare_reply(*prepared);
                    });
}

// Runs in the body itself, with no state and no listed job, so there is no cancel flag to stop it
// and the caller waits for the result.
void mask_prepare_body(CommandContext& context) {
    ArgReader args(context.name, context.payload);
    auto request = args.record("request", read_mask_request);
    if (!request) return context.reply.fail(std::move(request.error()));
    auto prepared = prepare_mask70x(*request);
    if (!prepared) return context.reply.fail(std::move(prepared.error()));
    context.reply.ok_json_text(write_mask_reply(*prepared));
}

void import_policy_body(CommandContext& context) {
    auto states = fetch_finish_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    // The options stay raw JSON here and are handed to import_policy_r38 as they came. All three
    // arguments are read before the upload is taken, so a bad one does not cost the upload.
    auto options = args.json_value("options");
    if (!options) return context.reply.fail(std::move(options.error()));
    auto enabled = args.boolean("enabled");
    if (!enabled) return context.reply.fail(std::move(enabled.error()));
    auto taken = take_listed_source_upload(*states->jobs, *states->uploads, *job_id, "Unknown native import upload");
    if (!taken) return context.reply.fail(std::move(taken.error()));
    CancelFlag cancel = taken->cancel;
    auto shared = std::make_shared<TakenSourceUpload>(std::move(*taken));
    run_listed_task(context, states->jobs, *job_id, std::move(cancel), "Native import advisory task failed",
                    [shared, options = std::move(*options), enabled = *enabled, job_id = *job_id,
                     clock = command_clock(context)](const CancelFlag& flag) {
                        // Only the upload is moved out of the shared value; the flag passed on is
                        // the wrapper's, which came from the same listing.
                        return import_policy_r38(std::move(shared->upload), *options, enabled, job_id, flag, clock());
                    });
}

}  // namespace

// Looks up the job and its upload under both locks, held together until return, so no other holder
// of either lock sees a half-finished take. The jobs lock comes first; code that needs both must
// keep this order or risk a deadlock. The job itself stays listed.
std::expected<TakenSourceUpload, std::string> take_listed_source_upload(FilledJobs& jobs, SourceUploads& uploads,
                                                                        std::uint64_t job_id,
                                                                        std::string_view unknown) {
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    auto listed = jobs.jobs.find(job_id);
    if (listed == jobs.jobs.end()) return fail(unknown);
    CancelFlag cancel = listed->second;
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    auto pending = uploads.uploads.find(job_id);
    // A listed job without a pending upload gets the same text as an unlisted one, and its listing
    // is left as it was.
    if (pending == uploads.uploads.end()) return fail(unknown);
    TakenSourceUpload taken{std::move(pending->second), std::move(cancel)};
    // Erased only after its content has been moved out, since erasing ends the life of the entry.
    uploads.uploads.erase(pending);
    return taken;
}

std::expected<std::string, std::string> finish_source_upload(TakenSourceUpload taken, MonotonicInstant now) {
    auto request = completed_request(std::move(taken.upload), now);
    if (!request) return std::unexpected(std::move(request.error()));
    auto prepared = prepare_source70y(*request, taken.cancel);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return write_source_upload_reply(*prepared);
}

std::expected<std::string, std::string> finish_source_preview(TakenSourceUpload taken, const PreviewPolicy& policy,
                                                              MonotonicInstant now) {
    // The policy is checked first, so a refused one costs neither the completion of the upload nor
    // any pixel work.
    auto artwork = check_preview_foreground_policy(policy);
    if (!artwork) return std::unexpected(std::move(artwork.error()));
    auto request = completed_request(std::move(taken.upload), now);
    if (!request) return std::unexpected(std::move(request.error()));
    auto preview = prepare_source_preview70y(*request, *artwork, taken.cancel);
    if (!preview) return std::unexpected(std::move(preview.error()));
    return write_source_preview_reply(*preview);
}

std::expected<CancelFlag, std::string> register_preparation_job(FilledJobs& jobs, std::uint64_t job_id) {
    CancelFlag cancel = make_cancel_flag();
    // The limit test, the duplicate test and the insertion share one lock, so two calls with the
    // same id cannot both pass.
    auto guard = jobs.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // With the limit already reached the next job is refused, so this function never takes the
    // list past it. A full list and a repeated id give the same text.
    if (jobs.jobs.size() >= kMaxFilledJobsForPreparation || jobs.jobs.contains(job_id)) {
        return fail("Native preparation job limit or duplicate job ID");
    }
    jobs.jobs.emplace(job_id, cancel);
    return cancel;
}

std::expected<PreviewPolicy, std::string> read_preview_policy(const json& v, RepeatCursor at) {
    return kPreviewPolicy.read(v, at);
}

std::expected<void, std::string> register_source_preparation_commands(CommandTable& table) {
    using Keys = std::vector<std::string>;
    using States = std::vector<std::string>;
    struct Row {
        const char* name;
        CommandMode mode;
        Keys keys;
        States states;
        CommandBody body;
    };
    // Only the mask row is synchronous, in step with its body, which answers without a task. The
    // keys must match the names each body reads.
    Row rows[] = {
        {"native_source_upload_finish", CommandMode::async, {"jobId"}, {"state", "uploads"}, upload_finish_body},
        {"native_source_preview_finish", CommandMode::async, {"jobId", "policy"}, {"state", "uploads"},
         preview_finish_body},
        {"native_source_prepare", CommandMode::async, {"request"}, {"state"}, source_prepare_body},
        {"native_mask_prepare", CommandMode::sync, {"request"}, {}, mask_prepare_body},
        {"native_import_policy_finish", CommandMode::async, {"jobId", "options", "enabled"}, {"state", "uploads"},
         import_policy_body},
    };
    for (Row& row : rows) {
        // Stops at the first row the table refuses and returns that error; rows added earlier are
        // not removed here.
        auto added = table.add(CommandRow{row.name, row.mode, std::move(row.keys), false, std::move(row.states),
                                          kSourceSubsystem, std::move(row.body)});
        if (!added) return added;
    }
    return {};
}

}  // namespace corv
