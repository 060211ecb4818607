/*
 * Receives an image's pixels in base64 chunks, then analyses them off the command thread; a
 * separate framing command computes its reply in place. An upload lives in two tables under one
 * id: `FilledJobs` lists the job with its cancel flag, `BoundsUploads` holds the growing buffer.
 * The page begins, sends chunks in order and finishes, or aborts on the way. Finishing takes the
 * buffer out but leaves the job listed until the analysis ends, so an abort can still reach it.
 * Code that holds both locks takes the jobs lock first.
 */
#include "shell/bounds_commands.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "artwork/bounds_framing.hpp"
#include "common/base64.hpp"
#include "shell/command_args.hpp"
#include "shell/source_upload_commands.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

constexpr int kSourceSubsystem = 5;
constexpr std::string_view kUnknown = "Unknown native bounds upload";
constexpr std::string_view kCancelled = "Native bounds analysis cancelled";
constexpr std::string_view kExpired = "Bounds upload expired; review again";

// Copies the text into a string of its own, so the error does not depend on the view's lifetime.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Decodes `chunk` onto the end of the reserved buffer; a failure leaves the buffer as it was.
std::expected<void, std::string> append_decoded(PendingUpload& upload, std::uint64_t offset, std::string_view chunk) {
    std::vector<std::uint8_t>& bytes = upload.bytes;
    constexpr std::string_view kTooLong = "Bounds upload exceeds declared dimensions";
    const std::size_t most = base64_decoded_length(chunk);
    // The room left is measured against the capacity reserved when the upload began, so the resize
    // below does not reallocate the buffer or move its pixels.
    if (most > bytes.capacity() - bytes.size()) {
        // Cannot fit whatever it decodes to; only a decoding fault takes precedence.
        auto checked = check_base64_strict(chunk);
        if (!checked) return std::unexpected(std::move(checked.error()));
        return fail(kTooLong);
    }
    const std::size_t before = bytes.size();
    // Grown first to the largest size the chunk can decode to, so that the decoder writes straight
    // into place; the surplus is cut off below.
    bytes.resize(before + most);
    auto written = decode_base64_strict_into(chunk, bytes.data() + before);
    if (!written) {
        // Back to the old size, so the offset the upload expects next is unchanged.
        bytes.resize(before);
        return std::unexpected(std::move(written.error()));
    }
    const std::uint64_t length = *written;
    // Capacity may exceed what was asked for, so the declared total is checked as well. With 400
    // bytes declared and 390 stored, a chunk of 12 is refused because only 10 are left. The
    // subtraction cannot wrap: the caller has matched `offset` to the stored size, which stays
    // within the total. A chunk that decodes to nothing gets the same error.
    if (length == 0 || length > kMaxBoundsChunkBytes || length > upload.declared_total - offset) {
        bytes.resize(before);
        return fail(kTooLong);
    }
    bytes.resize(before + length);
    return {};
}

// Shared pointers, so the finish task can hold the job table after the command body has returned.
struct BoundsStates {
    std::shared_ptr<FilledJobs> jobs;
    std::shared_ptr<BoundsUploads> uploads;
};

std::optional<BoundsStates> fetch_bounds_states(CommandContext& context) {
    auto jobs = fetch_state<FilledJobs>(context, "FilledJobs");
    if (!jobs) return std::nullopt;
    auto uploads = fetch_state<BoundsUploads>(context, "BoundsUploads");
    if (!uploads) return std::nullopt;
    return BoundsStates{std::move(jobs), std::move(uploads)};
}

// Arguments are read before any lock is taken, so a malformed request touches neither table.
void begin_body(CommandContext& context) {
    auto states = fetch_bounds_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    auto declaration = args.record("request", read_bounds_declaration);
    if (!declaration) return context.reply.fail(std::move(declaration.error()));
    auto begun = begin_bounds_upload(*states->jobs, *states->uploads, stale_upload_sweep_set(*context.states), *job_id,
                                     *declaration, context.now());
    if (!begun) return context.reply.fail(std::move(begun.error()));
    context.reply.ok_null();
}

void chunk_body(CommandContext& context) {
    auto states = fetch_bounds_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    auto offset = args.usize("offset");
    if (!offset) return context.reply.fail(std::move(offset.error()));
    auto chunk = args.string("chunk");
    if (!chunk) return context.reply.fail(std::move(chunk.error()));
    auto appended = append_bounds_chunk(*states->jobs, *states->uploads, *job_id, *offset, *chunk, context.now());
    if (!appended) return context.reply.fail(std::move(appended.error()));
    context.reply.ok_null();
}

