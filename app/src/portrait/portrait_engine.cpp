/*
 * Runs the models over one framed photo and gathers their results into shared, read-only buffers.
 * run_portrait_engine acquires the CV provider, looks the photo up in the result cache, and on a
 * miss computes the matte, then the landmarks for People, then the semantic planes if a face was
 * found. Cancellation is asked about between these steps, so a step that has started runs to its
 * end. The cache is written last, after the final cancellation check.
 */
#include "portrait/portrait_engine.hpp"

#include "common/failure.hpp"
#include "common/sha256.hpp"
#include "portrait/semantic_planes.hpp"

#include <algorithm>

namespace corv {
namespace {

// A buffer shorter than four bytes reads as 0, which the engine takes as no face. The lowest byte
// comes first: 2, 1, 0, 0 gives 258.
std::uint32_t first_u32_le(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4) return 0;
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The handles and the provider are joined only here, so a cached handle set is paired with the
// provider that the current run acquired.
PortraitEvidence evidence_of(std::shared_ptr<const CvProvider> provider, EngineHandles handles) {
    PortraitEvidence evidence;
    static_cast<EngineHandles&>(evidence) = std::move(handles);
    evidence.provider = std::move(provider);
    return evidence;
}

// The semantic planes of a People frame with a face: labels, then confident.
std::expected<std::vector<std::uint8_t>, std::string> semantic_evidence(const PortraitRuntimeFiles& files,
                                                                        const CvProvider& provider,
                                                                        std::span<const std::uint8_t> frame,
                                                                        const PortraitEngineSetup& setup) {
    auto session = acquire_semantic_session(files.onnx_runtime_path, files.semantic_model_path, setup);
    if (!session) return std::unexpected(session.error());
    auto planes = run_semantic_planes(**session, provider.entries().rgb256, provider.entries().prob640, frame);
    if (!planes) return std::unexpected(planes.error());
    // Two planes of 409,600 bytes lie end to end: labels from offset 0, confident from offset
    // 409,600.
    std::vector<std::uint8_t> semantic(kEngineSemanticBytes, 0);
    std::ranges::copy(planes->labels, semantic.begin());
    std::ranges::copy(planes->confident, semantic.begin() + static_cast<std::ptrdiff_t>(kEnginePlanePixels));
    return semantic;
}

}  // namespace

// An empty query counts as not cancelled.
std::expected<void, std::string> check_job_cancelled(const PortraitCancelQuery& cancelled) {
    if (cancelled && cancelled()) return fail("Portrait job cancelled; no result committed");
    return {};
}

std::expected<PortraitEvidence, std::string> run_portrait_engine(const PortraitRuntimeFiles& files,
                                                                 std::span<const std::uint8_t> frame, SubjectKind kind,
                                                                 const PortraitCancelQuery& cancelled,
                                                                 const PortraitEngineSetup& setup) {
    if (frame.size() != kEngineFrameBytes) return fail("Expected explicitly framed640 RGB input");
    if (auto ok = check_job_cancelled(cancelled); !ok) return std::unexpected(ok.error());
    // Acquired before the cache lookup because the evidence carries the provider on a hit too; a
    // failure here therefore fails the run even for a cached photo.
    auto provider = acquire_cv_provider(files.cv_provider_path, setup);
    if (!provider) return std::unexpected(provider.error());
    if (auto ok = check_job_cancelled(cancelled); !ok) return std::unexpected(ok.error());

    // The lookup and the store at the end must use the same digest, kind and files, or a stored
    // result would not be found again.
    const std::string digest = sha256_hex(frame);
    if (auto hit = lookup_cached_evidence(engine_cache_key(digest, kind, files))) {
        return evidence_of(std::move(*provider), std::move(*hit));
    }

    const kv_cv_alpha512_to640_fn alpha = (*provider)->entries().alpha512_to640;
    SubjectMatteResult subject;
    FaceLandmarkResult landmarks;
    if (kind == SubjectKind::People) {
        SubjectAndFace both = run_subject_with_face_worker(files, frame, alpha, setup);
        // The order decides which text the caller sees: a subject failure first, then
        // cancellation, then a face failure.
        if (!both.subject) return std::unexpected(both.subject.error());
        if (auto ok = check_job_cancelled(cancelled); !ok) return std::unexpected(ok.error());
        if (!both.face) return std::unexpected(both.face.error());
        subject = std::move(both.subject);
        landmarks = std::move(both.face);
    } else {
        subject = run_pooled_subject_matte(files, alpha, frame, setup);
        if (!subject) return std::unexpected(subject.error());
        if (auto ok = check_job_cancelled(cancelled); !ok) return std::unexpected(ok.error());
        // Four zero bytes read as a face count of 0, so the code below needs no separate path for
        // a subject without landmarks.
        landmarks = std::vector<std::uint8_t>(4, 0);
    }
    if (auto ok = check_job_cancelled(cancelled); !ok) return std::unexpected(ok.error());
    const std::uint32_t face_count = first_u32_le(*landmarks);

    std::vector<std::uint8_t> semantic;
    if (kind == SubjectKind::People && face_count != 0) {
        auto planes = semantic_evidence(files, **provider, frame, setup);
        if (!planes) return std::unexpected(planes.error());
        semantic = std::move(*planes);
    } else {
        // Without a face the planes are zeros of the full length, so readers find the same layout
        // either way.
        semantic.assign(kEngineSemanticBytes, 0);
    }
    if (auto ok = check_job_cancelled(cancelled); !ok) return std::unexpected(ok.error());

    EngineHandles handles;
    // Tells People without a face (1, count 0) from a subject where faces do not apply (0, count
    // 0).
    handles.face_applies = kind == SubjectKind::People ? 1 : 0;
    handles.face_count = face_count;
    handles.matte = std::make_shared<const std::vector<float>>(std::move(subject->matte));
    handles.subject_mask = std::make_shared<const std::vector<std::uint8_t>>(std::move(subject->subject_mask));
    handles.landmarks = std::make_shared<const std::vector<std::uint8_t>>(std::move(*landmarks));
    handles.semantic = std::make_shared<const std::vector<std::uint8_t>>(std::move(semantic));
    // Must come before the return, which moves the handles out.
    store_cached_evidence(digest, kind, files, handles);
    return evidence_of(std::move(*provider), std::move(handles));
}

}  // namespace corv
