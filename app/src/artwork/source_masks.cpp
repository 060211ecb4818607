#include "artwork/source_masks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numbers>
#include <utility>

#include "artwork/mask_cleanup.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corv {

namespace {

// Channel weights of the luminance; the tables hold exactly the products the formula forms.
struct LuminanceTables {
    std::array<double, 256> red{}, green{}, blue{};
    LuminanceTables() {
        for (int k = 0; k < 256; ++k) {
            red[k] = 0.2126 * k;
            green[k] = 0.7152 * k;
            blue[k] = 0.0722 * k;
        }
    }
};

const LuminanceTables& luminance_tables() {
    static const LuminanceTables tables;
    return tables;
}

// The foreground runs of a mask from the pixels at which it changes (pairs of a first foreground
// pixel and the next background one, in index order), cut at the ends of the rows.
ForegroundRuns runs_between_edges(const std::vector<std::size_t>& edges, std::size_t width, std::size_t height) {
    ForegroundRuns out;
    out.row_runs.assign(height + 1, 0);
    out.runs.reserve(edges.size());
    std::size_t row = 0;  // rows before it have their start
    auto reach = [&](std::size_t r) {
        for (; row <= r; ++row) out.row_runs[row] = out.runs.size();
    };
    for (std::size_t k = 0; k + 1 < edges.size(); k += 2) {
        std::size_t from = edges[k];
        const std::size_t to = edges[k + 1];
        while (from < to) {
            const std::size_t r = from / width;
            const std::size_t row_end = (r + 1) * width;
            const std::size_t stop = std::min(to, row_end);
            reach(r);
            out.runs.push_back(from - r * width);
            out.runs.push_back(stop - r * width);
            from = stop;
        }
    }
    reach(height);
    return out;
}

// The strict or the lenient threshold of every pixel, or both in one reading of the pixels; ticks as
// one threshold pass, before pixels 0, 1024, 2048, ...
std::expected<ThresholdMasks, std::string> threshold_masks(const SourcePreparationRequest& request, bool want_strict,
                                                           bool want_lenient, PreparationBudget& budget) {
    const SourceSettings& s = request.settings;
    const LuminanceTables& lum = luminance_tables();
    const double factor = (s.contrast + 255) * 259 / ((259 - s.contrast) * 255);
    const double brightness = s.brightness;
    const double plain = s.threshold;
    const double lenient_threshold = std::min(s.threshold + 35, 255.0);
    const bool invert = s.invert;
    const bool ignore_white = s.ignore_white;
    const double white = s.white;

    // Bit 0: foreground at the plain threshold; bit 1: at the lenient one.
    auto classify = [&](const std::uint8_t* px) -> std::uint8_t {
        const std::uint8_t r = px[0], g = px[1], b = px[2], a = px[3];
        const double luminance = (lum.red[r] + lum.green[g]) + lum.blue[b];
        double v = (luminance - 128) * factor + 128 + brightness;
        v = std::max(v, 0.0);
        v = std::min(v, 255.0);
        const bool is_white = ignore_white && static_cast<double>(std::min({r, g, b})) >= white;
        const bool kept = a >= 49 && !is_white;
        const bool strict = kept && (invert ? v > plain : v <= plain);
        const bool lenient = kept && (invert ? v > plain : v <= lenient_threshold);
        return static_cast<std::uint8_t>((strict ? 1 : 0) | (lenient ? 2 : 0));
    };

    // The verdict depends on the four bytes only. Artwork repeats few colours, so the last pixel and
    // a small table of recent colours answer most pixels without the arithmetic.
    constexpr std::size_t kSlots = 4096;
    constexpr std::uint8_t kEmpty = 4;
    std::array<std::uint32_t, kSlots> keys{};
    std::array<std::uint8_t, kSlots> verdicts;
    verdicts.fill(kEmpty);
    auto lookup = [&](const std::uint8_t* px, std::uint32_t key) {
        const std::size_t slot = (key * 2654435761u) >> 20;
        if (verdicts[slot] != kEmpty && keys[slot] == key) return verdicts[slot];
        keys[slot] = key;
        verdicts[slot] = classify(px);
        return verdicts[slot];
    };

    const std::size_t pixels = static_cast<std::size_t>(request.width * request.height);
    // The masks grow a block at a time, so that each is written once rather than cleared first.
    ThresholdMasks out;
    if (want_strict) out.strict.reserve(pixels);
    if (want_lenient) out.lenient.reserve(pixels);
    std::uint8_t* strict = want_strict ? out.strict.data() : nullptr;
    std::uint8_t* lenient = want_lenient ? out.lenient.data() : nullptr;
    const std::uint8_t* rgba = request.rgba.data();
    std::uint32_t last_key = 0;
    std::uint8_t last = kEmpty;
    // The pixels at which each mask's verdict changes, in index order, the image's first pixel
    // following a background one.
    std::vector<std::size_t> strict_edges;
    std::vector<std::size_t> lenient_edges;
    for (std::size_t start = 0; start < pixels; start += kPreparationTickBlock) {
        if (auto ticked = tick_preparation_budget(budget); !ticked) return std::unexpected(std::move(ticked.error()));
        const std::size_t end = std::min(start + kPreparationTickBlock, pixels);
        if (want_strict) out.strict.resize(end);
        if (want_lenient) out.lenient.resize(end);
        std::size_t p = start;
        while (p < end) {
#if defined(__SSE2__)
            // Runs of the last colour, sixteen pixels a step: the common case inside shapes and paper.
            // A step whose run ends inside it stores the run's verdict over all sixteen (the pixels
            // from the new colour on are written again in turn) and hands the new colour on below.
            if (last != kEmpty) {
                const __m128i same = _mm_set1_epi32(static_cast<int>(last_key));
                const __m128i strict_verdict = _mm_set1_epi8(static_cast<char>(last & 1));
                const __m128i lenient_verdict = _mm_set1_epi8(static_cast<char>(last >> 1));
                while (p + 16 <= end) {
                    const auto* block = reinterpret_cast<const __m128i*>(rgba + 4 * p);
                    const __m128i low = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(block), same),
                                                        _mm_cmpeq_epi32(_mm_loadu_si128(block + 1), same));
                    const __m128i high = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(block + 2), same),
                                                         _mm_cmpeq_epi32(_mm_loadu_si128(block + 3), same));
                    const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
                    // Stored directly: a call of memset for sixteen bytes cost more than the test.
                    if (strict != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(strict + p), strict_verdict);
                    if (lenient != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(lenient + p), lenient_verdict);
                    if (equal == 0xFFFFu) {
                        p += 16;
                        continue;
                    }
                    p += static_cast<std::size_t>(std::countr_zero(~equal));
                    break;
                }
                if (p == end) break;
            }
