/*
 * Carries a portrait job through its stages: the frame arrives in chunks, generation takes the
 * frame away, the built preview is stored, and apply takes the commit out. The started flag and
 * the presence of a result mark the stage, and each step refuses a job that is not at its own. The
 * steps reach their entry through one lookup that sweeps first, so expired and cancelled jobs
 * vanish without a timer. Cancelling works on the registry directly, under a lock it takes itself.
 */
#include "owned/portrait_previews.hpp"

#include <memory>
#include <utility>

#include "common/base64.hpp"
#include "common/failure.hpp"

namespace corv {

void sweep_portrait_previews(PortraitRegistry& registry, MonotonicInstant now) {
    for (auto it = registry.jobs.begin(); it != registry.jobs.end();) {
        PortraitEntry& entry = it->second;
        // A clock that reads earlier than the creation counts as young (elapsed_since gives zero).
        const bool old = elapsed_since(entry.last_activity, now) >= kPortraitIdleLimit;
        if (!old && !is_cancelled(entry.cancel)) {
            ++it;
            continue;
        }
        // Raised before the erase, because a running generation holds its own handle on this flag
        // and learns from it that its entry is gone.
        raise_cancel_flag(entry.cancel);
        it = registry.jobs.erase(it);
    }
}

std::expected<PortraitEntry*, std::string> find_portrait_preview(PortraitRegistry& registry, std::string_view owner,
                                                                 std::uint64_t job, MonotonicInstant now) {
    sweep_portrait_previews(registry, now);
    auto it = registry.jobs.find(job);
    // An unknown job and another window's job get the same answer, so the caller cannot tell them
    // apart.
    if (it == registry.jobs.end() || !it->second.state || it->second.state->context.owner != owner) {
        return fail(kPortraitPreviewGone);
    }
    // The pointer leads into the registry's map, so it holds only until the entry is erased; keep
    // the lock while using it.
    return &it->second;
}

std::expected<CancelFlag, std::string> portrait_preview_cancel_flag(PortraitRegistry& registry,
                                                                    std::string_view owner, std::uint64_t job,
                                                                    MonotonicInstant now) {
    auto entry = find_portrait_preview(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return (*entry)->cancel;
}

std::expected<void, std::string> append_portrait_frame_chunk(PortraitRegistry& registry, std::string_view owner,
                                                             std::uint64_t job, std::uint64_t offset,
                                                             std::string_view chunk, MonotonicInstant now) {
    if (chunk.size() > kMaxPortraitChunkText) return fail(kPortraitChunkTooLong);
    auto bytes = decode_base64_strict(chunk);
    // Decoding comes before the lookup, so a malformed chunk gets the decoder's sentence even when
    // the job is gone.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto entry = find_portrait_preview(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // The lookup has just swept out entries with a raised flag; this catches a flag raised since
    // then.
    if (is_cancelled((*entry)->cancel)) return fail(kPortraitPreviewCancelled);
    RetainedPortraitPreview& preview = *(*entry)->state;
    const std::size_t held = preview.frame.size();
    const bool fits = !bytes->empty() && bytes->size() <= kMaxPortraitChunkBytes &&
                      held + bytes->size() <= kPortraitFrameBytes;
    // The offset must equal the bytes already held, so a repeated, skipped or reordered chunk is
    // refused and the frame stays unchanged. At 65'536 bytes a chunk, the 1'228'800 bytes take 18
    // full chunks and a last one of 49'152.
    if (preview.started || preview.result || offset != held || !fits) return fail(kPortraitUploadOutOfOrder);
    preview.frame.insert(preview.frame.end(), bytes->begin(), bytes->end());
    return {};
}

std::expected<OwnedPortraitJob, std::string> start_portrait_generation(PortraitRegistry& registry,
                                                                       std::string_view owner, std::uint64_t job,
                                                                       MonotonicInstant now) {
    auto entry = find_portrait_preview(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    RetainedPortraitPreview& preview = *(*entry)->state;
    if (preview.started || preview.result || preview.frame.size() != kPortraitFrameBytes) {
        return fail(kPortraitFrameNotReady);
    }
    if (is_cancelled((*entry)->cancel)) return fail(kPortraitPreviewCancelled);
    // The copies are made before anything in the entry changes, so a failing copy leaves it as it was.
    OwnedPortraitJob started{clone_owned_job_context(preview.context),
                             preview.options,
                             preview.model,
                             preview.interpretation,
                             preview.subject_kind,
                             preview.framing,
                             preview.shadow_lift,
                             {},
                             (*entry)->cancel};
    // From here on further chunks and a second start are refused. Nothing in these functions
    // clears the flag, so another generation needs a new job.
    preview.started = true;
    started.frame = std::move(preview.frame);
    // A vector that was moved from by assignment has no promised content; this makes it empty for
    // certain.
    preview.frame = {};
    return started;
}

std::expected<nlohmann::json, std::string> store_portrait_preview_result(PortraitRegistry& registry,
                                                                         std::string_view owner, std::uint64_t job,
                                                                         OwnedPortraitPreviewResult result,
                                                                         MonotonicInstant now) {
    auto entry = find_portrait_preview(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (is_cancelled((*entry)->cancel)) return fail(kPortraitPreviewCancelled);
    RetainedPortraitPreview& preview = *(*entry)->state;
    // A result is accepted only after a start and only while none is stored, so a second one
    // cannot replace the preview already waiting.
    if (!preview.started || preview.result) return fail(kPortraitUnexpectedResult);
    result.reply["job"] = job;
    // The reply is copied after "job" is set and before the result is moved, so the stored and the
    // returned reply carry the same id.
    nlohmann::json reply = result.reply;
    preview.result = std::move(result);
    return reply;
}

std::expected<PortraitPreviewCommit, std::string> take_portrait_preview(PortraitRegistry& registry,
                                                                        std::string_view owner, std::uint64_t job,
                                                                        MonotonicInstant now) {
    auto entry = find_portrait_preview(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (is_cancelled((*entry)->cancel)) return fail(kPortraitPreviewCancelled);
    RetainedPortraitPreview& preview = *(*entry)->state;
    if (!preview.result) return fail(kPortraitGenerateFirst);
    PortraitPreviewCommit commit = std::move(preview.result->commit);
    // Moving the commit out leaves the optional engaged, so it is cleared here; a second take then
    // gets kPortraitGenerateFirst instead of an emptied commit.
    preview.result.reset();
    return commit;
}

void cancel_portrait_preview(PortraitRegistry& registry, std::string_view owner, std::uint64_t job) {
    // Locals are destroyed in reverse order, so being declared before the guard makes this one
    // outlive it, and freeing a large project does not hold up other calls.
    std::shared_ptr<RetainedPortraitPreview> dropped;  // released after the lock
    auto guard = registry.mutex.lock();
    if (!guard) return;
    auto it = registry.jobs.find(job);
    if (it == registry.jobs.end() || !it->second.state || it->second.state->context.owner != owner) return;
    raise_cancel_flag(it->second.cancel);
    dropped = std::move(it->second.state);
    registry.jobs.erase(it);
}

}  // namespace corv
