#include "portrait/portrait_generation.hpp"

#include <algorithm>
#include <cstring>

#include "common/number_text.hpp"
#include "portrait/base_density.hpp"
#include "portrait/bilateral_filter.hpp"
#include "portrait/brightness_quantiles.hpp"
#include "portrait/face_feature_masks.hpp"
#include "portrait/face_landmarks.hpp"
#include "portrait/pixel_density.hpp"
#include "portrait/portrait_framing.hpp"
#include "portrait/strand_density.hpp"

namespace corv {
namespace {

constexpr std::size_t kSemanticBytes = 2 * kPortraitPlaneSize;
constexpr std::uint8_t kLabelHair = 1;
constexpr std::uint8_t kLabelBodySkin = 2;
constexpr std::uint8_t kLabelFaceSkin = 3;
constexpr std::uint8_t kLabelClothes = 4;
constexpr std::uint8_t kLabelAccessory = 5;
// Fewer feature samples than this give no usable tone range of their own.
constexpr std::size_t kMinFeatureSamples = 16;
constexpr std::size_t kMinAccessoryComponent = 16;
constexpr float kKeepFullDensity = 0.95f;

std::unexpected<std::string> fail_with(const char* text) { return std::unexpected(std::string(text)); }

bool cancel_requested(const PortraitCancelQuery& cancelled) { return cancelled && cancelled(); }

template <class T>
std::span<const T> shared_span(const std::shared_ptr<const std::vector<T>>& p) {
    return p ? std::span<const T>(*p) : std::span<const T>();
}

// The six-class planes of the face path.
struct ClassPlanes {
    BytePlane hair;
    BytePlane person;
    BytePlane accessory;
    BytePlane skin;
};

ClassPlanes class_planes(std::span<const std::uint8_t> semantic) {
    ClassPlanes c{BytePlane(kPortraitPlaneSize, 0), BytePlane(kPortraitPlaneSize, 0), BytePlane(kPortraitPlaneSize, 0),
                  BytePlane(kPortraitPlaneSize, 0)};
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (semantic[kPortraitPlaneSize + i] == 0) continue;
        const std::uint8_t label = semantic[i];
        c.hair[i] = label == kLabelHair;
        c.person[i] = label >= kLabelHair && label <= kLabelClothes;
        c.accessory[i] = label == kLabelAccessory;
        c.skin[i] = label == kLabelBodySkin || label == kLabelFaceSkin;
    }
    return c;
}

DensitySample sample_at(std::size_t i, std::span<const std::uint8_t> frame, std::span<const float> luma,
                        std::span<const float> smooth, std::span<const float> local, std::span<const float> tone) {
    return {luma[i], smooth[i], local[i], tone[i], frame[3 * i], frame[3 * i + 1], frame[3 * i + 2]};
}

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
    if (in.semantic.size() != kSemanticBytes) return fail_with("Expected pinned six-class role evidence");
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (in.semantic[i] > kLabelAccessory || in.semantic[kPortraitPlaneSize + i] > 1) {
            return fail_with("Expected pinned six-class role evidence");
        }
    }
    auto faces = parse_face_landmarks(in.landmarks);
    if (!faces) return std::unexpected(std::move(faces.error()));
    auto masks = build_face_feature_masks(in.cv.path640, in.cv.dilate640, *faces, in.luma, in.smooth, in.width,
                                          in.hole, in.gap);
    if (!masks) return std::unexpected(std::move(masks.error()));
    const BytePlane& features = masks->face;
    const BytePlane& keep_empty = masks->light;
    const BytePlane& keep_full = masks->dark;
    const FloatPlane& boost = masks->floor;
    const ClassPlanes classes = class_planes(in.semantic);

    const std::vector<float> feature_samples = gather_masked_values(in.tone, features);
    auto quantiles = feature_samples.size() < kMinFeatureSamples
                         ? quantile_pair(gather_masked_values(in.tone, in.foreground), 0.08, 0.92)
                         : quantile_pair(feature_samples, 0.08, 0.90);
    if (!quantiles) return std::unexpected(std::move(quantiles.error()));
    auto hair_density = build_strand_density(in.cv.gaussian640, in.cv.distance640, in.luma, in.tone, in.smooth,
                                             in.local, classes.hair, in.lift);
    if (!hair_density) return std::unexpected(std::move(hair_density.error()));
    const FaceDensityRange range = face_density_range(quantiles->first, quantiles->second);

    FloatPlane raw(kPortraitPlaneSize, 0.0f);
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        const DensitySample px = sample_at(i, in.frame, in.luma, in.smooth, in.local, in.tone);
        double d = 0;
        if (features[i] != 0) {
            d = feature_pixel_density(px, boost[i], range, in.lift);
        } else if (classes.hair[i] != 0) {
            d = (*hair_density)[i];
        } else {
            d = other_pixel_density(px, classes.skin[i] != 0, range, in.lift);
        }
        raw[i] = static_cast<float>(d);
    }
    auto blurred = gaussian_blur640(in.cv.gaussian640, raw, 0.85);
    if (!blurred) return std::unexpected(std::move(blurred.error()));
    FloatPlane density = std::move(*blurred);
    FloatPlane unmasked = density;
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (classes.person[i] == 0) density[i] = 0.0f;
        if (keep_empty[i] != 0) {
            unmasked[i] = 0.0f;
            density[i] = 0.0f;
        }
        if (keep_full[i] != 0) {
            unmasked[i] = std::max(unmasked[i], kKeepFullDensity);
            density[i] = std::max(density[i], kKeepFullDensity);
        }
    }
    const bool mask_only = in.interpretation == PortraitInterpretation::MaskOnlyV1;
    if (mask_only) {
        for (const PixelIndices& component : mask_components640(classes.accessory)) {
            if (component.size() < kMinAccessoryComponent) continue;
            auto q = quantile_pair(gather_values(in.tone, component), 0.15, 0.94);
            if (!q) return std::unexpected(std::move(q.error()));
            const AccessoryRange accessory = accessory_range(q->first, q->second);
            for (const std::uint32_t p : component) {
                const DensitySample px = sample_at(p, in.frame, in.luma, in.smooth, in.local, in.tone);
                density[p] = static_cast<float>(accessory_pixel_density(px, accessory, in.lift));
            }
        }
    }
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (in.foreground[i] == 0) {
            density[i] = 0.0f;
        } else if (classes.person[i] == 0 && !(mask_only && classes.accessory[i] != 0)) {
            density[i] = unmasked[i];
        }
        if (keep_empty[i] != 0) density[i] = 0.0f;
        if (in.foreground[i] != 0 && keep_full[i] != 0) density[i] = std::max(density[i], kKeepFullDensity);
    }
    SourceField field;
    field.tone = std::move(in.tone);
    field.density = std::move(density);
    field.aux_first = features;
    field.aux_second = classes.hair;
    field.subject = in.foreground;
    field.light = keep_empty;
    field.dark = keep_full;
    return field;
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
    if (auto lift_ok = check_shadow_lift(shadow_lift); !lift_ok) return std::unexpected(std::move(lift_ok.error()));
    if (cancel_requested(cancelled)) return fail_with("Portrait job cancelled");
    BytePlane foreground =
        select_authoritative_foreground(shared_span(evidence.matte), shared_span(evidence.subject_mask), kind);
    if (foreground.size() != kPortraitPlaneSize ||
        std::any_of(foreground.begin(), foreground.end(), [](std::uint8_t b) { return b > 1; })) {
        return fail_with("Expected authoritative binary foreground");
    }
    const double lift = shadow_lift_strength(shadow_lift);
    if (frame.size() != kFrameBytes640) return fail_with("Expected fixed 640x640 RGB8");
    BytePlane gray(kPortraitPlaneSize);
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        gray[i] = portrait_gray(frame[3 * i], frame[3 * i + 1], frame[3 * i + 2]);
    }
    auto filtered = bilateral_gray640(gray);
    if (!filtered) return std::unexpected(std::move(filtered.error()));
    FloatPlane luma(kPortraitPlaneSize);
    FloatPlane tone(kPortraitPlaneSize);
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        luma[i] = static_cast<float>((*filtered)[i]);
        tone[i] = static_cast<float>((*filtered)[i]) / 255.0f;
    }
    const std::span<const std::uint8_t> landmarks = shared_span(evidence.landmarks);
    if (landmarks.size() < 4) return fail_with("Malformed source face evidence");
    const std::uint32_t face_count = static_cast<std::uint32_t>(landmarks[0]) |
                                     static_cast<std::uint32_t>(landmarks[1]) << 8 |
                                     static_cast<std::uint32_t>(landmarks[2]) << 16 |
                                     static_cast<std::uint32_t>(landmarks[3]) << 24;
    auto smooth = gaussian_blur640(cv.gaussian640, luma, 6.0);
    if (!smooth) return std::unexpected(std::move(smooth.error()));
    const FloatPlane local = box_blur3_640(luma, 26);

    auto field = face_count == 0
                     ? build_base_density(cv.gaussian640, std::move(tone), luma, *smooth, local, foreground, lift)
                     : face_path_field({frame, landmarks, shared_span(evidence.semantic), cv, foreground, luma,
                                        *smooth, local, std::move(tone), interpretation, width, hole, gap, lift});
    if (!field) return std::unexpected(std::move(field.error()));
    if (cancel_requested(cancelled)) return fail_with("Portrait job cancelled");
    auto bank = build_candidate_bank(*field, cv.gaussian640, cv.distance640, width, hole, gap);
    if (!bank) return std::unexpected(std::move(bank.error()));
    if (cancel_requested(cancelled)) return fail_with("Portrait job cancelled");
    auto stones = select_portrait_stones(*bank, width, hole, gap);
    if (!stones) return std::unexpected(std::move(stones.error()));
    if (cancel_requested(cancelled)) return fail_with("Portrait job cancelled before result release");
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
    if (!evidence->provider) return fail_with("Native CV ABI missing");
    return generate_portrait_from_evidence(*evidence, evidence->provider->entries(), frame, interpretation, kind,
                                           width, hole, gap, shadow_lift, cancelled);
}

}  // namespace corv