void abort_body(CommandContext& context) {
    auto states = fetch_bounds_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    auto aborted = abort_bounds_upload(*states->jobs, *states->uploads, *job_id);
    if (!aborted) return context.reply.fail(std::move(aborted.error()));
    context.reply.ok_null();
}

// Runs in two halves: the upload is claimed here, so an unknown, expired or incomplete one is
// answered straight away, and only the analysis goes to the pool.
void finish_body(CommandContext& context) {
    auto states = fetch_bounds_states(context);
    if (!states) return;
    ArgReader args(context.name, context.payload);
    auto job_id = args.u64("jobId");
    if (!job_id) return context.reply.fail(std::move(job_id.error()));
    auto taken = take_bounds_upload(*states->jobs, *states->uploads, *job_id, context.now());
    if (!taken) return context.reply.fail(std::move(taken.error()));
    // Held through a shared pointer so that copying the closure does not copy the pixels.
    auto shared = std::make_shared<TakenBoundsUpload>(std::move(*taken));
    auto task = [reply = context.reply, jobs = states->jobs, job_id = *job_id, shared]() mutable {
        // This error is the answer that remains if the analysis throws, since the assignment below
        // then does not happen.
        std::expected<json, std::string> analysis = fail("Native bounds analysis task failed");
        try {
            analysis = run_bounds_analysis(shared->request, shared->pixels, shared->cancel);
        } catch (...) {
        }
        // Only this job's own listing: a newer job that reused the id keeps its entry.
        remove_job_if_current(*jobs, job_id, shared->cancel);
        // Releases the task's hold on the pixels before replying. It has to follow the removal
        // above, which still reads the flag from `shared`; as that removal precedes the reply, the
        // page can reuse the id once it has its answer.
        shared.reset();
        if (!analysis) return reply.fail(std::move(analysis.error()));
        reply.ok(bounds_finish_reply(job_id, std::move(*analysis)));
    };
    context.run_blocking(std::move(task));
}

// Needs neither table nor a job id: the reply is computed and sent within the command itself.
void framing_body(CommandContext& context) {
    ArgReader args(context.name, context.payload);
    auto request = args.record("request", read_framing_request);
    if (!request) return context.reply.fail(std::move(request.error()));
    auto reply = run_bounds_framing(*request);
    if (!reply) return context.reply.fail(std::move(reply.error()));
    context.reply.ok(*reply);
}

}  // namespace

std::expected<void, std::string> begin_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads,
                                                     const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                     const BoundsDeclaration& declaration, MonotonicInstant now) {
    auto pixels = check_bounds_request(declaration.request);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    if (!declaration.rgba.empty()) return fail("Bounds upload must begin without pixels");
    PendingUpload upload;
    upload.declaration = declaration.request;
    // Four bytes for each pixel: a 100 by 50 image has 5000 pixels and declares 20000 bytes.
    upload.declared_total = *pixels * 4;
    // Reserved before the locks are taken, so a large allocation does not hold up other commands.
    // `append_decoded` treats this capacity as its first limit.
    upload.bytes.reserve(static_cast<std::size_t>(upload.declared_total));
    upload.cancel = make_cancel_flag();
    upload.last_activity = now;

    // Jobs before uploads, the order that append and abort follow too; taking the two the other
    // way round could deadlock against them.
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    // Sweeps before the count below, so that stale jobs it removes neither use up the limit nor
    // block their id. It is given the map itself because the lock is already held.
    if (auto swept = sweep_stale_uploads(jobs.jobs, sweep, now); !swept) return swept;
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    // Both tables are consulted because an id can be in one alone: during analysis the job is
    // still listed although its upload has been taken out.
    if (jobs.jobs.size() >= kMaxFilledJobsForBoundsBegin || jobs.jobs.contains(job_id) ||
        uploads.uploads.contains(job_id)) {
        return fail("Native bounds job limit or duplicate ID");
    }
    // The flag is copied into the listing before `upload` is moved. Both entries then carry the
    // same flag, which later tells this job apart from another one under the same id.
    jobs.jobs.emplace(job_id, upload.cancel);
    uploads.uploads.emplace(job_id, std::move(upload));
    return {};
}

