#include "artwork/source_masks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <utility>

#include "artwork/mask_cleanup.hpp"
#include "common/field_storage.hpp"
#include "common/scoped_workers.hpp"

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

// Bit 0: foreground at the plain threshold; bit 1: at the lenient one. The verdict depends on the
// four bytes only. Artwork repeats few colours, so a small table of recent colours answers most of
// those that are not the last pixel's without the arithmetic.
constexpr std::uint8_t kNoVerdict = 4;

class ThresholdVerdicts {
public:
    explicit ThresholdVerdicts(const SourceSettings& s)
        : lum_(luminance_tables()),
          factor_((s.contrast + 255) * 259 / ((259 - s.contrast) * 255)),
          brightness_(s.brightness),
          plain_(s.threshold),
          lenient_threshold_(std::min(s.threshold + 35, 255.0)),
          invert_(s.invert),
          ignore_white_(s.ignore_white),
          white_(s.white) {
        verdicts_.fill(kNoVerdict);
    }

    std::uint8_t lookup(const std::uint8_t* px, std::uint32_t key) {
        const std::size_t slot = (key * 2654435761u) >> 20;
        if (verdicts_[slot] != kNoVerdict && keys_[slot] == key) return verdicts_[slot];
        keys_[slot] = key;
        verdicts_[slot] = classify(px);
        return verdicts_[slot];
    }

private:
    std::uint8_t classify(const std::uint8_t* px) const {
        const std::uint8_t r = px[0], g = px[1], b = px[2], a = px[3];
        const double luminance = (lum_.red[r] + lum_.green[g]) + lum_.blue[b];
        double v = (luminance - 128) * factor_ + 128 + brightness_;
        v = std::max(v, 0.0);
        v = std::min(v, 255.0);
        const bool is_white = ignore_white_ && static_cast<double>(std::min({r, g, b})) >= white_;
        const bool kept = a >= 49 && !is_white;
        const bool strict = kept && (invert_ ? v > plain_ : v <= plain_);
        const bool lenient = kept && (invert_ ? v > plain_ : v <= lenient_threshold_);
        return static_cast<std::uint8_t>((strict ? 1 : 0) | (lenient ? 2 : 0));
    }

    static constexpr std::size_t kSlots = 4096;
    const LuminanceTables& lum_;
    double factor_, brightness_, plain_, lenient_threshold_;
    bool invert_, ignore_white_;
    double white_;
    std::array<std::uint32_t, kSlots> keys_{};
    std::array<std::uint8_t, kSlots> verdicts_;
};

#if defined(__SSE2__)
// Bit k set when pixel k of the sixteen at `px` has the colour `same` (four bytes a pixel).
inline unsigned equal_pixels16(const std::uint8_t* px, __m128i same) {
    const auto* block = reinterpret_cast<const __m128i*>(px);
    const __m128i low = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(block), same),
                                        _mm_cmpeq_epi32(_mm_loadu_si128(block + 1), same));
    const __m128i high = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(block + 2), same),
                                         _mm_cmpeq_epi32(_mm_loadu_si128(block + 3), same));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}
#endif

#if defined(__SSE2__)
// The four pixels at `px` compared with `same`, each lane all ones where they agree.
inline __m128i equal_lanes4(const std::uint8_t* px, __m128i same) {
    return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px)), same);
}

// True when all 32 pixels at `px` have the colour `same`: the answers are anded and tested once,
// for the long runs where they nearly always agree.
inline bool all_equal_pixels32(const std::uint8_t* px, __m128i same) {
    const __m128i a = _mm_and_si128(equal_lanes4(px, same), equal_lanes4(px + 16, same));
    const __m128i b = _mm_and_si128(equal_lanes4(px + 32, same), equal_lanes4(px + 48, same));
    const __m128i c = _mm_and_si128(equal_lanes4(px + 64, same), equal_lanes4(px + 80, same));
    const __m128i d = _mm_and_si128(equal_lanes4(px + 96, same), equal_lanes4(px + 112, same));
    return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d))) == 0xFFFF;
}
#endif

// How many of the `count` pixels from `px` have the colour `key` before the first that does not.
std::size_t same_colour_run(const std::uint8_t* px, std::size_t count, std::uint32_t key) {
    std::size_t p = 0;
#if defined(__SSE2__)
    const __m128i same = _mm_set1_epi32(static_cast<int>(key));
    while (p + 32 <= count && all_equal_pixels32(px + 4 * p, same)) p += 32;
    for (; p + 16 <= count; p += 16) {
        const unsigned equal = equal_pixels16(px + 4 * p, same);
        if (equal != 0xFFFFu) return p + static_cast<std::size_t>(std::countr_zero(~equal));
    }
#endif
    for (; p < count; ++p) {
        std::uint32_t k;
        std::memcpy(&k, px + 4 * p, 4);
        if (k != key) break;
    }
    return p;
}

