#include "color/original_colors.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <emmintrin.h>

#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/oklab.hpp"
#include "color/oklab_lanes.hpp"
#include "color/requested_color_math.hpp"
#include "common/elapsed_time.hpp"
#include "common/failure.hpp"
#include "common/field_storage.hpp"
#include "common/finite_range.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// (db^2) + ((da^2) + (dL^2)), added in that order.
[[gnu::always_inline]] inline double original_distance_squared(const Oklab& p, const Oklab& q) {
    const double dl = p.L - q.L;
    const double da = p.a - q.a;
    const double db = p.b - q.b;
    return db * db + (da * da + dl * dl);
}

// The centres' coordinates two to a register, padded with the last centre (at most 64 centres).
struct CentreLanes {
    std::array<double, 64> L{}, a{}, b{};
    std::size_t count = 0;

    explicit CentreLanes(const std::vector<Oklab>& centres) : count(centres.size()) {
        for (std::size_t c = 0; c < 64; ++c) {
            const Oklab& q = centres[std::min(c, count - 1)];
            L[c] = q.L, a[c] = q.a, b[c] = q.b;
        }
    }

    // The nearest centre to p, the earliest on equal distances; each lane computes exactly
    // original_distance_squared. The distances of candidates and centres, both made from decoded
    // 8-bit colours, are never NaN and never -0, so the earliest centre at the smallest distance
    // is the first whose distance equals the smallest of them all (a padding lane repeats the
    // last centre, after it).
    std::size_t nearest(const Oklab& p) const {
        __m128d distance[32];
        const __m128d pl = _mm_set1_pd(p.L), pa = _mm_set1_pd(p.a), pb = _mm_set1_pd(p.b);
        __m128d smallest = _mm_set1_pd(std::numeric_limits<double>::infinity());
        const std::size_t pairs = (count + 1) / 2;
        for (std::size_t k = 0; k < pairs; ++k) {
            const __m128d dl = _mm_sub_pd(pl, _mm_loadu_pd(L.data() + 2 * k));
            const __m128d da = _mm_sub_pd(pa, _mm_loadu_pd(a.data() + 2 * k));
            const __m128d db = _mm_sub_pd(pb, _mm_loadu_pd(b.data() + 2 * k));
            const __m128d d = _mm_add_pd(_mm_mul_pd(db, db), _mm_add_pd(_mm_mul_pd(da, da), _mm_mul_pd(dl, dl)));
            distance[k] = d;
            smallest = _mm_min_pd(smallest, d);
        }
        smallest = _mm_min_pd(smallest, _mm_unpackhi_pd(smallest, smallest));
        smallest = _mm_unpacklo_pd(smallest, smallest);
        for (std::size_t k = 0;; ++k) {
            const int equal = _mm_movemask_pd(_mm_cmpeq_pd(distance[k], smallest));
            if (equal != 0) return 2 * k + ((equal & 1) != 0 ? 0 : 1);
        }
    }

    // nearest with four centres to a register, for processors with the root lanes: each lane
    // computes the same distance, so the same centre is found.
    [[gnu::always_inline, CORV_LANES_TARGET]] std::size_t nearest_in_quads(const Oklab& p) const {
        __m256d distance[16];
        const __m256d pl = _mm256_set1_pd(p.L), pa = _mm256_set1_pd(p.a), pb = _mm256_set1_pd(p.b);
        __m256d smallest = _mm256_set1_pd(std::numeric_limits<double>::infinity());
        const std::size_t quads = (count + 3) / 4;
        for (std::size_t k = 0; k < quads; ++k) {
            const __m256d dl = _mm256_sub_pd(pl, _mm256_loadu_pd(L.data() + 4 * k));
            const __m256d da = _mm256_sub_pd(pa, _mm256_loadu_pd(a.data() + 4 * k));
            const __m256d db = _mm256_sub_pd(pb, _mm256_loadu_pd(b.data() + 4 * k));
            const __m256d d =
                _mm256_add_pd(_mm256_mul_pd(db, db), _mm256_add_pd(_mm256_mul_pd(da, da), _mm256_mul_pd(dl, dl)));
            distance[k] = d;
            smallest = _mm256_min_pd(smallest, d);
        }
        smallest = _mm256_min_pd(smallest, _mm256_permute2f128_pd(smallest, smallest, 0x01));
        smallest = _mm256_min_pd(smallest, _mm256_permute_pd(smallest, 0x5));
        for (std::size_t k = 0;; ++k) {
            const int equal = _mm256_movemask_pd(_mm256_cmp_pd(distance[k], smallest, _CMP_EQ_OQ));
            if (equal != 0) return 4 * k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(equal)));
        }
    }
};

// A distinct sampled colour (0xRRGGBB), how many points sampled it, and its Oklab.
struct Candidate {
    std::uint32_t rgb;
    double count;
    Oklab lab;
};

// A candidate's count-weighted Oklab added to the sums of its centre.
[[gnu::always_inline]] inline void add_to_centre(const Candidate& c, std::size_t centre, Oklab* sums, double* weights) {
    const double w = c.count;
    sums[centre].L += w * c.lab.L;
    sums[centre].a += w * c.lab.a;
    sums[centre].b += w * c.lab.b;
    weights[centre] += w;
}

// One refinement round's assignment: each candidate's nearest centre, in candidate order, and the
// sums of each centre's candidates in that order.
void assign_candidates(const CentreLanes& lanes, const std::vector<Candidate>& candidates, std::size_t* next,
                       Oklab* sums, double* weights) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        next[i] = lanes.nearest(candidates[i].lab);
        add_to_centre(candidates[i], next[i], sums, weights);
    }
}

