#include "portrait/subject_matte.hpp"

#include "common/cpu_features.hpp"
#include "common/failure.hpp"
#include "portrait/deterministic_exp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Every output index as exactly three taps: a two-tap index gains a zero weight after its taps, or
// before them at the frame's end. Adding zero changes no sum, so the bytes stay those of the table.
struct ThreeTaps {
    std::uint32_t first = 0;
    std::array<std::int32_t, 3> weights{};
};

std::array<ThreeTaps, kSubjectSide> build_three_taps() {
    std::array<ThreeTaps, kSubjectSide> out{};
    const auto& table = subject_resample_table();
    for (std::size_t i = 0; i < kSubjectSide; ++i) {
        const ResampleTaps& taps = table[i];
        ThreeTaps& three = out[i];
        three.first = static_cast<std::uint32_t>(taps.first);
        if (taps.count == 3) {
            three.weights = {taps.weights[0], taps.weights[1], taps.weights[2]};
        } else if (taps.first + 2 < kFrameSide) {
            three.weights = {taps.weights[0], taps.weights[1], 0};
        } else {
            three.first -= 1;
            three.weights = {0, taps.weights[0], taps.weights[1]};
        }
    }
    return out;
}

const std::array<ThreeTaps, kSubjectSide>& subject_three_taps() {
    static std::once_flag once;
    static std::array<ThreeTaps, kSubjectSide> table;
    std::call_once(once, [] { table = build_three_taps(); });
    return table;
}

// GCC's cheap vectoriser cost model leaves the resampling's integer loops (and the threshold's
// narrowing) scalar; its full model widens them (clang has no such attribute and needs none). The
// thread sanitizer gets one build: it would instrument the function that chooses, which runs
// before its runtime is up.
#if defined(__SANITIZE_THREAD__)
#define CORV_WIDENED_RESAMPLE_LOOP
#elif defined(__clang__)
#define CORV_WIDENED_RESAMPLE_LOOP __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define CORV_WIDENED_RESAMPLE_LOOP \
    __attribute__((target_clones("arch=x86-64-v3", "default"), optimize("vect-cost-model=dynamic")))
#endif

std::uint8_t clamp_resampled(std::int32_t acc) { return static_cast<std::uint8_t>(std::clamp(acc >> 22, 0, 255)); }

// The horizontal pass per output byte of a row (512 pixels x 3 channels): the byte offset of its
// first tap in the source row and its three weights, so one flat loop covers the row.
struct RowTaps {
    std::array<std::int32_t, kSubjectSide * 3> offset{};
    std::array<std::array<std::int32_t, kSubjectSide * 3>, 3> weight{};
};

const RowTaps& subject_row_taps() {
    static std::once_flag once;
    static RowTaps table;
    std::call_once(once, [] {
        const auto& taps = subject_three_taps();
        for (std::size_t x = 0; x < kSubjectSide; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                const std::size_t i = x * 3 + c;
                table.offset[i] = static_cast<std::int32_t>(taps[x].first * 3 + c);
                for (std::size_t t = 0; t < 3; ++t) table.weight[t][i] = taps[x].weights[t];
            }
        }
    });
    return table;
}

// Output bytes begin ... end of one frame row of 640 RGB pixels to 512.
CORV_WIDENED_RESAMPLE_LOOP void resample_row_bytes(const RowTaps& taps, const std::uint8_t* source,
                                                   std::uint8_t* target, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::int32_t o = taps.offset[i];
        const std::int32_t acc = kRoundHalf + taps.weight[0][i] * source[o] + taps.weight[1][i] * source[o + 3] +
                                 taps.weight[2][i] * source[o + 6];
        target[i] = clamp_resampled(acc);
    }
}

#if defined(__x86_64__)
// The shrink is 5 source pixels to 4 output pixels, so away from the row's ends every group of four
// output pixels (12 bytes) takes its taps at the same places relative to its first source byte,
// with the same weights. A group is three quarters of four bytes each; a quarter's three taps lie
// in one 16-byte window of the source, so each tap is one byte shuffle of that window into four
// 32-bit lanes, multiplied by its weights (two groups side by side where the processor has AVX2).
// The sums are the integer sums of the table's loop, so the bytes are the same. The groups are
// found from the table itself: a group that does not match the pattern (at the ends) takes the
// table's loop.
struct GroupTaps {
    std::size_t first_group = 0;  // the groups first_group ... end_group - 1 take the pattern
    std::size_t end_group = 0;
    std::array<std::int32_t, 3> window{};                           // a quarter's window from the group's first byte
    std::array<std::array<std::array<std::int8_t, 16>, 3>, 3> pick{};  // [quarter][tap]: the shuffle
    std::array<std::array<std::array<std::int32_t, 4>, 3>, 3> weight{};  // [quarter][tap][lane]
};

