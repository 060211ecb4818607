/*
 * Carries a source upload from its declaration through appended pieces to an abort. Command bodies
 * at the end fetch the two shared registries, decode the arguments and pass them to one of the
 * locking functions at the top, which take the FilledJobs mutex before the SourceUploads mutex.
 * Keeping that order everywhere is what prevents two commands from waiting on each other. A piece
 * is appended only while its job is listed, its cancel flag is down and its upload is still
 * present. The listing and the upload are given the same flag, so an abort can tell its own
 * listing from a later one.
 */
#include "shell/source_upload_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "project/source_settings.hpp"
#include "shell/command_args.hpp"
#include "shell/header_values.hpp"

namespace corv {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kCancelled = "Native preparation cancelled";

// Finds the job's listing and refuses a raised flag; `unknown` names the command's own sentence.
std::expected<void, std::string> check_listed(const FilledJobs& jobs, std::uint64_t job_id, std::string_view unknown) {
    // The caller must already hold the jobs mutex, since the lookup takes no lock. An id that is
    // not listed gets the caller's sentence; the cancelled answer is kept for a job that is still
    // listed.
    auto it = jobs.jobs.find(job_id);
    if (it == jobs.jobs.end()) return fail(unknown);
    if (is_cancelled(it->second)) return fail(kCancelled);
    return {};
}

}  // namespace

std::expected<void, std::string> register_source_upload(FilledJobs& jobs, SourceUploads& uploads,
                                                        const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                        PendingUpload upload, MonotonicInstant now) {
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    // The sweep runs before the places are counted, so a listing it drops no longer stands in this
    // upload's way. What it removes stays removed even if the new upload is then refused.
    auto swept = sweep_stale_uploads(jobs.jobs, sweep, now);
    if (!swept) return swept;
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    // The limit counts listings in FilledJobs, whatever kind of job they belong to: with three
    // listed this upload becomes the fourth, with four it is refused. The id is looked up in both
    // registries because an upload and its listing can exist without each other.
    if (jobs.jobs.size() >= kMaxFilledJobsForUploadBegin || jobs.jobs.contains(job_id) ||
        uploads.uploads.contains(job_id)) {
        return fail("Native upload job limit or duplicate ID");
    }
    upload.last_activity = now;
    // The flag is listed before the upload is moved into its registry; after the move,
    // `upload.cancel` could no longer be relied on.
    jobs.jobs.emplace(job_id, upload.cancel);
    uploads.uploads.emplace(job_id, std::move(upload));
    return {};
}

// Both guards live until the return, so an abort cannot erase the upload while the append works
// through the iterator.
std::expected<void, std::string> append_source_upload_chunk(FilledJobs& jobs, SourceUploads& uploads,
                                                            std::uint64_t job_id, std::uint64_t offset,
                                                            std::string_view chunk, MonotonicInstant now) {
    constexpr std::string_view kUnknown = "Unknown native upload";
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    if (auto listed = check_listed(jobs, job_id, kUnknown); !listed) return listed;
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    auto it = uploads.uploads.find(job_id);
    // A job can be listed without an upload, for example while a finish that took the upload out
    // is still working. A late chunk then gets the same sentence as an unknown id.
    if (it == uploads.uploads.end()) return fail(kUnknown);
    return append_upload_chunk(it->second, offset, chunk, now);
}

// Follows the same locks and checks as the plain chunk, but with its own refusal sentence and the
// append that applies the preview bounds.
std::expected<void, std::string> append_source_upload_preview_chunk(FilledJobs& jobs, SourceUploads& uploads,
                                                                    std::uint64_t job_id, std::uint64_t offset,
                                                                    std::string_view chunk, MonotonicInstant now) {
    constexpr std::string_view kUnknown = "Unknown native preview upload";
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    if (auto listed = check_listed(jobs, job_id, kUnknown); !listed) return listed;
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    auto it = uploads.uploads.find(job_id);
    if (it == uploads.uploads.end()) return fail(kUnknown);
    return append_bounded_preview_chunk(it->second, offset, chunk, now);
}