// The same through nearest_in_quads.
[[gnu::noinline, CORV_LANES_TARGET]] void assign_candidates_in_quads(const CentreLanes& lanes,
                                                                    const std::vector<Candidate>& candidates,
                                                                    std::size_t* next, Oklab* sums, double* weights) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        next[i] = lanes.nearest_in_quads(candidates[i].lab);
        add_to_centre(candidates[i], next[i], sums, weights);
    }
}

// The candidates' Oklab under the rounded root through the root lanes: oklab_from_linear_channels
// of their decoded channels, to the bit.
[[gnu::noinline, CORV_LANES_TARGET]] void convert_candidates_lanes(std::vector<Candidate>& candidates, const double* linear) {
    for (Candidate& c : candidates) {
        const __m256d lab = oklab_lanes_from_linear(linear[c.rgb >> 16], linear[(c.rgb >> 8) & 0xff], linear[c.rgb & 0xff]);
        _mm_storeu_pd(&c.lab.L, _mm256_castpd256_pd128(lab));
        _mm_store_sd(&c.lab.b, _mm256_extractf128_pd(lab, 1));
    }
}

// The positions of `colours` (0xRRGGBB) in ascending order of their values, equal values in
// position order: two stable passes of twelve bits.
std::vector<std::uint32_t> points_by_colour(const std::vector<std::uint32_t>& colours) {
    std::vector<std::uint32_t> order(colours.size()), passed(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) passed[i] = static_cast<std::uint32_t>(i);
    for (const unsigned shift : {0u, 12u}) {
        std::array<std::uint32_t, 4097> start{};
        for (const std::uint32_t c : colours) ++start[((c >> shift) & 0xfff) + 1];
        for (std::size_t b = 0; b < 4096; ++b) start[b + 1] += start[b];
        for (const std::uint32_t i : passed) order[start[(colours[i] >> shift) & 0xfff]++] = i;
        std::swap(order, passed);
    }
    return passed;
}

// A pixel bound from a double: clamped in floating point first, so no conversion is out of range.
std::int64_t bound(double v, std::int64_t low, std::int64_t high) {
    if (std::isnan(v)) return low;
    return static_cast<std::int64_t>(std::clamp(v, static_cast<double>(low), static_cast<double>(high)));
}

// One point's footprint in pixels: its centre and radii, its centre pixel, its bounding rows and
// columns, and more than the rounding of its rows' run ends, in columns.
struct Footprint {
    double px, py, rx, ry, slack;
    std::int64_t cx, cy, row0, row1, col0, col1;
};

Footprint footprint_of(const FootprintPoint& p, const FootprintOptions& o, std::int64_t width, std::int64_t height) {
    const double W = static_cast<double>(width);
    const double H = static_cast<double>(height);
    const double d = p.diameter.value_or(o.diameter);
    Footprint f{};
    f.px = p.x * W / o.width;
    f.py = p.y * H / o.height;
    f.rx = (d * W / o.width) * 0.5;
    f.ry = (d * H / o.height) * 0.5;
    f.cx = bound(std::floor(f.px), 0, width - 1);
    f.cy = bound(std::floor(f.py), 0, height - 1);
    f.row0 = std::max<std::int64_t>(bound(std::ceil(f.py - f.ry), -1, height + 1), 0);
    f.row1 = std::min(std::max<std::int64_t>(bound(std::ceil(f.py + f.ry), -1, height + 1), 0), height);
    f.col0 = std::max<std::int64_t>(bound(std::ceil(f.px - f.rx), -1, width + 1), 0);
    f.col1 = std::min(std::max<std::int64_t>(bound(std::ceil(f.px + f.rx), -1, width + 1), 0), width);
    f.slack = (std::fabs(f.px) + f.rx + 1) * 0x1p-40;
    return f;
}

// The counted columns [first, end) of one row of a footprint, empty (first >= end) when it has none.
struct RowRun {
    std::int64_t first, end;
};

// The counted columns of `row` of the footprint.
[[gnu::always_inline]] inline RowRun row_run(const Footprint& f, std::int64_t row) {
    const double dy = ((static_cast<double>(row) + 0.5) - f.py) / f.ry;
    const double dy2 = dy * dy;
    // dx never decreases along the row, so dx * dx + dy * dy <= 1 holds on one run of
    // columns: found from both ends with the same test, it is walked without the test.
    const auto inside = [&](std::int64_t col) {
        const double dx = ((static_cast<double>(col) + 0.5) - f.px) / f.rx;
        return dx * dx + dy2 <= 1;
    };
    // The searches start past the columns farther from px than rx * sqrt(1 + 2^-40 - dy2)
    // and the slack: there dx * dx + dy2 exceeds 1 by about 2^-41 at least, far more than
    // its rounding, so the test fails on every one of them (on every column when no
    // distance is that short).
    const double reach = (1 + 0x1p-40) - dy2;
    if (!(reach > 0)) return {0, 0};
    const double half = f.rx * std::sqrt(reach);
    const double low = ((f.px - half) - 0.5) - f.slack;
    const double high = ((f.px + half) - 0.5) + f.slack;
    const std::int64_t col0 = f.col0, col1 = f.col1;
    std::int64_t first = low >= static_cast<double>(col0) ? std::min(static_cast<std::int64_t>(std::min(low, static_cast<double>(col1))) + 1, col1) : col0;
    while (first < col1 && !inside(first)) ++first;
    std::int64_t end = high < static_cast<double>(col1) ? std::max(static_cast<std::int64_t>(std::max(high, static_cast<double>(col0) - 2)) + 1, col0) : col1;
    while (end > first && !inside(end - 1)) --end;
    return {first, end};  // empty also when the columns start past the last one
}

