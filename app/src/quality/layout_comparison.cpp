#include "quality/layout_comparison.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json_access.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr double kIsolationPitches = 1.85;
constexpr std::uint64_t kFragmentedAtLeast = 10;

struct QualityStone {
    double x = 0;
    double y = 0;
    double radius = 0;
    std::uint32_t color = 0;  // 0 for a stone without colour, else the colour text's number from 1
};

// A stone as the isolation pass keeps it from the reading, and as the grid tally orders it by cell.
struct ListedStone {
    double x = 0;
    double y = 0;
    std::uint32_t color = 0;
    bool settled = false;  // a stone of its colour is known to lie within the isolation reach
};

// A stone as the isolation search takes it, with its stone grid cell (one pitch wide).
struct GridStone {
    double x = 0;
    double y = 0;
    std::uint32_t color = 0;
    bool settled = false;
    std::int64_t column = 0;
    std::int64_t row = 0;
};

// Numbers for the colour texts in the order they are first met, so that stones compare and tally
// colours by number: equal texts share a number, different ones never do. Neighbouring stones
// mostly share a colour, so the last text is tried first; a layout has a few colours, so the first
// ones are compared before the table is asked.
class ColorNumbers {
public:
    std::uint32_t number_of(const std::string& text) {
        if (last_ != 0 && same_text(*last_text_, text)) return last_;
        return other_number(text);
    }
    std::size_t count() const { return texts_.size(); }
    // The tally key of a colour number: its text after a 't', or "n" for no colour.
    std::string key(std::uint32_t number) const {
        return number == 0 ? std::string(1, 'n') : 't' + *texts_[number - 1];
    }

private:
    static constexpr std::size_t kCompared = 16;

    [[gnu::noinline]] std::uint32_t other_number(const std::string& text) {
        const std::size_t compared = std::min(kCompared, texts_.size());
        for (std::size_t k = 0; k < compared; ++k) {
            if (same_text(*texts_[k], text)) {
                last_ = static_cast<std::uint32_t>(k + 1);
                last_text_ = texts_[k];
                return last_;
            }
        }
        const auto next = static_cast<std::uint32_t>(texts_.size() + 1);
        if (texts_.size() < kCompared) {
            numbers_.emplace(std::string_view(text), next);
            texts_.push_back(&text);
            last_ = next;
            last_text_ = &text;
            return last_;
        }
        const auto [at, added] = numbers_.try_emplace(std::string_view(text), next);
        if (added) texts_.push_back(&text);
        last_ = at->second;
        last_text_ = texts_[last_ - 1];
        return last_;
    }

    template <std::size_t N>
    static auto word(const char* p) {
        std::conditional_t<N == 8, std::uint64_t, std::uint32_t> w;
        std::memcpy(&w, p, N);
        return w;
    }
    // Colour texts are a few bytes ("#rrggbb"): two overlapping words of each compare them whole,
    // without a call to the library's comparison.
    static bool same_text(const std::string& a, const std::string& b) {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        const char* p = a.data();
        const char* q = b.data();
        if (n >= 8 && n <= 16) return word<8>(p) == word<8>(q) && word<8>(p + n - 8) == word<8>(q + n - 8);
        if (n >= 4 && n < 8) return word<4>(p) == word<4>(q) && word<4>(p + n - 4) == word<4>(q + n - 4);
        return std::memcmp(p, q, n) == 0;
    }

    std::vector<const std::string*> texts_;  // the stone list's own texts
    std::unordered_map<std::string_view, std::uint32_t> numbers_;
    std::uint32_t last_ = 0;
    const std::string* last_text_ = nullptr;  // the text of number last_
};

// The job's cancel flag as the comparison polls it: the flag is the same object through the call,
// so it is found once, and every poll still reads it.
class CancelPoll {
public:
    explicit CancelPoll(const CancelFlag& cancel) : flag_(cancel ? cancel.get() : &kNeverRaised) {}
    bool raised() const { return flag_->load(std::memory_order_acquire); }
    [[gnu::cold]] static std::unexpected<std::string> cancelled() { return fail(kQualityCancelled); }

private:
    static inline const std::atomic<bool> kNeverRaised{false};
    const std::atomic<bool>* flag_;
};

QualityFinding layout_finding(std::string_view id, std::string text, std::string_view advice) {
    return QualityFinding{std::string(id), std::move(text), std::string(advice)};
}

// max(0, floor(v)) and min(last, ceil(v)) for a disc box in a preview of last + 1 pixels: taking v
// within [-1, last + 1] first changes neither where it decides anything (the box is empty or its
// edge the same, floor and ceiling being monotone), and there the conversion is exact.
inline std::int64_t box_first(double v, std::int64_t last) {
    const double most = static_cast<double>(last + 1);
    v = v > -1.0 ? (v < most ? v : most) : -1.0;
    const auto t = static_cast<std::int64_t>(v);
    return std::max<std::int64_t>(0, t - static_cast<std::int64_t>(static_cast<double>(t) > v));
}
inline std::int64_t box_last(double v, std::int64_t last) {
    const double most = static_cast<double>(last + 1);
    v = v > -1.0 ? (v < most ? v : most) : -1.0;
    const auto t = static_cast<std::int64_t>(v);
    return std::min<std::int64_t>(last, t + static_cast<std::int64_t>(static_cast<double>(t) < v));
}

// A finite number member's value as the shared reader gives it; false for anything else, which the
// shared reader then refuses with its sentence.
[[gnu::always_inline]] inline bool finite_number(const json* member, double& out) {
    if (member == nullptr) return false;
    switch (member->type()) {
        case json::value_t::number_float: out = *member->get_ptr<const json::number_float_t*>(); break;
        case json::value_t::number_integer:
            out = static_cast<double>(*member->get_ptr<const json::number_integer_t*>());
            break;
        case json::value_t::number_unsigned:
            out = static_cast<double>(*member->get_ptr<const json::number_unsigned_t*>());
            break;
        default: return false;
    }
    return std::isfinite(out);
}