constexpr std::size_t kGroupBytes = 12;
constexpr std::size_t kGroupSourceBytes = 15;
constexpr std::size_t kGroups = kSubjectSide * 3 / kGroupBytes;

GroupTaps build_group_taps(const RowTaps& taps) {
    GroupTaps out;
    // A group's bytes read from the source byte 15 g - 3 on (the pixel before its five); the
    // pattern is group 1's.
    constexpr std::int64_t kLead = 3;
    const auto relative = [&](std::size_t g, std::size_t j) {
        return static_cast<std::int64_t>(taps.offset[g * kGroupBytes + j]) -
               (static_cast<std::int64_t>(g * kGroupSourceBytes) - kLead);
    };
    for (std::size_t q = 0; q < 3; ++q) {
        std::int64_t low = relative(1, 4 * q);
        std::int64_t high = low;
        for (std::size_t l = 0; l < 4; ++l) {
            low = std::min(low, relative(1, 4 * q + l));
            high = std::max(high, relative(1, 4 * q + l) + 6);
        }
        if (low < 0 || high - low > 15) return out;  // no pattern: every group takes the loop
        out.window[q] = static_cast<std::int32_t>(low);
        for (std::size_t t = 0; t < 3; ++t) {
            out.pick[q][t].fill(-1);
            for (std::size_t l = 0; l < 4; ++l) {
                out.pick[q][t][4 * l] = static_cast<std::int8_t>(relative(1, 4 * q + l) + 3 * static_cast<std::int64_t>(t) - low);
                out.weight[q][t][l] = taps.weight[t][kGroupBytes + 4 * q + l];
            }
        }
    }
    const auto matches = [&](std::size_t g) {
        // Its loads stay within the row: the last window ends at most at the row's end.
        const std::int64_t start = static_cast<std::int64_t>(g * kGroupSourceBytes) - kLead;
        for (std::size_t q = 0; q < 3; ++q) {
            if (start + out.window[q] < 0 || start + out.window[q] + 16 > static_cast<std::int64_t>(kFrameSide * 3))
                return false;
        }
        for (std::size_t j = 0; j < kGroupBytes; ++j) {
            if (relative(g, j) != relative(1, j)) return false;
            for (std::size_t t = 0; t < 3; ++t)
                if (taps.weight[t][g * kGroupBytes + j] != taps.weight[t][kGroupBytes + j]) return false;
        }
        return true;
    };
    std::size_t first = 1;
    while (first > 0 && matches(first - 1)) --first;
    std::size_t end = 1;
    while (end < kGroups && matches(end)) ++end;
    if (!matches(1)) return out;
    out.first_group = first;
    out.end_group = end;
    return out;
}

const GroupTaps& subject_group_taps() {
    static std::once_flag once;
    static GroupTaps table;
    std::call_once(once, [] { table = build_group_taps(subject_row_taps()); });
    return table;
}

// Two groups a step, one in each 128-bit half.
__attribute__((target("avx2"))) void resample_row_groups(const GroupTaps& g, const std::uint8_t* source,
                                                         std::uint8_t* target, std::size_t end_group) {
    __m256i pick[3][3];
    __m256i weight[3][3];
#pragma GCC unroll 3
    for (std::size_t q = 0; q < 3; ++q) {
#pragma GCC unroll 3
        for (std::size_t t = 0; t < 3; ++t) {
            pick[q][t] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.pick[q][t].data())));
            weight[q][t] =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.weight[q][t].data())));
        }
    }
    const __m256i half = _mm256_set1_epi32(kRoundHalf);
    for (std::size_t group = g.first_group; group + 2 <= end_group; group += 2) {
        const std::uint8_t* from = source + group * kGroupSourceBytes - 3;
        __m256i sums[3];
#pragma GCC unroll 3
        for (std::size_t q = 0; q < 3; ++q) {
            const __m256i window = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + g.window[q]))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + kGroupSourceBytes + g.window[q])), 1);
            __m256i acc = half;