// Calls run(pixel, end) with the counted columns [pixel, end) (4 bytes each, R, G, B, A) of every
// row of the footprint that has any, in visiting order, after asking stopped() at the start of every
// row; false once stopped() holds.
//
// The runs of a batch of rows are found before any is walked: each row's run is a chain of
// divisions and a root that depends on no other row, so the chains of a batch overlap, where found
// between two walks each waited for the last walk's sums.
template <class Stopped, class Run>
[[gnu::always_inline]] inline bool walk_footprint_rows(const Footprint& f, const std::uint8_t* rgba, std::size_t width,
                                                       Stopped stopped, Run run) {
    constexpr std::int64_t kBatch = 16;
    std::array<RowRun, kBatch> runs;
    for (std::int64_t batch = f.row0; batch < f.row1; batch += kBatch) {
        const std::int64_t rows = std::min(kBatch, f.row1 - batch);
        for (std::int64_t k = 0; k < rows; ++k) runs[static_cast<std::size_t>(k)] = row_run(f, batch + k);
        for (std::int64_t k = 0; k < rows; ++k) {
            if (stopped()) return false;
            const RowRun r = runs[static_cast<std::size_t>(k)];
            if (r.first >= r.end) continue;
            const std::int64_t row = batch + k;
            const std::uint8_t* const line = rgba + 4 * static_cast<std::size_t>(row) * width;
            if (row + 1 < f.row1) {
                const std::uint8_t* next = line + 4 * width + 4 * static_cast<std::size_t>(r.first);
                for (std::int64_t col = r.first; col < r.end; col += 16, next += 64) __builtin_prefetch(next);
            }
            run(line + 4 * r.first, line + 4 * r.end);
        }
    }
    return true;
}

// The 24-bit colours the footprints meet (0xRRGGBB), a bit each in words of 64 colours: the colour
// without its low six bits picks the word. `before` counts the colours met in all lower words, so a
// met colour's place among the met colours, in ascending order, is its word's count plus the bits
// below its own; its Oklab is converted once into that place. 2^18 words of 16 bytes (4 MiB), against
// a table of places for every colour (64 MiB), and the places are written densely, in colour order.
struct ColourWord {
    std::uint64_t met;
    std::uint32_t before;
};
constexpr std::size_t kColourWords = std::size_t{1} << 18;
constexpr std::size_t kColourWordsBytes = kColourWords * sizeof(ColourWord);

// Notes colour `key` as met; the first bit set in a word notes the word in `words_met` (a bit a
// word).
[[gnu::always_inline]] inline void note_colour(ColourWord* words, std::uint64_t* words_met, std::uint32_t key) {
    std::uint64_t& met = words[key >> 6].met;
    if (met == 0) words_met[key >> 12] |= std::uint64_t{1} << ((key >> 6) & 63);
    met |= std::uint64_t{1} << (key & 63);
}

// Notes the colours of the counted pixels of [pixel, end).
[[gnu::noinline]] void note_row(const std::uint8_t* pixel, const std::uint8_t* end, ColourWord* words,
                                std::uint64_t* words_met) {
    for (; pixel != end; pixel += 4) {
        std::uint32_t word;
        std::memcpy(&word, pixel, 4);
        // The word is 0xAABBGGRR: alpha in its top byte, and reversed it is 0xRRGGBBAA.
        if (word >= (std::uint32_t{49} << 24)) note_colour(words, words_met, __builtin_bswap32(word) >> 8);
    }
}

// The Oklab places of the met colours, in their order (see ColourWord); one place more than the
// colours, so that a place may be loaded as a whole register of four doubles.
struct ColourPlaces {
    const ColourWord* words;
    const Oklab* places;

    [[gnu::always_inline]] std::size_t index_of(std::uint32_t key) const {
        const ColourWord& w = words[key >> 6];
        const std::uint64_t below = w.met & ((std::uint64_t{1} << (key & 63)) - 1);
        return w.before + static_cast<std::size_t>(__builtin_popcountll(below));
    }
};

// convert(key, place) for every met colour of the `listed` words of `met_words`, with its place.
template <class Convert>
[[gnu::always_inline]] inline void for_each_met_colour(const ColourWord* words, const std::uint32_t* met_words,
                                                       std::size_t listed, Oklab* places, Convert convert) {
    for (std::size_t i = 0; i < listed; ++i) {
        const std::uint32_t w = met_words[i];
        std::uint64_t bits = words[w].met;
        Oklab* place = places + words[w].before;
        for (; bits != 0; bits &= bits - 1, ++place)
            convert((w << 6) | static_cast<std::uint32_t>(__builtin_ctzll(bits)), *place);
    }
}

// The Oklab of the met colours of the `listed` words of `met_words` into their places, through the
// scalar conversion.
void convert_words(const ColourWord* words, const std::uint32_t* met_words, std::size_t listed, Oklab* places,
                   const double* linear, bool rounded) {
    for_each_met_colour(words, met_words, listed, places, [&](std::uint32_t key, Oklab& place) {
        place = oklab_from_linear(linear[key >> 16], linear[(key >> 8) & 0xff], linear[key & 0xff], rounded);
    });
}

// The conversion of convert_words_lanes: each place is stored as its three doubles.
struct LanesConversion {
    const double* linear;
    [[CORV_LANES_TARGET]] void operator()(std::uint32_t key, Oklab& place) const {
        const __m256d lab = oklab_lanes_from_linear(linear[key >> 16], linear[(key >> 8) & 0xff], linear[key & 0xff]);
        _mm_storeu_pd(&place.L, _mm256_castpd256_pd128(lab));
        _mm_store_sd(&place.b, _mm256_extractf128_pd(lab, 1));
    }
};

// (m[0] x + m[1] y) + m[2] z in each lane, as the conversions add a matrix row's products.
[[gnu::always_inline, CORV_LANES_TARGET]] inline __m256d row_of_lanes(const std::array<double, 3>& m, __m256d x, __m256d y,
                                                                      __m256d z) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[0]), x), _mm256_mul_pd(_mm256_set1_pd(m[1]), y)),
                         _mm256_mul_pd(_mm256_set1_pd(m[2]), z));
}