// One entry, its members found in one walk over the object (names told apart by length, then by
// their bytes) and then checked in the order x, y, radius, extent, colour. The stone is written
// where it is kept: a copy of the whole record just after its fields were stored would wait on them.
std::expected<void, std::string> read_stone(const json& entry, double hole, ColorNumbers& colors, QualityStone& s) {
    if (!entry.is_object()) return std::unexpected(read_quality_member(nullptr, "x").error());
    const json* x = nullptr;
    const json* y = nullptr;
    const json* radius = nullptr;
    const json* color = nullptr;
    // The members in key order; the walk takes no step past the last one (each step is a call).
    const json::object_t& object = entry.get_ref<const json::object_t&>();
    auto member = object.begin();
    for (std::size_t left = object.size(); left != 0; --left) {
        if (left != object.size()) ++member;
        const auto& [key, value] = *member;
        const char* name = key.data();
        switch (key.size()) {
            case 1:
                if (name[0] == 'x') x = &value;
                else if (name[0] == 'y') y = &value;
                break;
            case 5:
                if (std::memcmp(name, "color", 5) == 0) color = &value;
                break;
            case 6:
                if (std::memcmp(name, "radius", 6) == 0) radius = &value;
                break;
            default: break;
        }
    }
    if (!finite_number(x, s.x)) return std::unexpected(read_quality_member(x, "x").error());
    if (!finite_number(y, s.y)) return std::unexpected(read_quality_member(y, "y").error());
    s.radius = hole / 2;
    if (radius != nullptr && !radius->is_null()) {
        double r = 0;
        if (!finite_number(radius, r)) return std::unexpected(read_quality_member(radius, "radius").error());
        if (r != 0) s.radius = r;
    }
    if (std::fabs(s.x) > kMaxQualityStoneCoordinate || std::fabs(s.y) > kMaxQualityStoneCoordinate ||
        s.radius <= 0 || s.radius > kMaxQualityStoneRadius) {
        return fail("Unsupported quality stone extent");
    }
    if (color != nullptr) {
        if (color->is_string()) s.color = colors.number_of(*color->get_ptr<const json::string_t*>());
        else if (!color->is_null()) return fail("Unsupported quality color identity");
    }
    return {};
}

// The widest disc box, in columns, whose tests a row makes at once.
constexpr int kNarrowDisc = 8;

// The coverage counts: a retained pixel counts for its component the first time a disc covers it.
// A pixel that is not retained never counts, so the coverage needs to know only which retained
// pixels no disc has covered yet.
//
// Those are one bit a pixel, set from the retained mask before the first disc and cleared as discs
// cover them, so that the whole preview's bits stay in the core's cache and a disc row over the
// background reads neither the mask nor the label plane. Each preview row's bits start a 64-bit
// word of their own (bit i % 8 of byte j * stride + i / 8), so a column's byte and shift are the
// same in every row of a disc; eight bytes from any pixel's byte can be read, so eight columns from
// a pixel are one word. The components are 4-connected, so retained pixels side by side in a row
// belong to one component: a run of new retained pixels reads one label for all of them.
struct Coverage {
    std::size_t stride = 0;  // bytes of bits a preview row, a multiple of eight
    std::vector<std::uint8_t> uncovered;
    std::span<const std::uint32_t> labels;
    std::vector<std::uint64_t> per_component;
    std::int64_t pixels = 0;
    // Pixel centres in mm, computed once: the same values for a column or row whichever disc asks.
    // The columns go on with infinite centres for the eight columns a narrow disc reads at once.
    std::vector<double> column_centre;
    std::vector<double> row_centre;
    // Preview pixels a millimetre, for the pixel box of a disc; when either does not fit a double
    // (a design of a few units in the last place of a millimetre), the box is taken as the quotient.
    double columns_per_mm = 0;
    double rows_per_mm = 0;
    bool box_by_product = false;

    Coverage(const QualityLayoutInputs& in)
        : stride((in.width + 63) / 64 * 8), uncovered(stride * in.height + 8, 0), labels(in.labels),
          per_component(in.components.size(), 0),
          column_centre(in.width + kNarrowDisc, std::numeric_limits<double>::infinity()), row_centre(in.height),
          columns_per_mm(static_cast<double>(in.width) / in.physical->width),
          rows_per_mm(static_cast<double>(in.height) / in.physical->height),
          box_by_product(std::isfinite(columns_per_mm) && std::isfinite(rows_per_mm)) {
        const double W = static_cast<double>(in.width);
        const double H = static_cast<double>(in.height);
        for (std::size_t i = 0; i < in.width; ++i)
            column_centre[i] = (static_cast<double>(i) + 0.5) / W * in.physical->width;
        for (std::size_t j = 0; j < in.height; ++j)
            row_centre[j] = (static_cast<double>(j) + 0.5) / H * in.physical->height;
        take_retained(in.mask, in.width, in.height);
    }

    // Sets the bit of every retained pixel: the mask's non-zero bytes, which are exactly the pixels
    // the labelling numbered.
    void take_retained(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height) {
        const std::size_t n = std::min(mask.size(), width * height);
        for (std::size_t j = 0; j < height && j * width < n; ++j) {
            const std::uint8_t* m = mask.data() + j * width;
            std::uint8_t* bits = uncovered.data() + j * stride;
            const std::size_t columns = std::min(width, n - j * width);
            std::size_t i = 0;
#if defined(__SSE2__)
            const __m128i zero = _mm_setzero_si128();
            for (; i + 16 <= columns; i += 16) {
                const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
                const auto kept = static_cast<std::uint16_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, zero)));
                std::memcpy(bits + i / 8, &kept, sizeof kept);
            }
#endif
            for (; i < columns; ++i)
                bits[i / 8] |= static_cast<std::uint8_t>(static_cast<unsigned>(m[i] != 0) << (i % 8));
        }
    }

    // The byte of column i's bit in row j; the bit is i % 8.
    const std::uint8_t* bits_of(std::size_t j, std::size_t i) const { return uncovered.data() + j * stride + i / 8; }
    std::uint8_t* bits_of(std::size_t j, std::size_t i) { return uncovered.data() + j * stride + i / 8; }

    static std::uint64_t word_at(const std::uint8_t* byte) {
        std::uint64_t word;
        std::memcpy(&word, byte, sizeof word);
        return word;
    }

    // Counts the new retained pixels among the eight from column i of row j, for the bits c of
    // `inside` (columns i + c, in the preview), for their components, and marks them covered.
    void mark(std::size_t j, std::size_t i, std::size_t width, unsigned inside) {
        std::uint8_t* byte = bits_of(j, i);
        const unsigned shift = i & 7;
        std::uint64_t word = word_at(byte);
        unsigned fresh = inside & static_cast<unsigned>(word >> shift);
        if (fresh == 0) return;
        word &= ~(static_cast<std::uint64_t>(fresh) << shift);
        std::memcpy(byte, &word, sizeof word);
        const std::size_t at = j * width + i;
        while (fresh != 0) {
            // The lowest run of new retained pixels, one component.
            const int first = __builtin_ctz(fresh);
            const auto length = static_cast<unsigned>(__builtin_ctz(~(fresh >> first)));
            // In the check the mask's pixels are exactly the labelled ones; a pixel without a label
            // is still never counted, nor used to index the counts.
            if (const std::uint32_t label = labels[at + static_cast<std::size_t>(first)]; label != 0) {
                per_component[label - 1] += length;
                pixels += length;
            }
            fresh &= fresh + (fresh & (0U - fresh));
        }
    }
};