// Pixels of the threshold pass for each of its threads at the least: a smaller source is read on
// the calling thread alone.
constexpr std::size_t kThresholdPixelsPerThread = std::size_t{1} << 16;

// One range of the threshold pass: the pixels in it at which each verdict changes (its first pixel
// following a background one), and the verdict of its last pixel.
struct ThresholdRange {
    std::vector<std::size_t> strict_edges;
    std::vector<std::size_t> lenient_edges;
    std::uint8_t last = kNoVerdict;
    bool cancelled = false;
};

// The edges of the pixels [begin, end), a block of kPreparationTickBlock pixels at a time, the cancel
// flag looked at before each block. Only the pixels where the colour changes are classified: a run
// of one colour is passed as a whole.
void threshold_range(const SourcePreparationRequest& request, std::size_t begin, std::size_t end,
                     const CancelFlag& cancel, ThresholdRange& out) {
    ThresholdVerdicts table(request.settings);
    const std::uint8_t* rgba = request.rgba.data();
    std::uint32_t last_key = 0;
    std::uint8_t last = kNoVerdict;
    for (std::size_t start = begin; start < end; start += kPreparationTickBlock) {
        if (is_cancelled(cancel)) {
            out.cancelled = true;
            return;
        }
        const std::size_t block_end = std::min(start + kPreparationTickBlock, end);
        std::size_t p = start;
        while (p < block_end) {
            if (last != kNoVerdict) p += same_colour_run(rgba + 4 * p, block_end - p, last_key);
            if (p == block_end) break;
            std::uint32_t key;
            std::memcpy(&key, rgba + 4 * p, 4);
            const unsigned before = last == kNoVerdict ? 0u : last;
            last = table.lookup(rgba + 4 * p, key);
            last_key = key;
            // The verdicts change only with the colour: where they do, a run of a mask starts or ends.
            const unsigned changed = before ^ last;
            if ((changed & 1) != 0) out.strict_edges.push_back(p);
            if ((changed & 2) != 0) out.lenient_edges.push_back(p);
            ++p;
        }
    }
    out.last = last;
}

// Sets the mask's runs between its edges (pairs of a first foreground pixel and the next background
// one) in a mask of zeros.
void set_runs_between_edges(const std::vector<std::size_t>& edges, std::vector<std::uint8_t>& mask) {
    for (std::size_t k = 0; k + 1 < edges.size(); k += 2) {
        std::memset(mask.data() + edges[k], 1, edges[k + 1] - edges[k]);
    }
}

// Appends the edges of the range from `begin` to those of the ranges before it, whose last pixel's
// verdict is `before_set`: the range took its first pixel as following background.
void append_range_edges(std::vector<std::size_t>& edges, const std::vector<std::size_t>& range, std::size_t begin,
                        bool before_set) {
    auto from = range.begin();
    if (before_set) {
        // Set on both sides: no edge; set before only: the run before ends here.
        if (from != range.end() && *from == begin) {
            ++from;
        } else {
            edges.push_back(begin);
        }
    }
    edges.insert(edges.end(), from, range.end());
}