// The same on eight lanes.
[[gnu::always_inline, CORV_WIDE_LANES_TARGET]] inline __m512d row_of_wide_lanes(const std::array<double, 3>& m, __m512d x,
                                                                                __m512d y, __m512d z) {
    return _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(m[0]), x), _mm512_mul_pd(_mm512_set1_pd(m[1]), y)),
                         _mm512_mul_pd(_mm512_set1_pd(m[2]), z));
}

// The Oklab of four colours (0xRRGGBB) under the rounded root into places[0..3], a colour a lane:
// each lane takes oklab_from_linear's operations in its order, nothing fused, so each place is
// the scalar form's to the bit. The three roots of a colour are three lanes of three independent
// root computations, where one colour at a time leaves a lane of each root idle and its chain of
// divisions waiting on the last.
[[gnu::noinline, CORV_LANES_TARGET]] void convert_four_lanes(const std::uint32_t* keys, Oklab* places,
                                                             const double* linear) {
    constexpr auto& C = kConesFromLinear;
    constexpr auto& M = kOklabFromConeRoots;
    const __m256d r = _mm256_setr_pd(linear[keys[0] >> 16], linear[keys[1] >> 16], linear[keys[2] >> 16], linear[keys[3] >> 16]);
    const __m256d g = _mm256_setr_pd(linear[(keys[0] >> 8) & 0xff], linear[(keys[1] >> 8) & 0xff],
                                     linear[(keys[2] >> 8) & 0xff], linear[(keys[3] >> 8) & 0xff]);
    const __m256d b = _mm256_setr_pd(linear[keys[0] & 0xff], linear[keys[1] & 0xff], linear[keys[2] & 0xff], linear[keys[3] & 0xff]);
    const __m256d l_root = cbrt_rounded_lanes(row_of_lanes(C[0], r, g, b));
    const __m256d m_root = cbrt_rounded_lanes(row_of_lanes(C[1], r, g, b));
    const __m256d s_root = cbrt_rounded_lanes(row_of_lanes(C[2], r, g, b));
    alignas(32) double lab[3][4];
    _mm256_store_pd(lab[0], row_of_lanes(M[0], l_root, m_root, s_root));
    _mm256_store_pd(lab[1], row_of_lanes(M[1], l_root, m_root, s_root));
    _mm256_store_pd(lab[2], row_of_lanes(M[2], l_root, m_root, s_root));
    for (std::size_t k = 0; k < 4; ++k) places[k] = {lab[0][k], lab[1][k], lab[2][k]};
}

// convert_four_lanes for eight colours on processors with 64-byte registers: the same operations
// lane by lane, half the instructions.
[[gnu::noinline, CORV_WIDE_LANES_TARGET]] void convert_eight_wide(const std::uint32_t* keys, Oklab* places,
                                                                  const double* linear) {
    constexpr auto& C = kConesFromLinear;
    constexpr auto& M = kOklabFromConeRoots;
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys));
    const __m256i byte = _mm256_set1_epi32(0xff);
    const __m512d r = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xff, _mm256_srli_epi32(key, 16), linear, 8);
    const __m512d g = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xff, _mm256_and_si256(_mm256_srli_epi32(key, 8), byte), linear, 8);
    const __m512d b = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xff, _mm256_and_si256(key, byte), linear, 8);
    const __m512d l_root = cbrt_rounded_wide(row_of_wide_lanes(C[0], r, g, b));
    const __m512d m_root = cbrt_rounded_wide(row_of_wide_lanes(C[1], r, g, b));
    const __m512d s_root = cbrt_rounded_wide(row_of_wide_lanes(C[2], r, g, b));
    alignas(64) double lab[3][8];
    _mm512_store_pd(lab[0], row_of_wide_lanes(M[0], l_root, m_root, s_root));
    _mm512_store_pd(lab[1], row_of_wide_lanes(M[1], l_root, m_root, s_root));
    _mm512_store_pd(lab[2], row_of_wide_lanes(M[2], l_root, m_root, s_root));
    for (std::size_t k = 0; k < 8; ++k) places[k] = {lab[0][k], lab[1][k], lab[2][k]};
}

// The met colours (0xRRGGBB) in ascending order, a batch at a time. Their places follow one another
// in that order (see ColourWord), so a batch's colours go to as many places in a row.
class MetColourBatches {
public:
    static constexpr std::size_t kBatch = 256;

    MetColourBatches(const ColourWord* words, const std::uint32_t* met_words, std::size_t listed)
        : words_(words), met_words_(met_words), listed_(listed) {}

    // The next batch into keys (kBatch of them but for the last batch); how many, 0 at the end.
    std::size_t next(std::uint32_t* keys) {
        std::size_t n = 0;
        while (n < kBatch) {
            if (bits_ == 0) {
                if (word_ == listed_) break;
                current_ = met_words_[word_++];
                bits_ = words_[current_].met;
                continue;
            }
            keys[n++] = (current_ << 6) | static_cast<std::uint32_t>(__builtin_ctzll(bits_));
            bits_ &= bits_ - 1;
        }
        return n;
    }

private:
    const ColourWord* words_;
    const std::uint32_t* met_words_;
    std::size_t listed_;
    std::size_t word_ = 0;
    std::uint32_t current_ = 0;
    std::uint64_t bits_ = 0;
};

// convert_words under the rounded root through `convert_group`, which converts `group` colours at a
// time (convert_four_lanes, convert_eight_wide), the last few through the root lanes one at a time:
// the same values to the bit.
template <std::size_t group, void (*convert_group)(const std::uint32_t*, Oklab*, const double*)>
void convert_words_in_groups(const ColourWord* words, const std::uint32_t* met_words, std::size_t listed, Oklab* places,
                             const double* linear) {
    MetColourBatches batches(words, met_words, listed);
    std::array<std::uint32_t, MetColourBatches::kBatch> keys;
    for (std::size_t n; (n = batches.next(keys.data())) != 0; places += n) {
        std::size_t k = 0;
        for (; k + group <= n; k += group) convert_group(keys.data() + k, places + k, linear);
        for (; k < n; ++k) LanesConversion{linear}(keys[k], places[k]);
    }
}

