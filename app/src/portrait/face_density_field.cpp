/*
 * Builds the density field of a portrait with a face from its frame, tone planes, class planes and
 * masks. Each pixel that matters gets a raw value by its kind (feature, hair or other), the raw
 * plane is blurred once, and the masks are applied to the result. The order matters: masking
 * follows the blur so that mask edges stay sharp, and the keep-empty and keep-full masks are
 * applied again at the end because the accessory step overwrites density. A failure in any step
 * ends the build with that step's message.
 */
#include "portrait/face_density_field.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "portrait/brightness_quantiles.hpp"
#include "portrait/pixel_density.hpp"
#include "portrait/strand_density.hpp"

namespace corv {
namespace {

constexpr std::uint8_t kClassHair = 1;
constexpr std::uint8_t kClassBodySkin = 2;
constexpr std::uint8_t kClassFaceSkin = 3;
constexpr std::uint8_t kClassClothes = 4;
constexpr std::uint8_t kClassAccessory = 5;
// Fewer feature samples than this give no usable tone range of their own.
constexpr std::size_t kMinFeatureSamples = 16;
constexpr std::size_t kMinAccessoryComponent = 16;
constexpr float kKeepFullDensity = 0.95f;

// Sixteen plane bytes as one value.
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
// The class loop loads whole blocks and has no remainder step: 409,600 / 16 = 25,600 blocks.
static_assert(kPortraitPlaneSize % sizeof(Bytes16) == 0);

// The blur that takes the raw values to the density; each of its sums reaches kRawReach pixels
// along a row and down a column (the provider's radius, ceil(4 sigma)).
constexpr double kRawBlurSigma = 0.85;
// Must follow kRawBlurSigma: 4 x 0.85 = 3.4 gives 4, while a sigma of 1.1 would need 5. With too
// small a reach the blur would read raw values that were left at 0.
constexpr int kRawReach = 4;

struct ColumnRange {
    int lo = 0;
    int hi = -1;  // lo > hi: no column
};

// The columns of each row whose raw value some foreground pixel's blurred density reads: within
// kRawReach columns of the foreground of the rows within kRawReach rows. (At the frame's edges the
// mirrored reads stay as near.) The density is kept on the foreground alone, so the raw values of
// the other columns are never read, and keep 0 without their formula.
std::array<ColumnRange, kPortraitSide> raw_columns_read(std::span<const std::uint8_t> foreground) {
    const std::array<MaskRowExtent, kPortraitSide> extents = mask_row_extents(foreground);
    std::array<ColumnRange, kPortraitSide> columns;
    for (int y = 0; y < kPortraitSide; ++y) {
        int lo = kPortraitSide;
        int hi = -1;
        for (int r = std::max(y - kRawReach, 0); r <= std::min(y + kRawReach, kPortraitSide - 1); ++r) {
            // The rows merge into one span, so gaps between separate pieces of foreground are
            // computed too. An empty row's extent must leave this minimum and maximum unchanged.
            lo = std::min<int>(lo, extents[static_cast<std::size_t>(r)].first);
            hi = std::max<int>(hi, extents[static_cast<std::size_t>(r)].last);
        }
        if (lo > hi) continue;
        // Foreground in columns 100 ... 200 of row 50 alone makes rows 46 ... 54 read columns 96
        // ... 204.
        columns[static_cast<std::size_t>(y)] = {std::max(lo - kRawReach, 0), std::min(hi + kRawReach, kPortraitSide - 1)};
    }
    return columns;
}

// The frame is interleaved while the other planes hold one value a pixel: pixel 10 has its colours
// at 30, 31 and 32.
DensitySample sample_at(std::size_t i, std::span<const std::uint8_t> frame, std::span<const float> luma,
                        std::span<const float> smooth, std::span<const float> local, std::span<const float> tone) {
    return {luma[i], smooth[i], local[i], tone[i], frame[3 * i], frame[3 * i + 1], frame[3 * i + 2]};
}

}  // namespace

// Reads a plane of labels followed by a plane of 0 or 1 confidences. Bad values are gathered over
// the whole input and judged once at the end, so the planes built from them are dropped on
// refusal.
std::expected<SemanticClassPlanes, std::string> semantic_class_planes(std::span<const std::uint8_t> semantic) {
    const auto refuse = [] { return std::unexpected(std::string("Expected pinned six-class role evidence")); };
    if (semantic.size() != 2 * kPortraitPlaneSize) return refuse();
    SemanticClassPlanes c{BytePlane(kPortraitPlaneSize), BytePlane(kPortraitPlaneSize), BytePlane(kPortraitPlaneSize),
                          BytePlane(kPortraitPlaneSize)};
    // Sixteen pixels at a time: a comparison gives each byte all ones or zero, and the confident
    // byte (0 or 1 where valid) keeps the class bits of confident pixels only. Every byte is written.
    const Bytes16 one = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    Bytes16 invalid = {};
    for (std::size_t i = 0; i < kPortraitPlaneSize; i += sizeof(Bytes16)) {
        Bytes16 label;
        Bytes16 confident;
        std::memcpy(&label, semantic.data() + i, sizeof label);
        std::memcpy(&confident, semantic.data() + kPortraitPlaneSize + i, sizeof confident);
        // Flags stay set once raised: a single label of 6 or confidence of 2 anywhere refuses the
        // evidence.
        invalid |= reinterpret_cast<Bytes16>(label > kClassAccessory) | reinterpret_cast<Bytes16>(confident > 1);
        const Bytes16 on = confident & one;
        const Bytes16 hair = reinterpret_cast<Bytes16>(label == kClassHair) & on;
        // The planes overlap: a confident label 1 sets hair and person, 3 sets person and skin, 4
        // person alone, and 5 accessory but not person. Label 0, or a confidence of 0, sets none.
        const Bytes16 person = reinterpret_cast<Bytes16>((label >= kClassHair) & (label <= kClassClothes)) & on;
        const Bytes16 accessory = reinterpret_cast<Bytes16>(label == kClassAccessory) & on;
        const Bytes16 skin = reinterpret_cast<Bytes16>((label == kClassBodySkin) | (label == kClassFaceSkin)) & on;
        std::memcpy(c.hair.data() + i, &hair, sizeof hair);
        std::memcpy(c.person.data() + i, &person, sizeof person);
        std::memcpy(c.accessory.data() + i, &accessory, sizeof accessory);
        std::memcpy(c.skin.data() + i, &skin, sizeof skin);
    }
    for (std::size_t k = 0; k < sizeof(Bytes16); ++k) {
        if (invalid[k] != 0) return refuse();
    }
    return c;
}

std::expected<std::pair<double, double>, std::string> feature_tone_range(std::span<const float> tone,
                                                                        std::span<const std::uint8_t> features,
                                                                        std::span<const std::uint8_t> foreground) {
    const std::vector<float> samples = gather_masked_values(tone, features);
    // With 15 feature samples the range comes from the whole foreground, with a slightly higher
    // upper quantile; with 16 it comes from the features themselves.
    if (samples.size() < kMinFeatureSamples) return quantile_pair(gather_masked_values(tone, foreground), 0.08, 0.92);
    return quantile_pair(samples, 0.08, 0.90);
}

std::expected<SourceField, std::string> build_face_density_field(const CvProviderEntries& cv, FaceDensityInput in) {
    // These names give the masks' roles here: face marks features, light forces empty, dark forces
    // nearly full density, and floor is a boost for feature pixels.
    const BytePlane& features = in.masks.face;
    const BytePlane& keep_empty = in.masks.light;
    const BytePlane& keep_full = in.masks.dark;
    const FloatPlane& boost = in.masks.floor;
    const SemanticClassPlanes& classes = in.classes;
    // The loops below index these planes without further checks, so the sizes must be settled
    // first.
    if (in.frame.size() != 3 * kPortraitPlaneSize ||
        !are_full_planes(features, keep_empty, keep_full, boost, classes.person, classes.hair, classes.accessory,
                         classes.skin, in.foreground, in.luma, in.smooth, in.local, in.tone)) {
        return std::unexpected(std::string("Expected fixed 640x640 RGB8"));
    }
    auto quantiles = feature_tone_range(in.tone, features, in.foreground);
    if (!quantiles) return std::unexpected(std::move(quantiles.error()));
    // Computed for the whole plane, but read below just at hair pixels that are not features.
    auto hair_density = build_strand_density(cv.gaussian640, cv.distance640, in.luma, in.tone, in.smooth,
                                             in.local, classes.hair, in.lift);
    if (!hair_density) return std::unexpected(std::move(hair_density.error()));
    const FaceDensityRange range = face_density_range(quantiles->first, quantiles->second);

    FloatPlane raw(kPortraitPlaneSize, 0.0f);
    FacePixelRamps ramps = face_pixel_ramps(in.lift);
    // Row by row: each pixel's formula up to its soft thresholds, then the row's thresholds ramp by
    // ramp (independent of each other, so several run at once), then each pixel's density.
    std::array<double, kPortraitSide> feature_in, plain_in, skin_in;
    // A row has at most 640 pixels, so 16 bits hold a column. The row buffers are not cleared
    // between rows; the counters alone say which entries are current.
    std::array<std::uint16_t, kPortraitSide> feature_at, other_at;
    // Of each other pixel only what joins its thresholded values: its terms' flags and skin weight.
    std::array<bool, kPortraitSide> other_plain, other_skin;
    std::array<double, kPortraitSide> other_weight;
    const double lift = in.lift;
    const std::array<ColumnRange, kPortraitSide> read = raw_columns_read(in.foreground);
    for (std::size_t row = 0; row < kPortraitPlaneSize; row += kPortraitSide) {
        const ColumnRange columns = read[row / kPortraitSide];
        std::size_t features_n = 0, others_n = 0, plain_n = 0, skin_n = 0;
        // Compared as int on purpose: as an unsigned value the -1 of an empty row would be huge,
        // and the loop would run.
        for (std::size_t x = static_cast<std::size_t>(columns.lo); static_cast<int>(x) <= columns.hi; ++x) {
            const std::size_t i = row + x;
            // The order of the tests settles overlaps: a feature pixel inside hair is treated as a
            // feature.
            if (features[i] != 0) {
                const DensitySample px = sample_at(i, in.frame, in.luma, in.smooth, in.local, in.tone);
                feature_in[features_n] = feature_pixel_input(px, boost[i], range, lift, ramps);
                feature_at[features_n++] = static_cast<std::uint16_t>(x);
            } else if (classes.hair[i] != 0) {
                raw[i] = static_cast<float>(static_cast<double>((*hair_density)[i]));
            } else {
                const DensitySample px = sample_at(i, in.frame, in.luma, in.smooth, in.local, in.tone);
                const OtherPixelTerms terms = other_pixel_terms(px, classes.skin[i] != 0, range, lift, ramps);
                other_plain[others_n] = terms.plain;
                other_skin[others_n] = terms.skin;
                other_weight[others_n] = terms.w;
                other_at[others_n++] = static_cast<std::uint16_t>(x);
                // The two queues are packed, with no slot for a pixel that lacks the term. Three
                // pixels with plain, both and skin terms leave two entries in each queue.
                if (terms.plain) plain_in[plain_n++] = terms.q;
                if (terms.skin) skin_in[skin_n++] = terms.m;
            }
        }
        // The results replace the queued inputs in place, and the two loops below read them from
        // the same arrays.
        soft_thresholds(std::span(feature_in.data(), features_n), ramps.feature, feature_floor(lift), 1);
        soft_thresholds(std::span(plain_in.data(), plain_n), ramps.other, other_floor(lift), 0.94);
        soft_thresholds(std::span(skin_in.data(), skin_n), ramps.skin, skin_floor(lift), 0.94);
        for (std::size_t k = 0; k < features_n; ++k) raw[row + feature_at[k]] = static_cast<float>(feature_in[k]);
        // Rewound to walk the queues in the order they were filled. In the three-pixel example the
        // second pixel takes plain_in[1] and skin_in[0]. A change to the fill conditions must be
        // repeated here, or values shift to the wrong pixels.
        plain_n = skin_n = 0;
        for (std::size_t k = 0; k < others_n; ++k) {
            OtherPixelTerms terms;
            terms.plain = other_plain[k];
            terms.skin = other_skin[k];
            terms.w = other_weight[k];
            const double plain = terms.plain ? plain_in[plain_n++] : 0;
            const double skin = terms.skin ? skin_in[skin_n++] : 0;
            raw[row + other_at[k]] = static_cast<float>(other_pixel_value(terms, plain, skin, lift));
        }
    }
    auto blurred = gaussian_blur640(cv.gaussian640, raw, kRawBlurSigma);
    if (!blurred) return std::unexpected(std::move(blurred.error()));
    FloatPlane density = std::move(*blurred);
    // Kept without the person mask for foreground pixels that belong to no person, which take
    // their value from it in the last loop.
    FloatPlane unmasked = density;
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (classes.person[i] == 0) density[i] = 0.0f;
        if (keep_empty[i] != 0) {
            unmasked[i] = 0.0f;
            density[i] = 0.0f;
        }
        // Tested after keep-empty, so a pixel in both masks ends at 0.95; a blurred 0.40 is raised
        // to 0.95 as well.
        if (keep_full[i] != 0) {
            unmasked[i] = std::max(unmasked[i], kKeepFullDensity);
            density[i] = std::max(density[i], kKeepFullDensity);
        }
    }
    const bool mask_only = in.interpretation == PortraitInterpretation::MaskOnlyV1;
    if (mask_only) {
        for (const PixelIndices& component : mask_components640(classes.accessory)) {
            // A skipped component does not fall back to the blurred value: its pixels are not
            // person pixels, so they keep the 0 set above, or 0.95 under keep-full.
            if (component.size() < kMinAccessoryComponent) continue;
            // Each accessory is measured on its own tones, so a dark one does not shift the range
            // of a bright one.
            auto q = quantile_pair(gather_values(in.tone, component), 0.15, 0.94);
            if (!q) return std::unexpected(std::move(q.error()));
            const AccessoryRange accessory = accessory_range(q->first, q->second);
            for (const std::uint32_t p : component) {
                const DensitySample px = sample_at(p, in.frame, in.luma, in.smooth, in.local, in.tone);
                // Overwrites whatever the masks had set at this pixel.
                density[p] = static_cast<float>(accessory_pixel_density(px, accessory, in.lift));
            }
        }
    }
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (in.foreground[i] == 0) {
            density[i] = 0.0f;
        } else if (classes.person[i] == 0 && !(mask_only && classes.accessory[i] != 0)) {
            // Taken by background objects inside the foreground, and by accessories too unless the
            // interpretation is MaskOnlyV1.
            density[i] = unmasked[i];
        }
        if (keep_empty[i] != 0) density[i] = 0.0f;
        // Limited to the foreground, so a keep-full pixel outside it stays 0; inside, keep-full
        // again wins over keep-empty.
        if (in.foreground[i] != 0 && keep_full[i] != 0) density[i] = std::max(density[i], kKeepFullDensity);
    }
    SourceField field;
    // Moved out only now, because the accessory step still samples the tone plane.
    field.tone = std::move(in.tone);
    field.density = std::move(density);
    // The references above point into the input's masks, so the field gets copies of its own.
    field.aux_first = copy_byte_plane(features);
    field.aux_second = copy_byte_plane(classes.hair);
    field.subject = copy_byte_plane(in.foreground);
    field.light = copy_byte_plane(keep_empty);
    field.dark = copy_byte_plane(keep_full);
    return field;
}

}  // namespace corv