// The strict or the lenient threshold of every pixel, or both in one reading of the pixels; ticks as
// one threshold pass, once for each block of kPreparationTickBlock pixels, before the pixels are read.
// A large source is read in consecutive ranges on scoped threads: the verdict of each pixel is its
// colour's alone, and the edges of each range join those before it. The threads find the edges
// alone, while the calling thread sizes the masks (their zeros, the pass's largest part of its
// stores, about as long as the reading); the runs between the edges are set after.
std::expected<ThresholdMasks, std::string> threshold_masks(const SourcePreparationRequest& request, bool want_strict,
                                                           bool want_lenient, PreparationBudget& budget) {
    const std::size_t pixels = static_cast<std::size_t>(request.width * request.height);
    for (std::size_t start = 0; start < pixels; start += kPreparationTickBlock) {
        if (auto ticked = tick_preparation_budget(budget); !ticked) return std::unexpected(std::move(ticked.error()));
    }
    ThresholdMasks out;
    const auto size_masks = [&] {
        if (want_strict) out.strict.reserve(pixels);
        if (want_lenient) out.lenient.reserve(pixels);
        advise_huge_pages_inside(out.strict.data(), out.strict.capacity());
        advise_huge_pages_inside(out.lenient.data(), out.lenient.capacity());
        if (want_strict) out.strict.resize(pixels);
        if (want_lenient) out.lenient.resize(pixels);
    };
    const std::vector<ItemRange> ranges = cut_into_ranges(pixels, item_workers(pixels, kThresholdPixelsPerThread));
    std::vector<ThresholdRange> found(ranges.size());
    const auto read_range = [&](std::size_t k) {
        threshold_range(request, ranges[k].begin, ranges[k].end, budget.cancel, found[k]);
    };
    if (ranges.size() > 1) {
        // A range no thread could be started for is read on this thread, before it sizes the masks.
        run_scoped_workers_or_in_turn(ranges.size(), read_range, size_masks);
    } else {
        size_masks();
        if (!ranges.empty()) read_range(0);
    }
    for (const ThresholdRange& range : found) {
        if (range.cancelled) return preparation_budget_failure(budget);
    }
    // One mask's edges of every range in one list. The first range's list becomes the joined one and
    // each later one is freed once appended, so that a noisy source's edges are held twice over one
    // range's at the most rather than over the whole source's.
    const auto join_edges = [&](std::vector<std::size_t> ThresholdRange::*edges, unsigned bit) {
        std::vector<std::size_t> joined;
        if (found.empty()) return joined;
        std::size_t total = 1;  // and the end of a run the source's last pixel is in
        for (const ThresholdRange& range : found) total += (range.*edges).size();
        joined = std::move(found[0].*edges);
        joined.reserve(total);
        for (std::size_t k = 1; k < found.size(); ++k) {
            const unsigned before = found[k - 1].last == kNoVerdict ? 0u : found[k - 1].last;
            append_range_edges(joined, found[k].*edges, ranges[k].begin, (before & bit) != 0);
            std::vector<std::size_t>().swap(found[k].*edges);
        }
        const std::uint8_t last = found.back().last;
        if (last != kNoVerdict && (last & bit) != 0) joined.push_back(pixels);
        return joined;
    };
    std::vector<std::size_t> strict_edges;
    std::vector<std::size_t> lenient_edges;
    if (want_strict) strict_edges = join_edges(&ThresholdRange::strict_edges, 1);
    if (want_lenient) lenient_edges = join_edges(&ThresholdRange::lenient_edges, 2);
    const auto width = static_cast<std::size_t>(request.width);
    const auto height = static_cast<std::size_t>(request.height);
    if (want_strict) {
        set_runs_between_edges(strict_edges, out.strict);
        out.strict_runs = runs_between_edges(strict_edges, width, height);
    }
    if (want_lenient) {
        set_runs_between_edges(lenient_edges, out.lenient);
        out.lenient_runs = runs_between_edges(lenient_edges, width, height);
    }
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

// Both thresholds of an upload's pixels, taken as its bytes arrive: the verdicts of threshold_masks
// without its masks, only the pixels at which each verdict changes. A finish rebuilds the masks from
// them. A source whose verdicts change too often to keep (noise) gives up and is thresholded again.
class ReceivedThresholds final : public UploadPieceReader {
public:
    explicit ReceivedThresholds(const SourcePreparationRequest& declared)
        : settings_(declared.settings),
          width_(declared.width),
          height_(declared.height),
          pixels_(static_cast<std::size_t>(declared.width * declared.height)),
          table_(declared.settings) {
        // Reserved whole, so that reading never allocates; only the pages used are touched.
        const std::size_t most = most_edges(pixels_);
        strict_edges_.reserve(most);
        lenient_edges_.reserve(most);
        run_starts_.reserve(most_runs(pixels_));
        run_keys_.reserve(most_runs(pixels_));
    }

    void read(std::span<const std::uint8_t> piece) noexcept override {
        if (given_up_) return;
        const std::uint8_t* at = piece.data();
        std::size_t left = piece.size();
        if (carried_ != 0) {  // a pixel split between pieces
            const std::size_t take = std::min(left, 4 - carried_);
            std::memcpy(carry_ + carried_, at, take);
            carried_ += take;
            at += take;
            left -= take;
            if (carried_ < 4) return;
            scan(carry_, 1);
            carried_ = 0;
        }
        const std::size_t whole = left / 4;
        scan(at, whole);
        carried_ = left - 4 * whole;
        std::memcpy(carry_, at + 4 * whole, carried_);
    }

    // The masks asked for, when every pixel of `request` was read under its settings.
    std::optional<ThresholdMasks> masks(const SourcePreparationRequest& request, bool want_strict, bool want_lenient) {
        const SourceSettings& s = request.settings;
        const bool same = s.threshold == settings_.threshold && s.brightness == settings_.brightness &&
                          s.contrast == settings_.contrast && s.white == settings_.white &&
                          s.ignore_white == settings_.ignore_white && s.invert == settings_.invert;
        if (given_up_ || !same || request.width != width_ || request.height != height_ || seen_ != pixels_ ||
            carried_ != 0 || request.rgba.size() != 4 * pixels_) {
            return std::nullopt;
        }
        if (last_ != kNoVerdict && (last_ & 1) != 0) strict_edges_.push_back(pixels_);
        if (last_ != kNoVerdict && (last_ & 2) != 0) lenient_edges_.push_back(pixels_);
        given_up_ = true;  // the edges are complete now, and read once
        const auto width = static_cast<std::size_t>(width_);
        const auto height = static_cast<std::size_t>(height_);
        ThresholdMasks out;
        if (want_strict) {
            out.strict = mask_between_edges(strict_edges_);
            out.strict_runs = runs_between_edges(strict_edges_, width, height);
        }
        if (want_lenient) {
            out.lenient = mask_between_edges(lenient_edges_);
            out.lenient_runs = runs_between_edges(lenient_edges_, width, height);
        }
        return out;
    }

    // The runs of one colour in the pixels of `request`, when every one of them was read and they
    // change seldom enough to keep; handed out once.
    std::shared_ptr<const ColorRuns> color_runs(const SourcePreparationRequest& request) {
        if (runs_given_up_ || request.width != width_ || request.height != height_ || seen_ != pixels_ ||
            carried_ != 0 || request.rgba.size() != 4 * pixels_ || run_starts_.empty()) {
            return nullptr;
        }
        runs_given_up_ = true;
        auto runs = std::make_shared<ColorRuns>();
        runs->pixels = pixels_;
        runs->starts = std::move(run_starts_);
        runs->keys = std::move(run_keys_);
        return runs;
    }

private:
    // Room for an edge every 16 pixels in each mask: artwork changes far less often.
    static constexpr std::size_t most_edges(std::size_t pixels) { return pixels / 16 + 2; }
    // Room for a colour change every 8 pixels: the edges of drawn shapes blend a few colours.
    static constexpr std::size_t most_runs(std::size_t pixels) { return pixels / 8 + 1; }
    // The edges allowed beyond that rate at any point: a busy first row of artwork is no noise.
    static constexpr std::size_t kEdgeSlack = 8192;

    // The verdicts of `count` pixels from `px`, which are pixels seen_, seen_ + 1, ... of the image.
    void scan(const std::uint8_t* px, std::size_t count) {
        std::size_t p = 0;
        while (p < count) {
            if (last_ != kNoVerdict) {
                p += same_colour_run(px + 4 * p, count - p, last_key_);
                if (p == count) break;
            }
            std::uint32_t key;
            std::memcpy(&key, px + 4 * p, 4);
            if (last_ == kNoVerdict || key != last_key_) {
                const unsigned before = last_ == kNoVerdict ? 0u : last_;
                last_ = table_.lookup(px + 4 * p, key);
                last_key_ = key;
                const unsigned changed = before ^ last_;
                const std::size_t index = seen_ + p;
                if (!runs_given_up_) keep_run(index, key);
                if ((changed & 1) != 0 && !keep(strict_edges_, index)) return;
                if ((changed & 2) != 0 && !keep(lenient_edges_, index)) return;
            }
            ++p;
        }
        seen_ += count;
    }

    bool keep(std::vector<std::size_t>& edges, std::size_t index) {
        // One place stays for the end of the image. The rate is judged as the pixels arrive too, so
        // that a noisy photograph stops costing the upload within its first rows rather than after
        // a quarter of its pixels.
        if (edges.size() + 1 >= edges.capacity() || edges.size() > index / 16 + kEdgeSlack) {
            given_up_ = true;
            std::vector<std::size_t>().swap(strict_edges_);
            std::vector<std::size_t>().swap(lenient_edges_);
            return false;
        }
        edges.push_back(index);
        return true;
    }

    // A colour run starts at `index`. Like the edges, runs are kept only up to a rate: a photograph's
    // colours change at nearly every pixel, and its labelling reads the pixels themselves.
    void keep_run(std::size_t index, std::uint32_t key) {
        if (run_starts_.size() >= run_starts_.capacity() || run_starts_.size() > index / 8 + kEdgeSlack) {
            runs_given_up_ = true;
            std::vector<std::uint32_t>().swap(run_starts_);
            std::vector<std::uint32_t>().swap(run_keys_);
            return;
        }
        run_starts_.push_back(static_cast<std::uint32_t>(index));
        run_keys_.push_back(key);
    }

    // A mask written once, from the pairs of a first foreground pixel and the next background one.
    std::vector<std::uint8_t> mask_between_edges(const std::vector<std::size_t>& edges) const {
        std::vector<std::uint8_t> mask;
        mask.reserve(pixels_);
        advise_huge_pages_inside(mask.data(), pixels_);
        for (std::size_t k = 0; k + 1 < edges.size(); k += 2) {
            mask.resize(edges[k], 0);
            mask.resize(edges[k + 1], 1);
        }
        mask.resize(pixels_, 0);
        return mask;
    }

    SourceSettings settings_;
    std::uint64_t width_, height_;
    std::size_t pixels_;
    ThresholdVerdicts table_;
    std::size_t seen_ = 0;  // pixels read
    std::uint32_t last_key_ = 0;
    std::uint8_t last_ = kNoVerdict;
    std::uint8_t carry_[4] = {};
    std::size_t carried_ = 0;
    bool given_up_ = false;
    std::vector<std::size_t> strict_edges_;
    std::vector<std::size_t> lenient_edges_;
    bool runs_given_up_ = false;
    std::vector<std::uint32_t> run_starts_;  // the colour runs: where each starts, and its four bytes
    std::vector<std::uint32_t> run_keys_;
};

// The masks of a finish from what the upload's reader found, when it is one of these and complete.
std::optional<ThresholdMasks> received_masks(UploadPieceReader* received, const SourcePreparationRequest& request,
                                             bool want_strict, bool want_lenient) {
    auto* thresholds = dynamic_cast<ReceivedThresholds*>(received);
    if (thresholds == nullptr) return std::nullopt;
    return thresholds->masks(request, want_strict, want_lenient);
}

// The masks asked for: from the upload's reader when it read them, else from the pixels; ticks as
// one threshold pass either way.
std::expected<ThresholdMasks, std::string> source_threshold_masks(const SourcePreparationRequest& request,
                                                                  bool want_strict, bool want_lenient,
                                                                  PreparationBudget& budget,
                                                                  UploadPieceReader* received) {
    if (auto masks = received_masks(received, request, want_strict, want_lenient)) {
        if (auto ticked = tick_source_threshold(request, budget); !ticked) return std::unexpected(std::move(ticked.error()));
        return std::move(*masks);
    }
    return threshold_masks(request, want_strict, want_lenient, budget);
}

}  // namespace