// The alpha-weighted Oklab sums of a footprint, added in the pixels' visiting order.
struct FootprintSums {
    double l = 0, a = 0, b = 0, w = 0;
};

// Adds the counted pixels of [pixel, end) to `sums`. Kept out of line so that its loop keeps its
// values in registers.
[[gnu::noinline]] void add_row(const std::uint8_t* pixel, const std::uint8_t* end, const ColourPlaces& colours,
                               const double* weight, FootprintSums& sums) {
    const ColourPlaces c = colours;
    double sl = sums.l, sa = sums.a, sb = sums.b, sw = sums.w;
    for (; pixel != end; pixel += 4) {
        std::uint32_t word;
        std::memcpy(&word, pixel, 4);
        const std::uint32_t key = __builtin_bswap32(word) >> 8;
        if (word >= (std::uint32_t{255} << 24)) {
            // The weight is 255 / 255 = 1, and 1 * v is v to the bit.
            const Oklab& lab = c.places[c.index_of(key)];
            sl += lab.L;
            sa += lab.a;
            sb += lab.b;
            sw += 1.0;
        } else if (word >= (std::uint32_t{49} << 24)) {
            const Oklab& lab = c.places[c.index_of(key)];
            const double w = weight[word >> 24];
            sl += w * lab.L;
            sa += w * lab.a;
            sb += w * lab.b;
            sw += w;
        }
    }
    sums = {sl, sa, sb, sw};
}

#define CORV_WALK_LANES_TARGET gnu::target("avx2,popcnt,bmi2")

// Whether this processor runs add_row_lanes.
bool has_walk_lanes() {
    return cpu_has_avx2() && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi2");
}

// add_row with the sums as the lanes of one register, L, a, b and the weight, each added as add_row
// adds it (w * 1 is w): an opaque pixel's place is loaded as one register with 1 in its fourth lane.
[[gnu::noinline, CORV_WALK_LANES_TARGET]] void add_row_lanes(const std::uint8_t* pixel, const std::uint8_t* end,
                                                            const ColourPlaces& colours, const double* weight,
                                                            FootprintSums& sums) {
    const ColourPlaces c = colours;
    __m256d total = _mm256_setr_pd(sums.l, sums.a, sums.b, sums.w);
    const __m256d one = _mm256_set1_pd(1.0);
    for (; pixel != end; pixel += 4) {
        std::uint32_t word;
        std::memcpy(&word, pixel, 4);
        const std::uint32_t key = __builtin_bswap32(word) >> 8;
        if (word >= (std::uint32_t{49} << 24)) {
            const __m256d lab = _mm256_blend_pd(_mm256_loadu_pd(&c.places[c.index_of(key)].L), one, 0x8);
            if (word >= (std::uint32_t{255} << 24)) total = _mm256_add_pd(total, lab);
            else total = _mm256_add_pd(total, _mm256_mul_pd(lab, _mm256_set1_pd(weight[word >> 24])));
        }
    }
    alignas(32) double out[4];
    _mm256_store_pd(out, total);
    sums = {out[0], out[1], out[2], out[3]};
}

// The tiles of pixels that order the footprints' visits (by their centres) and that the colours
// are noted by when the footprints cover them densely.
constexpr std::size_t kTileRows = 16;
constexpr std::size_t kTileColumns = 64;

// How many footprints ahead of the one walked the walks ask for their points: the visiting order is
// not the request's, and a point read only when its walk starts was a miss the walk waited on.
constexpr std::size_t kPointsAhead = 8;

// The block of colour words, cleared again for the next call when it ends.
struct ColourWordsBlock {
    ColourWord* words = static_cast<ColourWord*>(take_cleared_block(kColourWordsBytes));
    std::vector<std::uint64_t> met = std::vector<std::uint64_t>(kColourWords / 64, 0);
    ColourWordsBlock() = default;
    ColourWordsBlock(const ColourWordsBlock&) = delete;
    ColourWordsBlock& operator=(const ColourWordsBlock&) = delete;
    ~ColourWordsBlock() {
        for (std::size_t s = 0; s < met.size(); ++s)
            for (std::uint64_t bits = met[s]; bits != 0; bits &= bits - 1)
                words[s * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))] = ColourWord{};
        keep_cleared_block(words, kColourWordsBytes);
    }
};

// The places of the met colours, written densely from the first: on small pages (a fresh huge page
// first needs the system to find and clear it, which on a virtual machine has cost several times
// the faults of its small pages), kept for the next call of about as many colours, so that such a
// call writes its places in pages already mapped; the idle program leaves them for the system to
// take back under memory pressure.
class PlacesBlock {
public:
    explicit PlacesBlock(std::size_t count)
        : bytes_(count * sizeof(Oklab)), places_(static_cast<Oklab*>(allocate_small_paged(bytes_))) {}
    PlacesBlock(const PlacesBlock&) = delete;
    PlacesBlock& operator=(const PlacesBlock&) = delete;
    ~PlacesBlock() { free_small_paged(places_, bytes_); }
    Oklab* data() const { return places_; }

private:
    std::size_t bytes_;
    Oklab* places_;
};

// The pixel at v, within [0, size]: a NaN (an infinite centre less an infinite reach, after a frame
// of a subnormal width) counts as 0.
std::size_t pixel_within(double v, double size) { return v > 0 ? static_cast<std::size_t>(std::min(v, size)) : 0; }

// [low, high) of pixels holding every pixel within `reach` of `centre`, within [0, size).
std::pair<std::size_t, std::size_t> pixels_around(double centre, double reach, double size) {
    return {pixel_within(centre - reach - 1, size), pixel_within(centre + reach + 2, size)};
}