std::expected<void, std::string> append_bounds_chunk(FilledJobs& jobs, BoundsUploads& uploads, std::uint64_t job_id,
                                                     std::uint64_t offset, std::string_view chunk,
                                                     MonotonicInstant now) {
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    auto listed = jobs.jobs.find(job_id);
    if (listed == jobs.jobs.end()) return fail(kUnknown);
    // Checked ahead of the upload table, so a cancelled job that is still listed reports the
    // cancellation, not an unknown id.
    if (is_cancelled(listed->second)) return fail(kCancelled);
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    auto pending = uploads.uploads.find(job_id);
    if (pending == uploads.uploads.end()) return fail(kUnknown);
    PendingUpload& upload = pending->second;
    if (upload_expired(upload, now)) return fail(kExpired);
    // The offset must equal the bytes stored so far, which rules out gaps, overlaps and repeats:
    // after 300 bytes only offset 300 is accepted. The length in characters is limited here,
    // before any decoding work.
    if (chunk.size() > kMaxBoundsChunkChars || offset != upload.bytes.size()) {
        return fail("Invalid bounds upload offset/chunk");
    }
    if (auto appended = append_decoded(upload, offset, chunk); !appended) return appended;
    // Renewed only after a successful append, so refused chunks do not keep an upload from
    // expiring.
    upload.last_activity = now;
    return {};
}

std::expected<void, std::string> abort_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads, std::uint64_t job_id) {
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    // Raised even when no upload is pending, because a running analysis was handed the flag of
    // this listing.
    if (auto listed = jobs.jobs.find(job_id); listed != jobs.jobs.end()) raise_cancel_flag(listed->second);
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    auto pending = uploads.uploads.find(job_id);
    // Aborting an unknown or already finished id counts as success, so the page may repeat the
    // call. If the analysis is under way the job stays listed, and the finish task removes it.
    if (pending == uploads.uploads.end()) return {};
    // The `_locked` form fits here because `jobs.mutex` is still held from above.
    remove_job_if_current_locked(jobs.jobs, job_id, pending->second.cancel);
    uploads.uploads.erase(pending);
    return {};
}

std::expected<TakenBoundsUpload, std::string> take_bounds_upload(FilledJobs& jobs, BoundsUploads& uploads,
                                                                 std::uint64_t job_id, MonotonicInstant now) {
    PendingUpload upload;
    {
        // The upload leaves the table under this lock, so a second finish for the id finds
        // nothing. The block ends before the jobs lock is needed; holding both here would reverse
        // the order used elsewhere.
        auto guard = uploads.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto pending = uploads.uploads.find(job_id);
        if (pending == uploads.uploads.end()) return fail(kUnknown);
        upload = std::move(pending->second);
        uploads.uploads.erase(pending);
    }
    const bool expired = upload_expired(upload, now);
    // The upload is already out of its table, so neither failure can be resumed: the job is
    // unlisted as well and the page has to begin again. When both apply, expiry is the one
    // reported.
    if (expired || upload.bytes.size() != upload.declared_total) {
        remove_job_if_current(jobs, job_id, upload.cancel);
        return fail(expired ? kExpired : std::string_view("Incomplete bounds upload"));
    }
    {
        // The listing is only checked, not removed: it has to stay for an abort during the
        // analysis to find the flag.
        auto guard = jobs.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto listed = jobs.jobs.find(job_id);
        // Cancelled and unlisted, or swept: the id no longer names this upload's job.
        if (listed == jobs.jobs.end() || listed->second != upload.cancel) return fail(kCancelled);
    }
    // The pointer form of `any_cast` gives null instead of throwing when the declaration holds
    // another type.
    const auto* request = std::any_cast<BoundsRequest>(&upload.declaration);
    if (request == nullptr) return fail(kUnknown);
    // The request is copied because it lies inside `upload`, while the pixel buffer is moved and
    // so not duplicated.
    return TakenBoundsUpload{*request, std::move(upload.bytes), std::move(upload.cancel)};
}

std::expected<void, std::string> register_bounds_commands(CommandTable& table) {
    using Keys = std::vector<std::string>;
    const std::vector<std::string> upload_states{"state", "uploads"};
    // Holds just what differs between the commands; the loop below adds the shared subsystem and
    // flag. The keys repeat the argument names the bodies read, so the two must be changed
    // together.
    struct Row {
        const char* name;
        CommandMode mode;
        Keys keys;
        std::vector<std::string> states;
        CommandBody body;
    };
    Row rows[] = {
        {"native_bounds_abort", CommandMode::sync, {"jobId"}, upload_states, abort_body},
        {"native_bounds_begin", CommandMode::sync, {"jobId", "request"}, upload_states, begin_body},
        {"native_bounds_chunk", CommandMode::sync, {"jobId", "offset", "chunk"}, upload_states, chunk_body},
        {"native_bounds_finish", CommandMode::async, {"jobId"}, upload_states, finish_body},
        {"native_bounds_framing", CommandMode::sync, {"request"}, {}, framing_body},
    };
    for (Row& row : rows) {
        auto added = table.add(CommandRow{row.name, row.mode, std::move(row.keys), false, std::move(row.states),
                                          kSourceSubsystem, std::move(row.body)});
        // Stops at the first row the table refuses; rows added before it are not taken back.
        if (!added) return added;
    }
    return {};
}

}  // namespace corv