std::shared_ptr<UploadPieceReader> make_received_threshold_reader(const SourcePreparationRequest& declared) {
    std::uint64_t pixels = 0;
    if (declared.width == 0 || declared.height == 0 || __builtin_mul_overflow(declared.width, declared.height, &pixels) ||
        pixels > kSourcePixelLimit || !source_values_in_range(declared.physical, declared.settings)) {
        return nullptr;
    }
    return std::make_shared<ReceivedThresholds>(declared);
}

std::shared_ptr<const ColorRuns> received_color_runs(UploadPieceReader* received,
                                                     const SourcePreparationRequest& request) {
    auto* thresholds = dynamic_cast<ReceivedThresholds*>(received);
    if (thresholds == nullptr) return nullptr;
    return thresholds->color_runs(request);
}

std::expected<StageMasks, std::string> run_source70y_stages(const SourcePreparationRequest& request, bool lenient,
                                                            PreparationBudget& budget, UploadPieceReader* received) {
    if (!shape_fits(request)) return shape_refused();
    auto masks = source_threshold_masks(request, !lenient, lenient, budget, received);
    if (!masks) return std::unexpected(std::move(masks.error()));
    return finish_stages(request, std::move(lenient ? masks->lenient : masks->strict),
                         std::move(lenient ? masks->lenient_runs : masks->strict_runs), budget);
}

std::expected<ThresholdMasks, std::string> threshold_source_masks(const SourcePreparationRequest& request,
                                                                  PreparationBudget& budget,
                                                                  UploadPieceReader* received) {
    if (!shape_fits(request)) return shape_refused();
    return source_threshold_masks(request, true, true, budget, received);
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

}  // namespace corv
