#include "owned/glyph_jobs.hpp"

#include <utility>

#include "common/failure.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

std::expected<GlyphEntry*, std::string> find_glyph_job(GlyphRegistry& registry, std::string_view owner,
                                                       std::uint64_t id, MonotonicInstant now) {
    return find_live_owned_job<GlyphKind>(registry, owner, id, now);
}

std::expected<void, std::string> append_glyph_chunk(GlyphJob& job, std::uint64_t offset, std::string_view chunk) {
    return append_declared_upload_chunk(job, job.preview.has_value(), offset, chunk, kGlyphUploadState,
                                        kGlyphUploadExceeds);
}

std::expected<void, std::string> record_glyph_metrics(GlyphJob& job, nlohmann::json boxes, nlohmann::json glyphs,
                                                      const CancelFlag& cancel) {
    if (job.busy || job.preview || job.metrics || !boxes.is_array() || boxes.empty() ||
        boxes.size() > kMaxGlyphBoxes || !glyphs.is_array() || glyphs.empty() || glyphs.size() > kMaxGlyphRecords) {
        return fail(kGlyphMetricsState);
    }
    const nlohmann::json pair = nlohmann::json::array({boxes, glyphs});
    auto encoded = render_ordered_json_value(pair, nullptr);
    if (!encoded) return fail("Invalid glyph metrics");
    if (encoded->size() > kMaxGlyphMetricsBytes) return fail(kGlyphMetricsState);
    if (!job.prepared) return fail("Missing native glyph plan");
    if (auto checked = preflight_owned_glyphs(*job.prepared, boxes, {}, "logical", cancel); !checked)
        return std::unexpected(std::move(checked.error()));
    job.metrics = GlyphMetrics{std::move(boxes), std::move(glyphs)};
    return {};
}

std::expected<GlyphGenerationInput, std::string> take_glyph_upload(GlyphEntry& entry) {
    GlyphJob& job = *entry.state;
    if (!declared_upload_ready(job, job.preview.has_value()) || !job.metrics) return fail(kGlyphWorkNotReady);
    if (!job.prepared) return fail("Native glyph work already consumed");
    GlyphGenerationInput input{std::move(*job.prepared), std::move(job.upload), std::move(*job.metrics), entry.cancel};
    job.prepared.reset();
    job.metrics.reset();
    job.upload = {};
    job.busy = true;
    return input;
}

std::expected<std::string, std::string> encode_glyph_preview(GlyphEntry& entry, std::uint64_t id,
                                                             GlyphPreview preview) {
    GlyphJob& job = *entry.state;
    const ActivationContext& context = preview.context;
    if (!job.busy || job.preview || context.owner != job.owner || context.session != job.session ||
        context.revision != job.revision || preview.cancel != entry.cancel) {
        return fail("Native glyph result identity mismatch");
    }
    auto encoded = encode_ordered_project_json(preview.preview, nullptr);
    if (!encoded || encoded->size() < 2 || encoded->front() != '{') return fail("Glyph preview encoding failed");
    if (encoded->size() > kMaxGlyphPreviewBytes) return fail(kGlyphPreviewTooLarge);
    // The reply is the preview with the job's identity set on it; the preview has none of these
    // members, so they lead the encoded object.
    std::string reply = "{\"job\":" + std::to_string(id) + ",\"revision\":" + std::to_string(job.revision) +
                        ",\"session\":" + std::to_string(job.session);
    reply += encoded->size() > 2 ? "," : "";
    reply.append(*encoded, 1);
    job.preview = std::move(preview);
    job.busy = false;
    return reply;
}

std::expected<GlyphPreview, std::string> take_glyph_preview(GlyphJob& job) {
    if (job.busy) return fail("Native glyph work already active");
    if (!job.preview) return fail("Preview native glyphs before applying");
    GlyphPreview preview = std::move(*job.preview);
    job.preview.reset();
    job.busy = true;
    return preview;
}

void release_glyph_job(GlyphRegistry& registry, FilledJobs& jobs, std::string_view owner, std::uint64_t id) {
    take_out_owned_job<GlyphKind>(registry, jobs, owner, id);
}

}  // namespace corv