// Bit c: the term (cx - x)^2 of column `centres` + c (of eight) is at most r^2.
inline unsigned columns_within(const double* centres, double x, double r2) {
#if defined(__SSE2__)
    const __m128d sx = _mm_set1_pd(x);
    const __m128d most = _mm_set1_pd(r2);
    unsigned out = 0;
    for (int c = 0; c < kNarrowDisc; c += 2) {
        const __m128d d = _mm_sub_pd(_mm_loadu_pd(centres + c), sx);
        out |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmple_pd(_mm_mul_pd(d, d), most))) << c;
    }
    return out;
#else
    unsigned out = 0;
    for (int c = 0; c < kNarrowDisc; ++c) out |= static_cast<unsigned>((centres[c] - x) * (centres[c] - x) <= r2) << c;
    return out;
#endif
}

// The rows j to y1 of a disc whose columns inside lie among the Width columns from `first` (bits
// of `valid`), row j's poll having run: the column terms are worked out once, and each row's tests
// give a set of bits without a branch. A row whose columns hold no retained pixel left uncovered
// can add nothing, so it runs its poll alone.
template <int Width>
std::expected<void, std::string> draw_narrow_rows(const QualityStone& s, std::int64_t first, unsigned valid,
                                                  std::int64_t j, std::int64_t y1, const QualityLayoutInputs& in,
                                                  Coverage& coverage, CancelPoll poll) {
    const double r2 = s.radius * s.radius;
    const double* centres = coverage.column_centre.data() + first;
    const double* row_centre = coverage.row_centre.data();
#if defined(__SSE2__)
    constexpr int kPairs = Width / 2;
    const __m128d sx = _mm_set1_pd(s.x);
    __m128d terms[kPairs];
    for (int p = 0; p < kPairs; ++p) {
        const __m128d d = _mm_sub_pd(_mm_loadu_pd(centres + 2 * p), sx);
        terms[p] = _mm_mul_pd(d, d);
    }
    const __m128d most = _mm_set1_pd(r2);
#else
    double terms[Width];
    for (int c = 0; c < Width; ++c) terms[c] = (centres[c] - s.x) * (centres[c] - s.x);
#endif
    const std::uint8_t* bits_row = coverage.bits_of(static_cast<std::size_t>(j), static_cast<std::size_t>(first));
    const unsigned shift = static_cast<unsigned>(first) & 7;
    for (;; bits_row += coverage.stride) {
        if (const unsigned open = static_cast<unsigned>(Coverage::word_at(bits_row) >> shift) & valid; open != 0) {
            const double cy = row_centre[j];
            const double dy2 = (cy - s.y) * (cy - s.y);
            if (dy2 <= r2) {
#if defined(__SSE2__)
                const __m128d row = _mm_set1_pd(dy2);
                unsigned bits = 0;
                for (int p = 0; p < kPairs; ++p)
                    bits |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmple_pd(_mm_add_pd(terms[p], row), most)))
                            << (2 * p);
#else
                unsigned bits = 0;
                for (int c = 0; c < Width; ++c) bits |= static_cast<unsigned>(terms[c] + dy2 <= r2) << c;
#endif
                bits &= open;
                if (bits != 0)
                    coverage.mark(static_cast<std::size_t>(j), static_cast<std::size_t>(first), in.width, bits);
            }
        }
        if (++j > y1) return {};
        if (poll.raised()) return CancelPoll::cancelled();
    }
}

// Marks the preview pixels whose centre lies inside the stone's disc, one cancel poll a row.
//
// A disc covers a few pixels, so the work is the stone's, not its pixels'. The test of a pixel is
// (cx - x)^2 + dy^2 <= r^2, computed as written: the column's term (cx - x)^2 is the same whichever
// row asks, and every step of the sum rounds monotonically, so a row whose dy^2 alone exceeds r^2
// has no pixel inside, and along a row (cx rising with the column) the pixels inside are one run.
// The usual disc spans at most eight columns: its column terms are worked out once, and each row's
// tests give a set of bits without a branch.
//
// Only the test decides which pixels are inside; the box just bounds where it is asked. A pixel
// inside has its centre within r of the stone's, which lies at least half a pixel within the box
// [floor((x - r) / width * W), ceil((x + r) / width * W)], so the box is taken with the pixels a
// millimetre multiplied in, where they fit a double: an error of a few units in the last place
// moves an edge of the box by at most one pixel that no disc reaches, and never drops a pixel
// inside.
[[gnu::always_inline]] inline std::expected<void, std::string> draw_disc(const QualityStone& s, const QualityLayoutInputs& in, Coverage& coverage,
                                           CancelPoll poll) {
    const double r = s.radius;
    const auto column_at = [&](double mm) {
        return coverage.box_by_product ? mm * coverage.columns_per_mm
                                       : mm / in.physical->width * static_cast<double>(in.width);
    };
    const auto row_at = [&](double mm) {
        return coverage.box_by_product ? mm * coverage.rows_per_mm
                                       : mm / in.physical->height * static_cast<double>(in.height);
    };
    const auto last_column = static_cast<std::int64_t>(in.width) - 1;
    const auto last_row = static_cast<std::int64_t>(in.height) - 1;
    std::int64_t x0, x1, y0, y1;
#if defined(__SSE2__)
    if (coverage.box_by_product) {
        // The same steps as box_first and box_last, the columns in the low lane and the rows in
        // the high one (a preview side fits the 32-bit conversion).
        const __m128d centre = _mm_set_pd(s.y, s.x);
        const __m128d radius = _mm_set1_pd(r);
        const __m128d per_mm = _mm_set_pd(coverage.rows_per_mm, coverage.columns_per_mm);
        const __m128d low_mm = _mm_mul_pd(_mm_sub_pd(centre, radius), per_mm);
        const __m128d high_mm = _mm_mul_pd(_mm_add_pd(centre, radius), per_mm);
        const __m128d greatest = _mm_set_pd(static_cast<double>(last_row), static_cast<double>(last_column));
        __m128i first_i, last_i;
        if (_mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(low_mm, _mm_setzero_pd()), _mm_cmple_pd(high_mm, greatest))) ==
            3) {
            // A disc within the preview (the usual one): its floor is the truncation, and its
            // ceiling, at most the last pixel, needs no limit.
            first_i = _mm_cvttpd_epi32(low_mm);
            const __m128i high_t = _mm_cvttpd_epi32(high_mm);
            const __m128i up = _mm_castpd_si128(_mm_cmplt_pd(_mm_cvtepi32_pd(high_t), high_mm));
            last_i = _mm_sub_epi32(high_t, _mm_shuffle_epi32(up, _MM_SHUFFLE(3, 1, 2, 0)));
        } else {
            const __m128d least = _mm_set1_pd(-1.0);
            const __m128d one = _mm_set1_pd(1.0);
            const __m128d most = _mm_add_pd(greatest, one);
            const auto within = [&](__m128d v) { return _mm_min_pd(_mm_max_pd(v, least), most); };
            const __m128d low = within(low_mm);
            const __m128d high = within(high_mm);
            const __m128d low_t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(low));
            const __m128d high_t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(high));
            const __m128d first =
                _mm_max_pd(_mm_sub_pd(low_t, _mm_and_pd(_mm_cmpgt_pd(low_t, low), one)), _mm_setzero_pd());
            const __m128d last = _mm_min_pd(_mm_add_pd(high_t, _mm_and_pd(_mm_cmplt_pd(high_t, high), one)), greatest);
            first_i = _mm_cvttpd_epi32(first);
            last_i = _mm_cvttpd_epi32(last);
        }
        x0 = _mm_cvtsi128_si32(first_i);
        y0 = _mm_cvtsi128_si32(_mm_shuffle_epi32(first_i, 1));
        x1 = _mm_cvtsi128_si32(last_i);
        y1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(last_i, 1));
    } else
