#include "portrait/subject_matte.hpp"

#include "common/failure.hpp"
#include "portrait/deterministic_exp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace corv {
namespace {

constexpr std::size_t kFrameSide = 640;
constexpr std::size_t kFrameBytes = kFrameSide * kFrameSide * 3;
constexpr double kScale = 640.0 / 512.0;
constexpr double kInverseScale = 1.0 / kScale;
constexpr double kFixedOne = 4'194'304.0;  // 22 fraction bits
constexpr std::int32_t kRoundHalf = 1 << 21;

std::array<ResampleTaps, kSubjectSide> build_resample_table() {
    std::array<ResampleTaps, kSubjectSide> table{};
    // Triangle filter widened by the scale: support 1.25 source pixels either side.
    const double support = kScale;
    for (std::size_t i = 0; i < kSubjectSide; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * kScale;
        const auto first = static_cast<std::int64_t>(std::max(0.0, std::trunc(centre - support + 0.5)));
        const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(centre + support + 0.5),
                                                static_cast<std::int64_t>(kFrameSide));
        std::array<double, 4> w{};
        double sum = 0.0;
        const auto count = static_cast<std::size_t>(end - first);
        for (std::size_t k = 0; k < count; ++k) {
            const double x = (static_cast<double>(first + static_cast<std::int64_t>(k)) - centre + 0.5) * kInverseScale;
            w[k] = std::abs(x) < 1.0 ? 1.0 - std::abs(x) : 0.0;
            sum += w[k];
        }
        ResampleTaps& taps = table[i];
        taps.first = static_cast<std::uint64_t>(first);
        taps.count = static_cast<std::uint32_t>(count);
        for (std::size_t k = 0; k < count; ++k) {
            const double fixed = std::trunc((w[k] / sum) * kFixedOne + 0.5);
            taps.weights[k] = static_cast<std::int32_t>(
                std::clamp(fixed, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                           static_cast<double>(std::numeric_limits<std::int32_t>::max())));
        }
    }
    return table;
}

std::uint8_t resample_sample(const ResampleTaps& taps, const std::uint8_t* source, std::size_t stride) {
    std::int32_t acc = kRoundHalf;
    for (std::uint32_t k = 0; k < taps.count; ++k) acc += taps.weights[k] * source[(taps.first + k) * stride];
    return static_cast<std::uint8_t>(std::clamp(acc >> 22, 0, 255));
}

}  // namespace

const std::array<ResampleTaps, kSubjectSide>& subject_resample_table() {
    static std::once_flag once;
    static std::array<ResampleTaps, kSubjectSide> table;
    std::call_once(once, [] { table = build_resample_table(); });
    return table;
}

const std::array<std::array<float, 256>, 3>& subject_normalisation_table() {
    static std::once_flag once;
    static std::array<std::array<float, 256>, 3> tables;
    std::call_once(once, [] {
        const float mean[3] = {0.485F, 0.456F, 0.406F};
        const float deviation[3] = {0.229F, 0.224F, 0.225F};
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t v = 0; v < 256; ++v) {
                tables[c][v] = (static_cast<float>(v) / 255.0F - mean[c]) / deviation[c];
            }
        }
    });
    return tables;
}

std::vector<std::uint8_t> resample_subject_frame(std::span<const std::uint8_t> frame) {
    const auto& table = subject_resample_table();
    // Horizontal pass: 640 rows of 512 pixels.
    std::vector<std::uint8_t> rows(kFrameSide * kSubjectSide * 3);
    for (std::size_t y = 0; y < kFrameSide; ++y) {
        const std::uint8_t* source = frame.data() + y * kFrameSide * 3;
        std::uint8_t* target = rows.data() + y * kSubjectSide * 3;
        for (std::size_t x = 0; x < kSubjectSide; ++x) {
            for (std::size_t c = 0; c < 3; ++c) target[x * 3 + c] = resample_sample(table[x], source + c, 3);
        }
    }
    // Vertical pass over the columns of the intermediate.
    std::vector<std::uint8_t> out(kSubjectSide * kSubjectSide * 3);
    const std::size_t stride = kSubjectSide * 3;
    for (std::size_t y = 0; y < kSubjectSide; ++y) {
        std::uint8_t* target = out.data() + y * stride;
        for (std::size_t x = 0; x < stride; ++x) target[x] = resample_sample(table[y], rows.data() + x, stride);
    }
    return out;
}

std::expected<std::vector<float>, std::string> subject_model_input(std::span<const std::uint8_t> frame) {
    if (frame.size() != kFrameBytes) return fail("Only exact640x640 RGB8 framed input is validated");
    const std::vector<std::uint8_t> small = resample_subject_frame(frame);
    const auto& normalise = subject_normalisation_table();
    std::vector<float> input(kSubjectInputLength);
    const std::size_t plane = kSubjectSide * kSubjectSide;
    for (std::size_t p = 0; p < plane; ++p) {
        for (std::size_t c = 0; c < 3; ++c) input[c * plane + p] = normalise[c][small[p * 3 + c]];
    }
    return input;
}

std::expected<void, std::string> check_subject_logits(std::span<const float> logits) {
    if (!std::ranges::all_of(logits, [](float v) { return std::isfinite(v); })) {
        return fail("Nonfinite subject logits refused");
    }
    return {};
}

std::expected<SubjectMatte, std::string> finish_subject_matte(kv_cv_alpha512_to640_fn entry,
                                                              std::span<const float> logits) {
    auto probabilities = matte_logistic(logits);
    if (!probabilities) return std::unexpected(probabilities.error());
    auto matte = resize_subject_alpha(entry, *probabilities);
    if (!matte) return std::unexpected(matte.error());
    SubjectMatte result;
    result.subject_mask.resize(matte->size());
    std::ranges::transform(*matte, result.subject_mask.begin(),
                           [](float v) { return static_cast<std::uint8_t>(v >= 0.5F ? 1 : 0); });
    result.matte = std::move(*matte);
    return result;
}

}  // namespace corv