// Samples every point's footprint into `targets` (its colour as 0xRRGGBB, in request order);
// false once cancelled.
//
// The colours the footprints count are noted first (a few more when whole tiles are noted), then
// converted into their places in colour order, then every footprint summed from its places in its
// visiting order.
bool sample_footprints(const OriginalColorRequest& rq, ColorMathProfile profile, original_color_kernels::Kernel kernel,
                       const CancelFlag& cancel, std::vector<std::uint32_t>& targets) {
    using original_color_kernels::Kernel;
    const FootprintOptions& o = rq.options;
    const double W = static_cast<double>(rq.width);
    const double H = static_cast<double>(rq.height);
    const auto width = static_cast<std::int64_t>(rq.width);
    const auto height = static_cast<std::int64_t>(rq.height);
    const std::size_t points = rq.points.size();

    // The footprints are visited by the tiles of their centres, tile by tile along each band of
    // rows, so that neighbouring footprints, whose pixels and colours overlap, are walked one after
    // another. Each footprint's box (a few pixels more) marks the tiles it covers, by the corners of
    // a grid of differences.
    const std::size_t tile_columns = (rq.width + kTileColumns - 1) / kTileColumns;
    const std::size_t tile_rows = (rq.height + kTileRows - 1) / kTileRows;
    const std::size_t tiles = tile_columns * tile_rows;
    std::vector<std::uint32_t> tile_of(points);
    std::vector<std::uint32_t> tile_start(tiles + 1, 0);
    std::vector<std::int32_t> covering((tile_rows + 1) * (tile_columns + 1), 0);
    double box_pixels = 0;
    for (std::size_t i = 0; i < points; ++i) {
        const FootprintPoint& p = rq.points[i];
        const double d = p.diameter.value_or(o.diameter);
        const double px = p.x * W / o.width, py = p.y * H / o.height;
        const auto [x0, x1] = pixels_around(px, (d * W / o.width) * 0.5, W);
        const auto [y0, y1] = pixels_around(py, (d * H / o.height) * 0.5, H);
        const std::size_t cx = pixel_within(px, W - 1), cy = pixel_within(py, H - 1);
        tile_of[i] = static_cast<std::uint32_t>((cy / kTileRows) * tile_columns + cx / kTileColumns);
        ++tile_start[tile_of[i] + 1];
        if (x0 >= x1 || y0 >= y1) continue;
        box_pixels += static_cast<double>((x1 - x0) * (y1 - y0));
        const std::size_t tx0 = x0 / kTileColumns, tx1 = (x1 - 1) / kTileColumns + 1;
        const std::size_t ty0 = y0 / kTileRows, ty1 = (y1 - 1) / kTileRows + 1;
        ++covering[ty0 * (tile_columns + 1) + tx0];
        --covering[ty0 * (tile_columns + 1) + tx1];
        --covering[ty1 * (tile_columns + 1) + tx0];
        ++covering[ty1 * (tile_columns + 1) + tx1];
    }
    for (std::size_t t = 0; t < tiles; ++t) tile_start[t + 1] += tile_start[t];
    std::vector<std::uint32_t> order(points);
    for (std::size_t i = 0; i < points; ++i) order[tile_start[tile_of[i]]++] = static_cast<std::uint32_t>(i);
    tile_of = {};
    tile_start = {};
    // The covered tiles (a count above 0 after the sums along rows and columns), and their pixels.
    double covered_pixels = 0;
    for (std::size_t ty = 0; ty <= tile_rows; ++ty) {
        for (std::size_t tx = 0; tx <= tile_columns; ++tx) {
            std::int32_t& c = covering[ty * (tile_columns + 1) + tx];
            if (tx > 0) c += covering[ty * (tile_columns + 1) + tx - 1];
            if (ty > 0) c += covering[(ty - 1) * (tile_columns + 1) + tx];
            if (tx > 0 && ty > 0) c -= covering[(ty - 1) * (tile_columns + 1) + tx - 1];
        }
    }
    for (std::size_t ty = 0; ty < tile_rows; ++ty) {
        for (std::size_t tx = 0; tx < tile_columns; ++tx) {
            if (covering[ty * (tile_columns + 1) + tx] <= 0) continue;
            covered_pixels += static_cast<double>((std::min((tx + 1) * kTileColumns, rq.width) - tx * kTileColumns) *
                                                  (std::min((ty + 1) * kTileRows, rq.height) - ty * kTileRows));
        }
    }
    // Noting the colours of whole covered tiles reads each pixel once, where the footprints would
    // read most pixels several times; it also notes colours no footprint counts, which costs
    // conversions, so it is taken only where the tiles hold no more pixels than the boxes.
    const bool by_tiles = covered_pixels <= box_pixels;

    bool stop = false;
    const auto stopped = [&] {
        stop = stop || is_cancelled(cancel);
        return stop;
    };
    const std::uint8_t* const rgba = rq.rgba.data();
    const std::size_t columns = rq.width;
    ColourWordsBlock colour_words;
    ColourWord* const words = colour_words.words;
    std::uint64_t* const words_met = colour_words.met.data();

    const auto mark = [&] {
        if (by_tiles) {
            for (std::size_t ty = 0; ty < tile_rows; ++ty) {
                for (std::size_t row = ty * kTileRows; row < std::min((ty + 1) * kTileRows, rq.height); ++row) {
                    if (stopped()) return;
                    const std::uint8_t* const line = rgba + 4 * row * columns;
                    const std::int32_t* const covered = covering.data() + ty * (tile_columns + 1);
                    for (std::size_t tx = 0; tx < tile_columns;) {
                        if (covered[tx] <= 0) {
                            ++tx;
                            continue;
                        }
                        const std::size_t first = tx;
                        while (tx < tile_columns && covered[tx] > 0) ++tx;
                        note_row(line + 4 * first * kTileColumns, line + 4 * std::min(tx * kTileColumns, columns), words,
                                 words_met);
                    }
                }
            }
            return;
        }
        for (std::size_t i = 0; i < points; ++i) {
            if (stopped()) return;
            if (i + kPointsAhead < points) __builtin_prefetch(&rq.points[order[i + kPointsAhead]]);
            const Footprint f = footprint_of(rq.points[order[i]], o, width, height);
            const bool walked = walk_footprint_rows(f, rgba, columns, stopped, [&](const std::uint8_t* pixel, const std::uint8_t* end) {
                note_row(pixel, end, words, words_met);
            });
            if (!walked) return;
        }
    };
    mark();
    if (stop) return false;

    // Counts the colours before each met word, lists the met words in ascending order and reserves
    // the places.
    std::vector<std::uint32_t> met_words;
    std::size_t listed = 0;
    for (const std::uint64_t bits : colour_words.met) listed += static_cast<std::size_t>(__builtin_popcountll(bits));
    met_words.reserve(listed);
    std::uint32_t count = 0;
    for (std::size_t s = 0; s < colour_words.met.size(); ++s) {
        for (std::uint64_t bits = colour_words.met[s]; bits != 0; bits &= bits - 1) {
            const auto w = static_cast<std::uint32_t>(s * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
            words[w].before = count;
            count += static_cast<std::uint32_t>(__builtin_popcountll(words[w].met));
            met_words.push_back(w);
        }
    }
    const PlacesBlock places(std::size_t{count} + 1);

    const std::array<double, 256> linear = linear_channel_table(profile);
    const bool rounded = uses_rounded_cube_root(profile);
    if (rounded && kernel == Kernel::eight_lanes)
        convert_words_in_groups<8, convert_eight_wide>(words, met_words.data(), met_words.size(), places.data(), linear.data());
    else if (rounded && kernel == Kernel::four_lanes)
        convert_words_in_groups<4, convert_four_lanes>(words, met_words.data(), met_words.size(), places.data(), linear.data());
    else convert_words(words, met_words.data(), met_words.size(), places.data(), linear.data(), rounded);

    std::array<double, 256> weight{};
    for (std::size_t alpha = 0; alpha < weight.size(); ++alpha) weight[alpha] = static_cast<double>(alpha) / 255.0;
    const bool walk_lanes = kernel != Kernel::plain && has_walk_lanes();
    const ColourPlaces colours{words, places.data()};
    for (std::size_t i = 0; i < points; ++i) {
        if (stopped()) return false;
        const std::uint32_t point = order[i];
        if (i + kPointsAhead < points) __builtin_prefetch(&rq.points[order[i + kPointsAhead]]);
        const Footprint f = footprint_of(rq.points[point], o, width, height);
        FootprintSums sums;
        const bool walked = walk_footprint_rows(f, rgba, columns, stopped, [&](const std::uint8_t* pixel, const std::uint8_t* end) {
            if (walk_lanes) add_row_lanes(pixel, end, colours, weight.data(), sums);
            else add_row(pixel, end, colours, weight.data(), sums);
        });
        if (!walked) return false;
        if (sums.w != 0) {
            targets[point] = oklab_to_rgb24({sums.l / sums.w, sums.a / sums.w, sums.b / sums.w}, profile);
        } else {
            const std::uint8_t* pixel = rgba + 4 * (static_cast<std::size_t>(f.cy) * columns + static_cast<std::size_t>(f.cx));
            targets[point] = (std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2];
        }
    }
    return true;
}

}  // namespace