#endif
    {
        x0 = box_first(column_at(s.x - r), last_column);
        x1 = box_last(column_at(s.x + r), last_column);
        y0 = box_first(row_at(s.y - r), last_row);
        y1 = box_last(row_at(s.y + r), last_row);
    }
    if (y0 > y1) return {};
    const double r2 = r * r;
    const double* column_centre = coverage.column_centre.data();
    const double* row_centre = coverage.row_centre.data();
    const std::int64_t columns = x1 - x0 + 1;
    if (columns > 0 && columns <= kNarrowDisc) {
        // Most discs lie over the background: the rows up to the first whose box holds a retained
        // pixel left uncovered run their polls alone.
        const unsigned box = (1U << columns) - 1;
        const std::uint64_t box_bits = static_cast<std::uint64_t>(box) << (x0 & 7);
        std::int64_t j = y0;
        const std::uint8_t* bits_row = coverage.bits_of(static_cast<std::size_t>(y0), static_cast<std::size_t>(x0));
        // The row pointer steps only while a row is left, so it never points past the bits.
        if (j > y1) return {};
        for (;;) {
            if (poll.raised()) return CancelPoll::cancelled();
            if ((Coverage::word_at(bits_row) & box_bits) != 0) break;
            if (j == y1) return {};
            ++j;
            bits_row += coverage.stride;
        }
        // A column whose term alone exceeds r^2 has no pixel inside in any row, so the rows test
        // the columns from the first whose term does not: four of them for the usual disc.
        unsigned valid = box & columns_within(column_centre + x0, s.x, r2);
        if (valid == 0) {
            while (++j <= y1)
                if (poll.raised()) return CancelPoll::cancelled();
            return {};
        }
        const int skip = __builtin_ctz(valid);
        valid >>= skip;
        if (valid < 16) return draw_narrow_rows<4>(s, x0 + skip, valid, j, y1, in, coverage, poll);
        return draw_narrow_rows<kNarrowDisc>(s, x0 + skip, valid, j, y1, in, coverage, poll);
    }
    for (std::int64_t j = y0; j <= y1; ++j) {
        // The flag is read here, once a row of every disc; the sentence comes from the check's poll.
        if (poll.raised()) return CancelPoll::cancelled();
        if (x0 > x1) continue;
        const double cy = row_centre[j];
        const double dy2 = (cy - s.y) * (cy - s.y);
        if (!(dy2 <= r2)) continue;
        const auto inside = [&](std::int64_t i) {
            const double cx = column_centre[i];
            return (cx - s.x) * (cx - s.x) + dy2 <= r2;
        };
        std::int64_t first = x0;
        while (first <= x1 && !inside(first)) ++first;
        if (first > x1) continue;
        std::int64_t last = first;
        while (last < x1 && inside(last + 1)) ++last;
        for (std::int64_t i = first; i <= last; i += kNarrowDisc) {
            const auto count = static_cast<unsigned>(std::min<std::int64_t>(kNarrowDisc, last - i + 1));
            coverage.mark(static_cast<std::size_t>(j), static_cast<std::size_t>(i), in.width, (1U << count) - 1);
        }
    }
    return {};
}

// Row a minus row b, or a value no search reaches when it does not fit.
std::int64_t row_distance(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
    return out;
}

