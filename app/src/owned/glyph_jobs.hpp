#pragma once
// The registry of owned glyph jobs (`GlyphJobs`): one job a piece of lettering that is being turned
// into owned stones of an open project, from begin until apply, cancel or expiry. The glyph job is a
// kind of the owned job frame: identities from 12,000,000,000,001, at most two resident jobs and
// one per owner and session, listed in FilledJobs so the page's general cancel reaches it, and
// unusable 120 s after begin whatever it is doing (its clock is never renewed).
//
// Each registry operation below is called with the registry lock held, on an entry the live-job
// lookup found; none of them throws or takes another lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/byte_buffer.hpp"
#include "common/job_registry.hpp"
#include "lettering/owned_glyph_merge.hpp"
#include "lettering/owned_glyph_plan.hpp"
#include "owned/declared_upload_job.hpp"
#include "owned/owned_job_frame.hpp"

namespace corv {

inline constexpr std::uint64_t kGlyphJobFirstId = 12'000'000'000'001ULL;
inline constexpr std::uint64_t kGlyphJobIdentities = 999'999'999'999ULL;  // the last is 12,999,999,999,999
inline constexpr std::uint64_t kMaxGlyphUploadBytes = 12'000'000;
inline constexpr std::size_t kMaxGlyphBoxes = 4;
inline constexpr std::size_t kMaxGlyphRecords = 100;
inline constexpr std::size_t kMaxGlyphMetricsBytes = 65'536;
inline constexpr std::size_t kMaxGlyphPreviewBytes = 16'000'000;

inline constexpr std::string_view kGlyphMismatch = "Native glyph owner/job mismatch";
inline constexpr std::string_view kGlyphGone = "Native glyph job cancelled or expired";
inline constexpr std::string_view kGlyphLockUnavailable = "Native glyph lock unavailable";
inline constexpr std::string_view kGlyphUploadState = "Invalid native glyph upload state/offset";
inline constexpr std::string_view kGlyphUploadExceeds = "Native glyph upload exceeds bounded frame";
inline constexpr std::string_view kGlyphMetricsState = "Unsupported native glyph metrics/state";
inline constexpr std::string_view kGlyphWorkNotReady = "Native glyph upload/metrics incomplete or work already active";
inline constexpr std::string_view kGlyphPreviewTooLarge = "Native glyph preview exceeds16MB";

// The page's measurements of the rendered lettering: one line box a line, one record a glyph.
struct GlyphMetrics {
    nlohmann::json boxes;
    nlohmann::json glyphs;
};

// An entry of `GlyphJobs`. Its begin instant and cancel flag are the registry entry's; the declared
// upload is 4 x raster width x raster height bytes.
struct GlyphJob : DeclaredUploadJob {
    std::optional<PreparedGlyphJob> prepared;  // from begin until generate takes it
    std::optional<GlyphMetrics> metrics;
    std::optional<GlyphPreview> preview;  // from a generation until apply takes it
};

struct GlyphKind : OwnedJobIdentity<GlyphJob> {
    using State = GlyphJob;
    static constexpr OwnedKindTexts texts{
        .begin_lock = "Native glyph generation lock unavailable",
        .lock = kGenerationLockUnavailable,
        .resident = "Native glyph resident/duplicate job limit",
        .mismatch = kGlyphMismatch,
        .cancelled = kGlyphGone,
        .expired = kGlyphGone,
        .exhausted = "Native glyph job identities exhausted",
        .duplicate = "Duplicate native glyph job identity",
        .begin_task = "Native glyph begin task failed",
        .task = "Owned generation task failed",
    };
    static constexpr OwnedIdentityRule identity{kGlyphJobFirstId, OwnedExhaustion::counter_cap, kGlyphJobIdentities};
};

using GlyphRegistry = JobRegistry<GlyphJob>;
using GlyphEntry = JobEntry<GlyphJob>;

// The live job `id` of `owner`: kGlyphMismatch for an unknown or foreign job, kGlyphGone once it is
// cancelled or 120 s old.
std::expected<GlyphEntry*, std::string> find_glyph_job(GlyphRegistry& registry, std::string_view owner,
                                                       std::uint64_t id, MonotonicInstant now);

// One base64 chunk of the raster at `offset`: kGlyphUploadState (busy, previewed, a chunk over
// 87,384 characters, an offset other than the bytes received), the decoder's sentences,
// kGlyphUploadExceeds (not 1 to 65,536 bytes, or past the expected size). A refused chunk leaves
// the upload as it was.
std::expected<void, std::string> append_glyph_chunk(GlyphJob& job, std::uint64_t offset, std::string_view chunk);

// Keeps the page's measurements once the plan's frame check passes them: kGlyphMetricsState (busy,
// previewed, already recorded, not 1 to 4 boxes or 1 to 100 glyphs, more than 65,536 bytes
// encoded), "Invalid glyph metrics", "Missing native glyph plan", the frame check's sentences.
std::expected<void, std::string> record_glyph_metrics(GlyphJob& job, nlohmann::json boxes, nlohmann::json glyphs,
                                                      const CancelFlag& cancel);

// What a generation works on, taken out of the job.
struct GlyphGenerationInput {
    PreparedGlyphJob prepared;
    ByteBuffer raster;
    GlyphMetrics metrics;
    CancelFlag cancel;
};

// kGlyphWorkNotReady (busy, previewed, upload short, no metrics), "Native glyph work already
// consumed"; marks the job busy.
std::expected<GlyphGenerationInput, std::string> take_glyph_upload(GlyphEntry& entry);

// Stores the generation result and answers the preview with `job`, `session` and `revision`:
// "Native glyph result identity mismatch" (not busy, already previewed, another owner, session,
// revision or flag), "Glyph preview encoding failed", kGlyphPreviewTooLarge. Clears busy.
std::expected<std::string, std::string> encode_glyph_preview(GlyphEntry& entry, std::uint64_t id,
                                                             GlyphPreview preview);

// "Native glyph work already active", "Preview native glyphs before applying"; marks the job busy.
std::expected<GlyphPreview, std::string> take_glyph_preview(GlyphJob& job);

// Takes the owner's job out of the registry and of FilledJobs (the listing only while it still
// holds this job's flag) and raises its flag; an unknown or foreign job, or a broken registry lock,
// changes nothing.
void release_glyph_job(GlyphRegistry& registry, FilledJobs& jobs, std::string_view owner, std::uint64_t id);

}  // namespace corv