std::expected<void, std::string> append_source_upload_binary(FilledJobs& jobs, SourceUploads& uploads,
                                                             const CommandHeaders& headers, bool raw_body,
                                                             std::span<const std::uint8_t> body,
                                                             MonotonicInstant now) {
    // Missing and unreadable headers share one sentence each for both names. Only a text that is
    // not an unsigned number leaves the switch and gets the sentence passed in for that header.
    auto header_number = [&](std::string_view name, std::string_view not_a_number) -> std::expected<std::uint64_t, std::string> {
        auto value = header_unsigned(headers, name);
        if (value) return *value;
        switch (value.error()) {
            case HeaderFault::missing: return fail("Missing binary source header");
            case HeaderFault::invalid_text: return fail("Invalid binary source header");
            case HeaderFault::not_unsigned: break;
        }
        return fail(not_a_number);
    };
    auto job_id = header_number("x-qms-source-job", "Invalid binary source job");
    if (!job_id) return std::unexpected(std::move(job_id.error()));
    auto offset = header_number("x-qms-source-offset", "Invalid binary source offset");
    if (!offset) return std::unexpected(std::move(offset.error()));
    // Both headers are judged before the body kind, so a request wrong in both respects is refused
    // for its header.
    if (!raw_body) {
        return fail("Binary source transport requires a raw body; accepted base64 transport remains available");
    }
    // A body of exactly `kMaxRawChunkBytes` is accepted. This check needs no registry, so a bad
    // length is refused before any lock is taken.
    if (body.empty() || body.size() > kMaxRawChunkBytes) return fail("Invalid binary source body length");

    constexpr std::string_view kUnknown = "Unknown native binary source upload";
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    if (auto listed = check_listed(jobs, *job_id, kUnknown); !listed) return listed;
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    auto it = uploads.uploads.find(*job_id);
    if (it == uploads.uploads.end()) return fail(kUnknown);
    return append_bounded_binary_chunk(it->second, *offset, body, now);
}

// Unlike the appends, this does not refuse an unlisted or already cancelled job: a repeated abort
// simply answers false.
std::expected<bool, std::string> abort_source_upload(FilledJobs& jobs, SourceUploads& uploads, std::uint64_t job_id) {
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    // The flag is raised before the upload is looked for. If a finish has already taken the
    // upload, its work is still told to stop, although the answer is false and the listing is left
    // for the finish to remove.
    if (auto listed = jobs.jobs.find(job_id); listed != jobs.jobs.end()) raise_cancel_flag(listed->second);
    auto pending = uploads.uploads.find(job_id);
    if (pending == uploads.uploads.end()) return false;
    // Unlist only the aborted upload's own job: a newer job that reused the id keeps its listing.
    remove_job_if_current_locked(jobs.jobs, job_id, pending->second.cancel);
    // Erasing comes last because the unlisting above reads the flag stored inside this entry.
    uploads.uploads.erase(pending);
    return true;
}

// The set takes bare pointers and keeps no registry alive, so the managed states must outlive its
// use.
StaleUploadSweepSet stale_upload_sweep_set(const StateRegistry& states) {
    StaleUploadSweepSet set;
    set.bounds = states.get<BoundsUploads>().get();
    set.quality = states.get<QualityUploads>().get();
    set.source = states.get<SourceUploads>().get();
    set.color = states.get<ColorUploads>().get();
    set.precision = states.get<PrecisionUploads>().get();
    return set;
}