// Stone indices ordered by cell (row, then column, then list order). Two stable counting passes, by
// column and then by row, when the cells span no more than a few times the stones, else a sort.
std::vector<std::uint32_t> stones_in_cell_order(const std::vector<GridStone>& stones) {
    std::vector<std::uint32_t> order(stones.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    if (stones.empty()) return order;
    const auto [fewest_columns, most_columns] = std::minmax_element(
        stones.begin(), stones.end(), [](const GridStone& a, const GridStone& b) { return a.column < b.column; });
    const auto [fewest_rows, most_rows] = std::minmax_element(
        stones.begin(), stones.end(), [](const GridStone& a, const GridStone& b) { return a.row < b.row; });
    const std::uint64_t limit = 4 * static_cast<std::uint64_t>(stones.size()) + 4096;
    const auto span = [&](std::int64_t low, std::int64_t high) {
        std::int64_t out = 0;
        return __builtin_sub_overflow(high, low, &out) || static_cast<std::uint64_t>(out) >= limit
                   ? limit
                   : static_cast<std::uint64_t>(out) + 1;
    };
    const std::uint64_t columns = span(fewest_columns->column, most_columns->column);
    const std::uint64_t rows = span(fewest_rows->row, most_rows->row);
    if (columns >= limit || rows >= limit) {
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const GridStone& sa = stones[a];
            const GridStone& sb = stones[b];
            if (sa.row != sb.row) return sa.row < sb.row;
            if (sa.column != sb.column) return sa.column < sb.column;
            return a < b;
        });
        return order;
    }
    const auto counting_pass = [&](std::uint64_t slots, auto slot_of) {
        std::vector<std::uint32_t> start(slots + 1, 0);
        for (const std::uint32_t i : order) ++start[slot_of(stones[i]) + 1];
        for (std::uint64_t k = 0; k < slots; ++k) start[k + 1] += start[k];
        std::vector<std::uint32_t> sorted(order.size());
        for (const std::uint32_t i : order) sorted[start[slot_of(stones[i])]++] = i;
        order = std::move(sorted);
    };
    const std::int64_t first_column = fewest_columns->column;
    const std::int64_t first_row = fewest_rows->row;
    counting_pass(columns, [&](const GridStone& s) { return static_cast<std::uint64_t>(s.column - first_column); });
    counting_pass(rows, [&](const GridStone& s) { return static_cast<std::uint64_t>(s.row - first_row); });
    return order;
}

// The stones of one grid row: positions begin..end of the cell order.
struct RowStretch {
    std::int64_t row = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::vector<RowStretch> row_stretches(const std::vector<GridStone>& stones,
                                     const std::vector<std::uint32_t>& order) {
    std::vector<RowStretch> out;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::int64_t row = stones[order[k]].row;
        if (out.empty() || out.back().row != row) out.push_back({row, k, k});
        out.back().end = k + 1;
    }
    return out;
}

// Isolation over any layout. Whether a stone has a near stone of its colour does not depend on the
// order in which stones or cells are searched, and the tallies are sums, so the stones are taken in
// cell order (row, then column): the cells of one grid row next to each other are then one
// stretch, and while the stones of a row are taken left to right the stretch of each of the five
// rows around it only moves right.
std::expected<void, std::string> tally_isolated_by_stretches(const std::vector<GridStone>& stones, double pitch,
                                                             CancelPoll poll,
                                                             std::vector<std::uint64_t>& isolated) {
    const std::vector<std::uint32_t> order = stones_in_cell_order(stones);
    const std::vector<RowStretch> stretches = row_stretches(stones, order);
    const double reach2 = (kIsolationPitches * pitch) * (kIsolationPitches * pitch);
    for (std::size_t g = 0; g < stretches.size(); ++g) {
        // The stretches of the rows dy = 0, -1, 1, -2, 2 away (nearest first, so a search mostly ends
        // early); rows without stones have none.
        std::array<std::size_t, 5> next{};
        std::array<std::size_t, 5> end{};
        constexpr std::array<int, 5> kRows = {0, -1, 1, -2, 2};
        for (std::size_t d = 0; d < kRows.size(); ++d) {
            // Rows without stones have no stretch, so the row dy away is at most |dy| stretches away.
            const RowStretch* found = nullptr;
            for (std::size_t h = g >= 2 ? g - 2 : 0; h < std::min(stretches.size(), g + 3); ++h)
                if (row_distance(stretches[h].row, stretches[g].row) == kRows[d]) found = &stretches[h];
            next[d] = found != nullptr ? found->begin : 0;
            end[d] = found != nullptr ? found->end : 0;
        }
        for (std::size_t k = stretches[g].begin; k < stretches[g].end; ++k) {
            if (poll.raised()) return CancelPoll::cancelled();
            const std::uint32_t si = order[k];
            const GridStone& s = stones[si];
            if (s.settled) continue;
            const std::int64_t first_column = saturating_add_i64(s.column, -2);
            const std::int64_t last_column = saturating_add_i64(s.column, 2);
            bool near = false;
            for (std::size_t d = 0; d < kRows.size() && !near; ++d) {
                while (next[d] < end[d] && stones[order[next[d]]].column < first_column) ++next[d];
                for (std::size_t q = next[d]; q < end[d]; ++q) {
                    const std::uint32_t ti = order[q];
                    const GridStone& t = stones[ti];
                    if (t.column > last_column) break;
                    if (ti == si || t.color != s.color) continue;
                    if ((t.x - s.x) * (t.x - s.x) + (t.y - s.y) * (t.y - s.y) <= reach2) {
                        near = true;
                        break;
                    }
                }
            }
            if (!near) ++isolated[s.color];
        }
    }
    return {};
}

// Isolation when the stones' cells span a grid of a few cells a stone (a layout that fills its
// design does): one counting pass puts the stones in cell order, each stone's position, colour and the
// start of every cell in one dense table, so the five cells of a row around a stone are one stretch
// of that table, found without a search. Same tallies as the search by stretches.
std::expected<void, std::string> tally_isolated_in_grid(const std::vector<GridStone>& stones, double pitch,
                                                        CancelPoll poll, std::int64_t first_column,
                                                        std::int64_t first_row, std::size_t columns, std::size_t rows,
                                                        std::vector<std::uint64_t>& isolated) {
    const std::size_t cells = columns * rows;
    std::vector<std::uint32_t> cell_of(stones.size());
    // start[c + 1] counts cell c's stones, then becomes the first place of cell c, and after the
    // stones are placed it is the end of cell c, which is where cell c + 1 begins.
    std::vector<std::uint32_t> start(cells + 2, 0);
    for (std::size_t k = 0; k < stones.size(); ++k) {
        const GridStone& s = stones[k];
        const auto cell = static_cast<std::uint32_t>(static_cast<std::size_t>(s.row - first_row) * columns +
                                                     static_cast<std::size_t>(s.column - first_column));
        cell_of[k] = cell;
        ++start[cell + 2];
    }
    for (std::size_t c = 2; c < start.size(); ++c) start[c] += start[c - 1];
    std::vector<ListedStone> placed(stones.size());
    for (std::size_t k = 0; k < stones.size(); ++k) {
        const GridStone& s = stones[k];
        placed[start[cell_of[k] + 1]++] = ListedStone{s.x, s.y, s.color, s.settled};
    }
    const double reach2 = (kIsolationPitches * pitch) * (kIsolationPitches * pitch);
    constexpr std::array<std::ptrdiff_t, 5> kRows = {0, -1, 1, -2, 2};
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t column = 0; column < columns; ++column) {
            const std::size_t cell = row * columns + column;
            const std::size_t left = column >= 2 ? column - 2 : 0;
            const std::size_t right = std::min(columns - 1, column + 2);
            for (std::size_t k = start[cell]; k < start[cell + 1]; ++k) {
                const ListedStone s = placed[k];
                if (s.settled) continue;
                if (poll.raised()) return CancelPoll::cancelled();
                const auto near_to = [&](const ListedStone& t) {
                    return t.color == s.color && (t.x - s.x) * (t.x - s.x) + (t.y - s.y) * (t.y - s.y) <= reach2;
                };
                // The own row first, from the stone outwards: its neighbours in the list of cells
                // are the nearest stones of the row.
                bool near = false;
                const std::size_t own = row * columns;
                for (std::size_t q = k; q > start[own + left] && !near;) near = near_to(placed[--q]);
                for (std::size_t q = k + 1; q < start[own + right + 1] && !near; ++q) near = near_to(placed[q]);
                for (std::size_t d = 1; d < kRows.size() && !near; ++d) {
                    const std::ptrdiff_t other = static_cast<std::ptrdiff_t>(row) + kRows[d];
                    if (other < 0 || other >= static_cast<std::ptrdiff_t>(rows)) continue;
                    const std::size_t line = static_cast<std::size_t>(other) * columns;
                    const std::size_t end = start[line + right + 1];
                    for (std::size_t q = start[line + left]; q < end && !near; ++q) near = near_to(placed[q]);
                }
                if (!near) ++isolated[s.color];
            }
        }
    }
    return {};
}