namespace original_color_kernels {

bool supported(Kernel kernel) {
    switch (kernel) {
        case Kernel::plain: return true;
        case Kernel::four_lanes: return has_root_lanes();
        case Kernel::eight_lanes: return has_wide_root_lanes();
    }
    return false;
}

std::expected<json, std::string> analyze_with(Kernel kernel, const OriginalColorRequest& rq, const CancelFlag& cancel) {
    const auto started = std::chrono::steady_clock::now();
    if (is_cancelled(cancel)) return fail(kOriginalColorCancelled);
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(rq.width, rq.height, &n)) return fail("Original-color dimensions overflow");
    if (rq.schema != 1 || rq.algorithm != kOriginalColorAlgorithm || rq.height > 10'000 || rq.width > 10'000 || n == 0 ||
        n > 4'000'000)
        return fail("Unsupported original-color contract");
    if (rq.rgba.size() != n * 4 || rq.points.size() > 100'000 || (rq.cap == 0 && !rq.points.empty()) || rq.cap > 64)
        return fail("Unsupported original-color contract");
    const FootprintOptions& o = rq.options;
    bool physical = std::isfinite(o.width) && std::isfinite(o.height) && std::isfinite(o.diameter) && o.width > 0 &&
                    o.width <= 600 && o.height > 0 && o.height <= 600 && o.diameter >= 0.8 && o.diameter <= 12;
    for (const FootprintPoint& p : rq.points) {
        if (!physical) break;
        physical = finite_within(p.x, -1200, 1200) && finite_within(p.y, -1200, 1200) && (!p.diameter || finite_within(*p.diameter, 0.8, 12));
    }
    if (!physical) return fail("Unsupported original-color physical settings");
    auto profile = requested_color_math_profile(rq.math_profile, "original-color");
    if (!profile) return std::unexpected(std::move(profile.error()));

    const std::array<double, 256> linear = linear_channel_table(*profile);
    // A sampled colour is 0xRRGGBB until the reply: ascending values are ascending texts.
    std::vector<std::uint32_t> targets(rq.points.size());
    if (!rq.points.empty() && !sample_footprints(rq, *profile, kernel, cancel, targets)) return fail(kOriginalColorCancelled);
    if (is_cancelled(cancel)) return fail(kOriginalColorCancelled);
    const double sample_ms = elapsed_ms(started);
    const auto selection_started = std::chrono::steady_clock::now();

    json reply = json::object();
    if (rq.points.empty()) {
        reply["colors"] = json::array();
        reply["palette"] = json::array();
        reply["targets"] = json::array();
        if (rq.capture_timing) {
            reply["sampleMS"] = sample_ms;
            reply["selectionMS"] = 0;
            reply["totalMS"] = elapsed_ms(started);
        }
        return reply;
    }

    // Candidates: distinct sampled colours in ascending order with their counts.
    // Each point's candidate is noted as the candidates are counted, for the reply.
    std::vector<Candidate> candidates;
    std::vector<std::uint32_t> candidate_of(targets.size());
    {
        const std::vector<std::uint32_t> by_colour = points_by_colour(targets);
        for (std::size_t i = 0; i < by_colour.size();) {
            const std::uint32_t rgb = targets[by_colour[i]];
            const auto candidate = static_cast<std::uint32_t>(candidates.size());
            std::size_t j = i;
            for (; j < by_colour.size() && targets[by_colour[j]] == rgb; ++j) candidate_of[by_colour[j]] = candidate;
            candidates.push_back({rgb, static_cast<double>(j - i), {}});
            i = j;
        }
    }
    // srgb_to_oklab of the three bytes, through the decoded channels already at hand.
    const bool in_lanes = kernel != Kernel::plain;
    if (uses_rounded_cube_root(*profile) && in_lanes) {
        convert_candidates_lanes(candidates, linear.data());
    } else {
        for (Candidate& c : candidates)
            c.lab = oklab_from_linear_channels(linear[c.rgb >> 16], linear[(c.rgb >> 8) & 0xff], linear[c.rgb & 0xff], *profile);
    }
    std::vector<Oklab> centres;
    {
        std::size_t first = 0;
        for (std::size_t i = 1; i < candidates.size(); ++i)
            if (candidates[i].count > candidates[first].count) first = i;
        centres.push_back(candidates[first].lab);
    }
    const std::size_t k = std::min<std::size_t>(rq.cap, candidates.size());
    // Each candidate's smallest distance to the chosen centres, brought up to date with the newest
    // centre only: the smallest of the same distances, whatever the order they are met in.
    std::vector<double> nearest(candidates.size(), std::numeric_limits<double>::infinity());
    while (centres.size() < k) {
        if (is_cancelled(cancel)) return fail(kOriginalColorCancelled);
        double best_score = -1;
        std::size_t best = 0;
        const Oklab newest = centres.back();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const double d = original_distance_squared(candidates[i].lab, newest);
            if (!std::isnan(d)) nearest[i] = std::min(nearest[i], d);
            const double score = candidates[i].count * nearest[i];
            if (score > best_score) {
                best_score = score;
                best = i;
            }
        }
        if (best_score < 1e-18) break;
        centres.push_back(candidates[best].lab);
    }
    std::vector<std::size_t> assignment;
    for (int round = 0; round < 20; ++round) {
        if (is_cancelled(cancel)) return fail(kOriginalColorCancelled);
        std::vector<std::size_t> next(candidates.size(), 0);
        std::vector<Oklab> sums(centres.size(), Oklab{0, 0, 0});
        std::vector<double> weights(centres.size(), 0);
        const CentreLanes lanes(centres);
        if (in_lanes) assign_candidates_in_quads(lanes, candidates, next.data(), sums.data(), weights.data());
        else assign_candidates(lanes, candidates, next.data(), sums.data(), weights.data());
        for (std::size_t c = 0; c < centres.size(); ++c)
            if (weights[c] != 0) centres[c] = {sums[c].L / weights[c], sums[c].a / weights[c], sums[c].b / weights[c]};
        const bool changed = round == 0 || next != assignment;
        assignment = std::move(next);
        if (!changed) break;
    }
    std::vector<std::uint32_t> centre_rgb;
    for (const Oklab& c : centres) centre_rgb.push_back(oklab_to_rgb24(c, *profile));
    std::vector<std::string> centre_hex;
    for (const std::uint32_t c : centre_rgb) centre_hex.push_back(rgb24_hex(c));