namespace {

// Shared ownership keeps both registries alive until the command body returns.
struct UploadStates {
    std::shared_ptr<FilledJobs> jobs;
    std::shared_ptr<SourceUploads> uploads;
};

// Fetches `state` (FilledJobs) and `uploads` (SourceUploads); replies the failure when missing.
std::optional<UploadStates> fetch_upload_states(CommandContext& context) {
    auto jobs = fetch_state<FilledJobs>(context, "FilledJobs");
    if (!jobs) return std::nullopt;
    auto uploads = fetch_state<SourceUploads>(context, "SourceUploads");
    if (!uploads) return std::nullopt;
    return UploadStates{std::move(jobs), std::move(uploads)};
}

// True means that the failure has been replied and the caller must return at once, otherwise the
// command would reply twice.
template <class T>
bool reply_on_failure(CommandContext& context, const std::expected<T, std::string>& result) {
    if (result) return false;
    context.reply.fail(result.error());
    return true;
}

// jobId, offset, chunk: the keys of both chunk commands, in their decoding order.
struct ChunkArgs {
    std::uint64_t job_id = 0;
    std::uint64_t offset = 0;
    std::string_view chunk;  // inside the context's payload
};

// An empty result means the failure is already replied. Decoding stops at the first bad key, so a
// request with a bad jobId and a bad offset hears only about jobId.
std::optional<ChunkArgs> read_chunk_args(CommandContext& context) {
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (reply_on_failure(context, job_id)) return std::nullopt;
    auto offset = args.usize("offset");
    if (reply_on_failure(context, offset)) return std::nullopt;
    // The chunk is read in place: a text of up to 1.4 MB is not copied out of the payload.
    auto value = args.lookup("chunk", false);
    if (reply_on_failure(context, value)) return std::nullopt;
    if (!(*value)->is_string()) {
        auto refused = args.string("chunk");  // the reader's own failure text
        if (reply_on_failure(context, refused)) return std::nullopt;
    }
    return ChunkArgs{*job_id, *offset, (*value)->get_ref<const std::string&>()};
}

void chunk_body(CommandContext& context) {
    auto states = fetch_upload_states(context);
    if (!states) return;
    auto args = read_chunk_args(context);
    if (!args) return;
    auto result = append_source_upload_chunk(*states->jobs, *states->uploads, args->job_id, args->offset,
                                             args->chunk, context.now());
    if (reply_on_failure(context, result)) return;
    context.reply.ok_null();
}

void preview_chunk_body(CommandContext& context) {
    auto states = fetch_upload_states(context);
    if (!states) return;
    auto args = read_chunk_args(context);
    if (!args) return;
    auto result = append_source_upload_preview_chunk(*states->jobs, *states->uploads, args->job_id, args->offset,
                                                     args->chunk, context.now());
    if (reply_on_failure(context, result)) return;
    context.reply.ok_null();
}

// Job id and offset travel in the headers here, so there is no payload to decode. The span views
// the context's body in place and is used only during this call.
void binary_body(CommandContext& context) {
    auto states = fetch_upload_states(context);
    if (!states) return;
    const auto* data = reinterpret_cast<const std::uint8_t*>(context.body.data());
    auto result = append_source_upload_binary(*states->jobs, *states->uploads, context.headers, context.raw_body,
                                              std::span<const std::uint8_t>(data, context.body.size()), context.now());
    if (reply_on_failure(context, result)) return;
    context.reply.ok_null();
}

void begin_body(CommandContext& context) {
    auto states = fetch_upload_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto request = args.record("request", read_source_preparation_request);
    if (reply_on_failure(context, request)) return;
    // The contract is checked before either registry is locked, so a refused declaration leaves
    // both registries untouched.
    const SourceUploadContract contract = source_upload_contract(*request);
    // Copied out now because the request is moved into the upload before registration needs the
    // id.
    const std::uint64_t job_id = request->job_id;
    auto upload = begin_source_upload70y(contract, {}, context.now());
    if (reply_on_failure(context, upload)) return;
    upload->declaration = std::move(*request);  // only now: the contract views the request's texts
    // The clock is read again, so the upload's activity time starts at registration and not at the
    // contract check.
    auto registered = register_source_upload(*states->jobs, *states->uploads, stale_upload_sweep_set(*context.states),
                                             job_id, std::move(*upload), context.now());
    if (reply_on_failure(context, registered)) return;
    context.reply.ok_null();
}

void abort_body(CommandContext& context) {
    auto states = fetch_upload_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (reply_on_failure(context, job_id)) return;
    auto removed = abort_source_upload(*states->jobs, *states->uploads, *job_id);
    if (reply_on_failure(context, removed)) return;
    // Finding nothing to remove is a successful reply of false; only a failed lock or a bad jobId
    // is replied as a failure.
    context.reply.ok_json_text(*removed ? "true" : "false");
}

}  // namespace

// Stops at the first row the table refuses and returns that error; rows added before it are not
// taken back here.
std::expected<void, std::string> register_source_upload_commands(CommandTable& table) {
    const std::vector<std::string> upload_states{"state", "uploads"};
    auto add = [&](std::string name, std::vector<std::string> keys, bool raw, CommandBody body) {
        return table.add(CommandRow{std::move(name), CommandMode::sync, std::move(keys), raw, upload_states, 5,
                                    std::move(body)});
    };
    if (auto r = add("native_source_upload_begin", {"request"}, false, begin_body); !r) return r;
    if (auto r = add("native_source_upload_chunk", {"jobId", "offset", "chunk"}, false, chunk_body); !r) return r;
    // The only row with a raw body, and it declares no keys because its arguments come from
    // headers.
    if (auto r = add("native_source_upload_binary", {}, true, binary_body); !r) return r;
    if (auto r = add("native_source_upload_abort", {"jobId"}, false, abort_body); !r) return r;
    return add("native_source_upload_preview_chunk", {"jobId", "offset", "chunk"}, false, preview_chunk_body);
}

}  // namespace corv