// The cells the stones span, when they make a grid of a few cells a stone (a layout that fills its
// design does).
struct CellSpan {
    std::int64_t first_column = 0;
    std::int64_t first_row = 0;
    std::size_t columns = 0;
    std::size_t rows = 0;
};

std::optional<CellSpan> dense_cell_span(std::int64_t first_column, std::int64_t last_column, std::int64_t first_row,
                                        std::int64_t last_row, std::size_t stones) {
    const std::uint64_t limit = 4 * static_cast<std::uint64_t>(stones) + 4096;
    std::int64_t column_span = 0, row_span = 0;
    if (__builtin_sub_overflow(last_column, first_column, &column_span) ||
        __builtin_sub_overflow(last_row, first_row, &row_span) || static_cast<std::uint64_t>(column_span) >= limit ||
        static_cast<std::uint64_t>(row_span) >= limit)
        return std::nullopt;
    const auto columns = static_cast<std::uint64_t>(column_span) + 1;
    const auto rows = static_cast<std::uint64_t>(row_span) + 1;
    if (columns * rows > limit) return std::nullopt;
    return CellSpan{first_column, first_row, columns, rows};
}

std::expected<void, std::string> tally_isolated_among(const std::vector<GridStone>& stones, double pitch,
                                                      CancelPoll poll, std::vector<std::uint64_t>& isolated) {
    std::int64_t first_column = stones[0].column, last_column = first_column;
    std::int64_t first_row = stones[0].row, last_row = first_row;
    for (const GridStone& s : stones) {
        first_column = std::min(first_column, s.column);
        last_column = std::max(last_column, s.column);
        first_row = std::min(first_row, s.row);
        last_row = std::max(last_row, s.row);
    }
    if (const auto span = dense_cell_span(first_column, last_column, first_row, last_row, stones.size()))
        return tally_isolated_in_grid(stones, pitch, poll, span->first_column, span->first_row, span->columns,
                                      span->rows, isolated);
    return tally_isolated_by_stretches(stones, pitch, poll, isolated);
}

// The least disc edges and greatest disc edges of the stones read so far, as std::min(least, v)
// and std::max(greatest, v) take them (a tie keeps the value held), x and y in one pair of lanes.
class Extremes {
public:
    void take(double x, double y, double radius) {
#if defined(__SSE2__)
        const __m128d centre = _mm_set_pd(y, x);
        const __m128d reach = _mm_set1_pd(radius);
        least_edge_ = _mm_min_pd(_mm_sub_pd(centre, reach), least_edge_);
        greatest_edge_ = _mm_max_pd(_mm_add_pd(centre, reach), greatest_edge_);
#else
        least_edge_[0] = std::min(least_edge_[0], x - radius);
        least_edge_[1] = std::min(least_edge_[1], y - radius);
        greatest_edge_[0] = std::max(greatest_edge_[0], x + radius);
        greatest_edge_[1] = std::max(greatest_edge_[1], y + radius);
#endif
    }
    // {x, y} of each.
    std::array<double, 2> least_edge() const { return pair(least_edge_); }
    std::array<double, 2> greatest_edge() const { return pair(greatest_edge_); }

private:
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();
#if defined(__SSE2__)
    static std::array<double, 2> pair(__m128d v) {
        std::array<double, 2> out;
        _mm_storeu_pd(out.data(), v);
        return out;
    }
    __m128d least_edge_ = _mm_set1_pd(kInfinity), greatest_edge_ = _mm_set1_pd(-kInfinity);
#else
    static std::array<double, 2> pair(const std::array<double, 2>& v) { return v; }
    std::array<double, 2> least_edge_{kInfinity, kInfinity}, greatest_edge_{-kInfinity, -kInfinity};
#endif
};

// The stones' cells as the reading found them. A cell is monotone in its coordinate, and a disc's
// edges lie on either side of its centre, so every stone's cell lies between the cells of the
// least and the greatest disc edges.
struct ListedCells {
    double cells_per_mm = 0;
    std::int64_t first_column = 0, last_column = 0;
    std::int64_t first_row = 0, last_row = 0;
    double least_x = 0, greatest_x = 0, least_y = 0, greatest_y = 0;  // the disc edges
    std::vector<std::uint32_t> open;  // the stones not settled, in list order

    std::int64_t cell(double mm) const { return floor_to_i64(mm * cells_per_mm); }
    void finish(double least_x_edge, double greatest_x_edge, double least_y_edge, double greatest_y_edge) {
        least_x = least_x_edge;
        greatest_x = greatest_x_edge;
        least_y = least_y_edge;
        greatest_y = greatest_y_edge;
        first_column = cell(least_x);
        last_column = cell(greatest_x);
        first_row = cell(least_y);
        last_row = cell(greatest_y);
    }
    GridStone grid_stone(const ListedStone& s) const { return {s.x, s.y, s.color, s.settled, cell(s.x), cell(s.y)}; }
};