    json colors = json::array();
    json palette = json::array();
    json target_texts = json::array();
    colors.get_ref<json::array_t&>().reserve(targets.size());
    target_texts.get_ref<json::array_t&>().reserve(targets.size());
    std::vector<std::uint32_t> seen;
    std::vector<bool> centre_seen(centres.size(), false);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::size_t centre = assignment[candidate_of[i]];
        colors.push_back(centre_hex[centre]);
        target_texts.push_back(rgb24_hex(targets[i]));
        // Two centres may have the same text: the palette lists each text once.
        if (centre_seen[centre]) continue;
        centre_seen[centre] = true;
        if (std::find(seen.begin(), seen.end(), centre_rgb[centre]) == seen.end()) {
            seen.push_back(centre_rgb[centre]);
            palette.push_back(centre_hex[centre]);
        }
    }
    reply["colors"] = std::move(colors);
    reply["palette"] = std::move(palette);
    reply["targets"] = std::move(target_texts);
    if (rq.capture_timing) {
        reply["sampleMS"] = sample_ms;
        reply["selectionMS"] = elapsed_ms(selection_started);
        reply["totalMS"] = elapsed_ms(started);
    }
    return reply;
}

}  // namespace original_color_kernels

std::expected<json, std::string> analyze_original_colors(const OriginalColorRequest& rq, const CancelFlag& cancel) {
    using original_color_kernels::Kernel;
    const Kernel widest = original_color_kernels::supported(Kernel::eight_lanes) ? Kernel::eight_lanes
                          : original_color_kernels::supported(Kernel::four_lanes) ? Kernel::four_lanes
                                                                                 : Kernel::plain;
    return original_color_kernels::analyze_with(widest, rq, cancel);
}

}  // namespace corv
