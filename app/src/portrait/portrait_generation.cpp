/*
 * Turns a framed photo and the engine's evidence into placed stones. The frame becomes a filtered
 * grey plane in two scales, blurred versions of it are added, and the face count in the landmark
 * bytes picks the plain or the face density field. That field feeds the candidate bank, and the
 * bank feeds the placement. The first step that fails ends the run. Engine buffers are borrowed
 * through spans, so the evidence must outlive the call.
 */
#include "portrait/portrait_generation.hpp"

#include <algorithm>

#include "common/failure.hpp"
#include "common/number_text.hpp"
#include "portrait/base_density.hpp"
#include "portrait/bilateral_filter.hpp"
#include "portrait/face_density_field.hpp"
#include "portrait/face_feature_masks.hpp"
#include "portrait/face_landmarks.hpp"
#include "portrait/pixel_density.hpp"
#include "portrait/portrait_framing.hpp"

namespace corv {
namespace {

// An empty query counts as not cancelled and is not called.
bool cancel_requested(const PortraitCancelQuery& cancelled) { return cancelled && cancelled(); }

// A null pointer becomes an empty span, so absent landmarks fail the four-byte check further down
// instead of being dereferenced. The span owns nothing.
template <class T>
std::span<const T> shared_span(const std::shared_ptr<const std::vector<T>>& p) {
    return p ? std::span<const T>(*p) : std::span<const T>();
}

// Borrows its planes and buffers except tone, which it owns, so it must not outlive the call it is
// built for.
struct FacePathInput {
    std::span<const std::uint8_t> frame;
    std::span<const std::uint8_t> landmarks;
    std::span<const std::uint8_t> semantic;
    const CvProviderEntries& cv;
    const BytePlane& foreground;
    const FloatPlane& luma;
    const FloatPlane& smooth;
    const FloatPlane& local;
    FloatPlane tone;
    PortraitInterpretation interpretation;
    double width, hole, gap, lift;
};

std::expected<SourceField, std::string> face_path_field(FacePathInput in) {
    // The semantic bytes are read before the landmarks: when both are bad, the caller gets the
    // semantic error.
    auto classes = semantic_class_planes(in.semantic);
    if (!classes) return std::unexpected(std::move(classes.error()));
    auto faces = parse_face_landmarks(in.landmarks);
    if (!faces) return std::unexpected(std::move(faces.error()));
    auto masks = build_face_feature_masks(in.cv.path640, in.cv.dilate640, *faces, in.luma, in.smooth, in.width,
                                          in.hole, in.gap);
    if (!masks) return std::unexpected(std::move(masks.error()));
    // The tone plane is handed on, not copied; in.tone must not be read after this.
    return build_face_density_field(in.cv, {in.frame, *masks, *classes, in.foreground, in.luma, in.smooth, in.local,
                                            std::move(in.tone), in.interpretation, in.lift});
}

}  // namespace

std::expected<void, std::string> check_shadow_lift(std::uint64_t shadow_lift) {
    if (shadow_lift <= 100) return {};
    std::string text = "Shadow Lift must be in 0..=100, got ";
    append_decimal(text, shadow_lift);
    return std::unexpected(std::move(text));
}

std::expected<PortraitEngineResult, std::string> generate_portrait_from_evidence(
    const EngineHandles& evidence, const CvProviderEntries& cv, std::span<const std::uint8_t> frame,
    PortraitInterpretation interpretation, SubjectKind kind, double width, double hole, double gap,
    std::uint8_t shadow_lift, const PortraitCancelQuery& cancelled) {
    // Needed here too, because this function can be called without generate_portrait_nextgen and a
    // byte can hold 101 to 255.
    if (auto lift_ok = check_shadow_lift(shadow_lift); !lift_ok) return std::unexpected(std::move(lift_ok.error()));
    if (cancel_requested(cancelled)) return fail("Portrait job cancelled");
    // The stages' planes come and go; their blocks stay with this generation until it returns.
    const PlaneReuse reuse;
    BytePlane foreground =
        select_authoritative_foreground(shared_span(evidence.matte), shared_span(evidence.subject_mask), kind);
    // A set pixel must be exactly 1: a mask coded 0 and 255 is refused.
    if (foreground.size() != kPortraitPlaneSize ||
        std::any_of(foreground.begin(), foreground.end(), [](std::uint8_t b) { return b > 1; })) {
        return fail("Expected authoritative binary foreground");
    }
    const double lift = shadow_lift_strength(shadow_lift);
    // Must come before the loop below, whose last read is byte 3 * 409,599 + 2 = 1,228,799, the
    // final one of the frame.
    if (frame.size() != kFrameBytes640) return fail("Expected fixed 640x640 RGB8");
    BytePlane gray(kPortraitPlaneSize);
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        gray[i] = portrait_gray(frame[3 * i], frame[3 * i + 1], frame[3 * i + 2]);
    }
    auto filtered = bilateral_gray640(gray);
    if (!filtered) return std::unexpected(std::move(filtered.error()));
    FloatPlane luma(kPortraitPlaneSize);
    FloatPlane tone(kPortraitPlaneSize);
    // One filtered grey in two scales: a value of 51 gives luma 51.0 and tone 0.2.
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        luma[i] = static_cast<float>((*filtered)[i]);
        tone[i] = static_cast<float>((*filtered)[i]) / 255.0f;
    }
    const std::span<const std::uint8_t> landmarks = shared_span(evidence.landmarks);
    if (landmarks.size() < 4) return fail("Malformed source face evidence");
    // Little-endian count: bytes 2, 1, 0, 0 give 2 + 256 = 258. Casting before the shift keeps a
    // top byte of 128 or more out of an int's sign bit.
    const std::uint32_t face_count = static_cast<std::uint32_t>(landmarks[0]) |
                                     static_cast<std::uint32_t>(landmarks[1]) << 8 |
                                     static_cast<std::uint32_t>(landmarks[2]) << 16 |
                                     static_cast<std::uint32_t>(landmarks[3]) << 24;
    auto smooth = gaussian_blur640(cv.gaussian640, luma, 6.0);
    if (!smooth) return std::unexpected(std::move(smooth.error()));
    // Three rounds of a 53-pixel mean (2 * 26 + 1), so a pixel takes in values up to 78 pixels
    // away along each axis.
    const FloatPlane local = box_blur3_640(luma, 26);

    // The count from the landmark bytes decides, not evidence.face_count, which is only passed
    // through to the result. One branch runs, so tone is moved once.
    auto field = face_count == 0
                     ? build_base_density(cv.gaussian640, std::move(tone), luma, *smooth, local, foreground, lift)
                     : face_path_field({frame, landmarks, shared_span(evidence.semantic), cv, foreground, luma,
                                        *smooth, local, std::move(tone), interpretation, width, hole, gap, lift});
    if (!field) return std::unexpected(std::move(field.error()));
    if (cancel_requested(cancelled)) return fail("Portrait job cancelled");
    auto bank = build_candidate_bank(*field, cv.gaussian640, cv.distance640, width, hole, gap);
    if (!bank) return std::unexpected(std::move(bank.error()));
    if (cancel_requested(cancelled)) return fail("Portrait job cancelled");
    auto stones = select_portrait_stones(*bank, width, hole, gap);
    if (!stones) return std::unexpected(std::move(stones.error()));
    if (cancel_requested(cancelled)) return fail("Portrait job cancelled before result release");
    // The reported foreground is the field's subject plane, not the mask selected above. It is
    // moved out last, once the bank and the placement have finished with the field.
    return PortraitEngineResult{std::move(*stones), std::move(field->subject), evidence.face_applies,
                                evidence.face_count};
}

std::expected<PortraitEngineResult, std::string> generate_portrait_nextgen(
    const PortraitRuntimeFiles& files, std::span<const std::uint8_t> frame, PortraitInterpretation interpretation,
    SubjectKind kind, double width, double hole, double gap, std::uint8_t shadow_lift,
    const PortraitCancelQuery& cancelled, const PortraitEngineSetup& setup) {
    if (auto lift_ok = check_shadow_lift(shadow_lift); !lift_ok) return std::unexpected(std::move(lift_ok.error()));
    auto evidence = run_portrait_engine(files, frame, kind, cancelled, setup);
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    if (!evidence->provider) return fail("Native CV ABI missing");
    // The local evidence lives until this call returns, which keeps the spans taken from it valid.
    return generate_portrait_from_evidence(*evidence, evidence->provider->entries(), frame, interpretation, kind,
                                           width, hole, gap, shadow_lift, cancelled);
}

}  // namespace corv