// The tally of the isolated stones by colour number. Only the stones not settled while the list was
// read are searched, but every stone is a neighbour they may find. When they are few, the search
// runs among the stones of their 5 x 5 blocks of cells alone, which hold every stone within its
// reach.
//
// Those blocks pick the stones by cells of their own: the coordinate times the cells a millimetre,
// less the first cell, truncated. The same steps for every stone keep them monotone, and two stones
// within the reach (1.85 pitches) differ by less than two cells before the truncation, so by at most
// two after it: a block of them holds every stone the search can find, and the stones it picks keep
// their grid cells for the search.
std::expected<void, std::string> tally_isolated_stones(const std::vector<ListedStone>& stones, const ListedCells& cells,
                                                       double pitch, CancelPoll poll,
                                                       std::vector<std::uint64_t>& isolated) {
    if (poll.raised()) return CancelPoll::cancelled();
    if (cells.open.empty()) return {};
    std::vector<GridStone> near;
    const auto span =
        dense_cell_span(cells.first_column, cells.last_column, cells.first_row, cells.last_row, stones.size());
    if (!span || cells.open.size() > stones.size() / 4) {
        near.reserve(stones.size());
        for (const ListedStone& s : stones) near.push_back(cells.grid_stone(s));
        return tally_isolated_among(near, pitch, poll, isolated);
    }
    const double per_mm = cells.cells_per_mm;
    const double origin_x = static_cast<double>(cells.first_column);
    const double origin_y = static_cast<double>(cells.first_row);
    // Not below 0: the product is at least that of the least edge, whose floor is the origin.
    const auto column_of = [&](double x) { return static_cast<std::size_t>(static_cast<std::int64_t>(x * per_mm - origin_x)); };
    const auto row_of = [&](double y) { return static_cast<std::size_t>(static_cast<std::int64_t>(y * per_mm - origin_y)); };
    const std::size_t columns = column_of(cells.greatest_x) + 1;
    const std::size_t rows = row_of(cells.greatest_y) + 1;
    // The wanted cells, and the columns that hold any of them: most stones are passed over by
    // their column alone.
    std::vector<std::uint8_t> wanted(columns * rows, 0);
    std::vector<std::uint8_t> wanted_column(columns, 0);
    for (const std::uint32_t k : cells.open) {
        const std::size_t column = column_of(stones[k].x);
        const std::size_t row = row_of(stones[k].y);
        const std::size_t left = column >= 2 ? column - 2 : 0;
        const std::size_t right = std::min(columns - 1, column + 2);
        std::fill(wanted_column.begin() + static_cast<std::ptrdiff_t>(left),
                  wanted_column.begin() + static_cast<std::ptrdiff_t>(right + 1), std::uint8_t{1});
        for (std::size_t r = row >= 2 ? row - 2 : 0; r <= std::min(rows - 1, row + 2); ++r)
            std::fill(wanted.begin() + static_cast<std::ptrdiff_t>(r * columns + left),
                      wanted.begin() + static_cast<std::ptrdiff_t>(r * columns + right + 1), std::uint8_t{1});
    }
    for (const ListedStone& s : stones) {
        const std::size_t column = column_of(s.x);
        if (wanted_column[column] == 0) continue;
        if (wanted[row_of(s.y) * columns + column] != 0) near.push_back(cells.grid_stone(s));
    }
    return tally_isolated_among(near, pitch, poll, isolated);
}

}  // namespace

json write_component_evidence(const QualityComponent& c) {
    return json{{"pixels", c.pixels},
                {"box", json{{"x", c.min_x}, {"y", c.min_y}, {"width", c.box_width}, {"height", c.box_height}}},
                {"areaMM2", finite_or_null(c.area_mm2)}};
}

json write_quality_layout_check(const QualityLayoutCheck& post) {
    json bounds = nullptr;
    if (post.bounds) {
        bounds = json{{"x", finite_or_null(post.bounds->x)},
                      {"y", finite_or_null(post.bounds->y)},
                      {"width", finite_or_null(post.bounds->width)},
                      {"height", finite_or_null(post.bounds->height)}};
    }
    return json{{"stones", post.stones},
                {"missingComponents", post.missing_components},
                {"lowCoverageComponents", post.low_coverage_components},
                {"coveredPixels", post.covered_pixels},
                {"fragmentedColors", post.fragmented_colors},
                {"bounds", std::move(bounds)}};
}

std::uint64_t count_fragmented_colors(const std::unordered_map<std::string, std::uint64_t>& isolated,
                                      const std::unordered_map<std::string, std::uint64_t>& total) {
    std::uint64_t fragmented = 0;
    for (const auto& [key, count] : isolated) {
        const auto all = total.find(key);
        if (all == total.end() || all->second == 0) continue;
        if (count >= kFragmentedAtLeast && static_cast<double>(count) / static_cast<double>(all->second) > 0.5)
            ++fragmented;
    }
    return fragmented;
}