#endif
            std::uint32_t key;
            std::memcpy(&key, rgba + 4 * p, 4);
            if (last == kEmpty || key != last_key) {
                const unsigned before = last == kEmpty ? 0u : last;
                last = lookup(rgba + 4 * p, key);
                last_key = key;
                // The verdicts change only with the colour: where they do, a run of a mask starts or ends.
                const unsigned changed = before ^ last;
                if ((changed & 1) != 0) strict_edges.push_back(p);
                if ((changed & 2) != 0) lenient_edges.push_back(p);
            }
            if (strict != nullptr) strict[p] = last & 1;
            if (lenient != nullptr) lenient[p] = last >> 1;
            ++p;
        }
    }
    if (last != kEmpty && (last & 1) != 0) strict_edges.push_back(pixels);
    if (last != kEmpty && (last & 2) != 0) lenient_edges.push_back(pixels);
    const auto width = static_cast<std::size_t>(request.width);
    const auto height = static_cast<std::size_t>(request.height);
    if (want_strict) out.strict_runs = runs_between_edges(strict_edges, width, height);
    if (want_lenient) out.lenient_runs = runs_between_edges(lenient_edges, width, height);
    return out;
}

// The stages after thresholding, on the thresholded mask.
std::expected<StageMasks, std::string> finish_stages(const SourcePreparationRequest& request,
                                                     std::vector<std::uint8_t> thresholded, ForegroundRuns runs,
                                                     PreparationBudget& budget) {
    const std::size_t width = static_cast<std::size_t>(request.width);
    const std::size_t height = static_cast<std::size_t>(request.height);

    StageMasks out;
    out.mask = std::move(thresholded);
    if (request.trace) out.initial = out.mask;

    if (request.mode == "silhouette") {
        if (auto filled = fill_mask_holes(out.mask, width, height, budget); !filled) {
            return std::unexpected(std::move(filled.error()));
        }
        runs = {};  // of the mask before the fill
    }
    if (request.trace) out.before_small = out.mask;

    const double per_mm = source_pixels_per_mm(request.width, request.height, request.physical);
    const double radius = per_mm * request.settings.min_feature * 0.5;
    const double area = std::numbers::pi * (radius * radius);
    if (area > 1) {
        const bool given = runs.row_runs.size() == height + 1;
        auto removed = remove_small_mask_components(out.mask, width, height, area, budget, &out.runs,
                                                    given ? &runs : nullptr);
        if (!removed) return std::unexpected(std::move(removed.error()));
    } else {
        out.runs = std::move(runs);  // the mask stays as thresholded
    }
    return out;
}