#pragma GCC unroll 3
            for (std::size_t t = 0; t < 3; ++t)
                acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(_mm256_shuffle_epi8(window, pick[q][t]), weight[q][t]));
            // clamp(acc >> 22, 0, 255): the two saturating packs clamp to the signed and then the
            // unsigned range.
            sums[q] = _mm256_srai_epi32(acc, 22);
        }
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(sums[0], sums[1]), _mm256_packs_epi32(sums[2], sums[2]));
        std::uint8_t* to = target + group * kGroupBytes;
        const auto store = [](std::uint8_t* at, __m128i twelve) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at), twelve);
            const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(twelve, 8)));
            std::memcpy(at + 8, &last, sizeof last);
        };
        store(to, _mm256_castsi256_si128(bytes));
        store(to + kGroupBytes, _mm256_extracti128_si256(bytes, 1));
    }
}
#endif

// One frame row of 640 RGB pixels to 512.
void resample_row(const RowTaps& taps, const std::uint8_t* source, std::uint8_t* target) {
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        const GroupTaps& g = subject_group_taps();
        // Groups go by pairs; an odd last one takes the loop.
        const std::size_t end = g.first_group + (g.end_group - g.first_group) / 2 * 2;
        resample_row_bytes(taps, source, target, 0, g.first_group * kGroupBytes);
        resample_row_groups(g, source, target, end);
        resample_row_bytes(taps, source, target, end * kGroupBytes, kSubjectSide * 3);
        return;
    }
#endif
    resample_row_bytes(taps, source, target, 0, kSubjectSide * 3);
}

// One output row from three rows of the intermediate, byte by byte across the row.
CORV_WIDENED_RESAMPLE_LOOP void resample_column_step(const ThreeTaps& t, const std::uint8_t* rows, std::uint8_t* target) {
    constexpr std::size_t stride = kSubjectSide * 3;
    const std::uint8_t* r0 = rows + static_cast<std::size_t>(t.first) * stride;
    const std::uint8_t* r1 = r0 + stride;
    const std::uint8_t* r2 = r1 + stride;
    const std::int32_t w0 = t.weights[0];
    const std::int32_t w1 = t.weights[1];
    const std::int32_t w2 = t.weights[2];
    for (std::size_t x = 0; x < stride; ++x) {
        const std::int32_t acc = kRoundHalf + w0 * r0[x] + w1 * r1[x] + w2 * r2[x];
        target[x] = clamp_resampled(acc);
    }
}

// The subject mask: 1 where the matte is at least one half.
CORV_WIDENED_RESAMPLE_LOOP void threshold_matte(const float* matte, std::uint8_t* mask, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) mask[i] = static_cast<std::uint8_t>(matte[i] >= 0.5F ? 1 : 0);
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
    const auto& taps = subject_three_taps();
    const RowTaps& row_taps = subject_row_taps();
    // Horizontal pass: 640 rows of 512 pixels.
    std::vector<std::uint8_t> rows(kFrameSide * kSubjectSide * 3);
    for (std::size_t y = 0; y < kFrameSide; ++y) {
        resample_row(row_taps, frame.data() + y * kFrameSide * 3, rows.data() + y * kSubjectSide * 3);
    }
    // Vertical pass over the columns of the intermediate.
    std::vector<std::uint8_t> out(kSubjectSide * kSubjectSide * 3);
    for (std::size_t y = 0; y < kSubjectSide; ++y) {
        resample_column_step(taps[y], rows.data(), out.data() + y * kSubjectSide * 3);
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
    threshold_matte(matte->data(), result.subject_mask.data(), matte->size());
    result.matte = std::move(*matte);
    return result;
}

std::expected<SubjectMatte, std::string> run_subject_matte(ModelSession& session, kv_cv_alpha512_to640_fn entry,
                                                           std::span<const std::uint8_t> frame) {
    auto input = subject_model_input(frame);
    if (!input) return std::unexpected(input.error());
    std::vector<float> logits(kSubjectOutputLength);
    {
        auto guard = session.run_lock().lock();
        if (!guard) return fail("Subject session lock poisoned");
        if (auto ran = run_bounded_session(session.bounded(), *input, logits); !ran) {
            return std::unexpected(ran.error());
        }
        if (auto finite = check_subject_logits(logits); !finite) return std::unexpected(finite.error());
    }
    return finish_subject_matte(entry, logits);
}

}  // namespace corv