std::expected<QualityLayoutComparison, std::string> compare_quality_layout(const json& list,
                                                                           const QualityLayoutInputs& in,
                                                                           const CancelFlag& cancel) {
    if (!list.is_array() || list.size() > kMaxQualityStones) return fail("Unsupported quality stone list");
    const CancelPoll poll(cancel);
    const double hole = in.physical->hole;
    const double pitch = in.physical->pitch;
    // The stone grid's cells are one pitch wide, and a stone's cell only says where the isolation
    // search looks: its 5 x 5 cells reach 0.15 pitches beyond the search circle, so a cell taken
    // with the pitch's inverse (off by one only for a stone within rounding of a cell's edge) finds
    // the same neighbours as the quotient.
    ListedCells cells;
    cells.cells_per_mm = 1 / pitch;
    const double reach2 = (kIsolationPitches * pitch) * (kIsolationPitches * pitch);

    std::vector<ListedStone> stones;
    stones.reserve(list.size());
    ColorNumbers colors;
    Coverage coverage(in);
    std::vector<std::uint64_t> total(1, 0);  // stones by colour number
    Extremes extremes;
    const json::array_t& list_entries = list.get_ref<const json::array_t&>();
    const json* entries = list_entries.data();
    const std::size_t count = list_entries.size();
    for (std::size_t k = 0; k < count; ++k) {
        if (poll.raised()) return CancelPoll::cancelled();
        // Each entry waits on its object and then on the object's member nodes; a disc takes long
        // enough that the next entries' loads no longer overlap the current one's. So the object
        // of the entry 32 ahead is asked for (both lines: its size and tree ends, which the next
        // step waits on, can lie in the second), and the lines from the first member node on of
        // the entry 16 ahead, whose object has come by then: an entry's members and the colour's
        // text lie one after another from there. Only when memory is read changes.
        constexpr std::size_t kObjectAhead = 32;
        constexpr std::size_t kMembersAhead = 16;
        if (k + kObjectAhead < count) {
            if (const auto* later = entries[k + kObjectAhead].get_ptr<const json::object_t*>()) {
                __builtin_prefetch(later);
                __builtin_prefetch(reinterpret_cast<const char*>(later) + sizeof(json::object_t) - 8);
            }
        }
        if (k + kMembersAhead < count) {
            const auto* soon = entries[k + kMembersAhead].get_ptr<const json::object_t*>();
            if (soon != nullptr && !soon->empty()) {
                const char* first = reinterpret_cast<const char*>(&*soon->begin());
                __builtin_prefetch(first);
                __builtin_prefetch(first + 64);
                __builtin_prefetch(first + 128);
                __builtin_prefetch(first + 192);
                __builtin_prefetch(first + 256);
                __builtin_prefetch(first + 320);
            }
        }
        QualityStone stone;
        if (auto read = read_stone(entries[k], hole, colors, stone); !read) return std::unexpected(std::move(read.error()));
        if (auto drawn = draw_disc(stone, in, coverage, poll); !drawn) return std::unexpected(std::move(drawn.error()));
        ListedStone& listed = stones.emplace_back(ListedStone{stone.x, stone.y, stone.color, false});
        extremes.take(stone.x, stone.y, stone.radius);
        if (stone.color >= total.size()) total.resize(stone.color + 1, 0);
        ++total[stone.color];
        // Layouts list their stones row by row or along their lines, so a stone's predecessor is
        // mostly a near stone of its colour; the distance is the search's own sum, the same from
        // either stone, so it settles both without the search.
        if (k > 0) {
            ListedStone& before = stones[k - 1];
            if (before.color == stone.color &&
                (before.x - stone.x) * (before.x - stone.x) + (before.y - stone.y) * (before.y - stone.y) <= reach2)
                before.settled = listed.settled = true;
            if (!before.settled) cells.open.push_back(static_cast<std::uint32_t>(k - 1));  // no later stone settles it
        }
    }
    const auto [min_x, min_y] = extremes.least_edge();
    const auto [max_x, max_y] = extremes.greatest_edge();

    if (!stones.empty()) {
        if (!stones.back().settled) cells.open.push_back(static_cast<std::uint32_t>(stones.size() - 1));
        cells.finish(min_x, max_x, min_y, max_y);
    }

    // Coverage of the retained pixels, per component.
    const std::vector<std::uint64_t>& component_covered = coverage.per_component;
    const std::int64_t covered_pixels = coverage.pixels;
    std::int64_t missing = 0;
    std::int64_t low = 0;
    std::vector<QualityComponentCoverage> evidence;
    for (std::size_t k = 0; k < in.components.size(); ++k) {
        const QualityComponent& c = in.components[k];
        if (c.pixels < kTinyComponentPixels) continue;
        const double fraction = static_cast<double>(component_covered[k]) / static_cast<double>(c.pixels);
        if (component_covered[k] == 0) ++missing;
        else if (fraction < 0.1) ++low;
        if (evidence.size() < kMaxComponentEvidence) evidence.push_back({k, fraction});
    }

    std::optional<QualityBoundsMM> bounds;
    if (!stones.empty()) bounds = QualityBoundsMM{min_x, min_y, max_x - min_x, max_y - min_y};

    std::vector<std::uint64_t> isolated(total.size(), 0);
    if (auto tallied = tally_isolated_stones(stones, cells, pitch, poll, isolated); !tallied)
        return std::unexpected(std::move(tallied.error()));
    std::unordered_map<std::string, std::uint64_t> total_by_key;
    std::unordered_map<std::string, std::uint64_t> isolated_by_key;
    for (std::uint32_t c = 0; c < total.size(); ++c) {
        if (total[c] == 0) continue;
        total_by_key.emplace(colors.key(c), total[c]);
        if (isolated[c] != 0) isolated_by_key.emplace(colors.key(c), isolated[c]);
    }
    const std::uint64_t fragmented = count_fragmented_colors(isolated_by_key, total_by_key);

    QualityLayoutComparison out;
    out.post = QualityLayoutCheck{stones.size(), missing, low, covered_pixels, fragmented, bounds};
    out.evidence = std::move(evidence);
    const bool retained = in.foreground > 0;
    if (retained && stones.empty()) {
        out.findings.push_back(layout_finding(
            "empty-output", "The current layout has no stones despite retained source pixels.",
            "If Generate has not run for these settings, generate first. Otherwise review framing, size, sensitivity "
            "and stone size. This check does not regenerate or overwrite your layout."));
    }
    if (missing > 0 || low > 0) {
        out.findings.push_back(layout_finding(
            "coverage-review",
            std::to_string(missing) + " source components have no cutting-disc coverage; " + std::to_string(low) +
                " have less than 10%.",
            "Review the source and current layout side by side. Small intentional details may be missing, but noise "
            "can produce the same signal. Disc coverage is not a readability score; normal spacing leaves empty "
            "space."));
    }
    if (!stones.empty() && retained && stones.size() < 10) {
        out.findings.push_back(layout_finding(
            "sparse-output", "The current layout has fewer than 10 stones.",
            "This may be correct for small artwork. If detail is missing, review framing, physical size and smaller "
            "stones."));
    }
    if (!stones.empty() && retained && in.source_bounds) {
        const QualityBoundsMM& src = *in.source_bounds;
        const double ratio_w = std::fabs(src.width - (max_x - min_x)) / std::max(hole, src.width);
        const double ratio_h = std::fabs(src.height - (max_y - min_y)) / std::max(hole, src.height);
        if (std::max(ratio_w, ratio_h) > 0.2) {
            out.findings.push_back(layout_finding(
                "bounds-mismatch", "The current stone bounds differ substantially from the retained source bounds.",
                "Check whether thin terminals, margins, hidden layers or manual edits explain the difference. Source "
                "bounds use the current foreground settings; this does not prove a generation defect."));
        }
    }
    if (fragmented > 0) {
        out.findings.push_back(layout_finding(
            "fragmentation", std::to_string(fragmented) + " output colors have many isolated stones.",
            "Review color separation and application effort. Isolated accents or gradients can be intentional; this "
            "is not proof of a color error."));
    }
    return out;
}

}  // namespace corv