bool shape_fits(const SourcePreparationRequest& request) {
    std::uint64_t pixels = 0;
    return request.width != 0 && request.height != 0 && !__builtin_mul_overflow(request.width, request.height, &pixels) &&
           pixels <= kSourcePixelLimit && request.rgba.size() == pixels * 4;
}

std::unexpected<std::string> shape_refused() {
    // Callers validate first; a record that skipped it is refused rather than read out of bounds.
    return std::unexpected(std::string("Unsupported native source contract/dimensions/mode"));
}

}  // namespace

std::expected<StageMasks, std::string> run_source70y_stages(const SourcePreparationRequest& request, bool lenient,
                                                            PreparationBudget& budget) {
    if (!shape_fits(request)) return shape_refused();
    auto masks = threshold_masks(request, !lenient, lenient, budget);
    if (!masks) return std::unexpected(std::move(masks.error()));
    return finish_stages(request, std::move(lenient ? masks->lenient : masks->strict),
                         std::move(lenient ? masks->lenient_runs : masks->strict_runs), budget);
}

std::expected<ThresholdMasks, std::string> threshold_source_masks(const SourcePreparationRequest& request,
                                                                  PreparationBudget& budget) {
    if (!shape_fits(request)) return shape_refused();
    return threshold_masks(request, true, true, budget);
}

std::expected<void, std::string> tick_source_threshold(const SourcePreparationRequest& request,
                                                       PreparationBudget& budget) {
    if (!shape_fits(request)) return shape_refused();
    const std::size_t pixels = request.rgba.size() / 4;
    for (std::size_t start = 0; start < pixels; start += kPreparationTickBlock) {
        if (auto ticked = tick_preparation_budget(budget); !ticked) return std::unexpected(std::move(ticked.error()));
    }
    return {};
}

std::expected<StageMasks, std::string> finish_source70y_stages(const SourcePreparationRequest& request,
                                                               std::vector<std::uint8_t> thresholded,
                                                               PreparationBudget& budget, ForegroundRuns runs) {
    if (!shape_fits(request) || thresholded.size() != request.rgba.size() / 4) return shape_refused();
    return finish_stages(request, std::move(thresholded), std::move(runs), budget);
}

std::expected<std::vector<float>, std::string> chamfer_distance_field(std::span<const std::uint8_t> mask,
                                                                      std::size_t width, std::size_t height,
                                                                      PreparationBudget& budget,
                                                                      std::vector<float> storage,
                                                                      LevelCrossings* crossings) {
    return mask_chamfer_distance(mask, width, height, budget, std::move(storage), crossings);
}

std::expected<void, std::string> chamfer_distance_crossings(std::span<const std::uint8_t> mask, std::size_t width,
                                                            std::size_t height, PreparationBudget& budget,
                                                            std::span<float> scratch, LevelCrossings& crossings,
                                                            const ForegroundRuns* runs) {
    return mask_chamfer_crossings(mask, width, height, budget, scratch, crossings, runs);
}

}  // namespace corv
