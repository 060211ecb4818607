#include "color/original_colors.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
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

// A pixel bound from a double: clamped in floating point first, so no conversion is out of range.
std::int64_t bound(double v, std::int64_t low, std::int64_t high) {
    if (std::isnan(v)) return low;
    return static_cast<std::int64_t>(std::clamp(v, static_cast<double>(low), static_cast<double>(high)));
}

// The alpha-weighted Oklab sums of a footprint, added in the pixels' visiting order.
struct FootprintSums {
    double l = 0, a = 0, b = 0, w = 0;
};

// The Oklab of each distinct 24-bit colour, converted once per call: `slots` maps a colour to the
// byte offset of its place in `memo`, places counted from 1 (0: not seen yet; `memo[0]` is never
// used), so that a pixel's Oklab is one addition away. Both tables are reserved untouched on huge
// pages, so only the pages of the colours met are ever written, with few faults; neighbouring
// pixels of one footprint usually differ in their low bytes and share its lines. No source has
// more distinct colours than pixels, so `memo` is reserved for one more than the smaller of the two
// counts (at most 4,000,001 places of 24 bytes: the offsets fit in 32 bits) and never moves.
struct ColourMemo {
    std::uint32_t* slots;
    unsigned char* memo;
    std::uint32_t size;
    const double* linear;
    ColorMathProfile profile;
    const double* weight;  // alpha / 255 by alpha

    // The byte offset of the place of colour `key` (0xRRGGBB) in `places`, converting the colour
    // when it is met for the first time (`used`: the places taken so far).
    [[gnu::always_inline]] static std::uint32_t place_of(std::uint32_t key, std::uint32_t* table, unsigned char* places,
                                                         std::uint32_t& used, const double* linear, bool rounded) {
        std::uint32_t offset = table[key];
        if (offset == 0) [[unlikely]] {
            offset = ++used * static_cast<std::uint32_t>(sizeof(Oklab));
            *reinterpret_cast<Oklab*>(places + offset) =
                oklab_from_linear(linear[key >> 16], linear[(key >> 8) & 0xff], linear[key & 0xff], rounded);
            table[key] = offset;
        }
        return offset;
    }

    // The same for a translucent pixel, out of line: the opaque pixels keep the walk's own copy.
    [[gnu::noinline]] std::uint32_t translucent_place_of(std::uint32_t key, bool rounded) {
        return place_of(key, slots, memo, size, linear, rounded);
    }

    // Adds the counted pixels of [pixel, end) (4 bytes each, R, G, B, A) to `sums`, converting each
    // colour met for the first time. Kept out of line so that its loop keeps its values in
    // registers.
    [[gnu::noinline, gnu::flatten]] void add_row(const std::uint8_t* pixel, const std::uint8_t* end, FootprintSums& sums) {
        std::uint32_t* const table = slots;
        unsigned char* const places = memo;
        std::uint32_t used = size;
        const bool rounded = uses_rounded_cube_root(profile);
        double sl = sums.l, sa = sums.a, sb = sums.b, sw = sums.w;
        for (; pixel != end; pixel += 4) {
            std::uint32_t word;
            std::memcpy(&word, pixel, 4);
            // The word is 0xAABBGGRR: alpha in its top byte, and reversed it is 0xRRGGBBAA.
            const std::uint32_t key = __builtin_bswap32(word) >> 8;
            if (word >= (std::uint32_t{255} << 24)) {
                // The weight is 255 / 255 = 1, and 1 * v is v to the bit.
                const auto& lab = *reinterpret_cast<const Oklab*>(places + place_of(key, table, places, used, linear, rounded));
                sl += lab.L;
                sa += lab.a;
                sb += lab.b;
                sw += 1.0;
            } else if (word >= (std::uint32_t{49} << 24)) {
                size = used;
                const std::uint32_t offset = translucent_place_of(key, rounded);
                used = size;
                const auto& lab = *reinterpret_cast<const Oklab*>(places + offset);
                const double w = weight[word >> 24];
                sl += w * lab.L;
                sa += w * lab.a;
                sb += w * lab.b;
                sw += w;
            }
        }
        size = used;
        sums = {sl, sa, sb, sw};
    }

    // place_of in lanes: L, a, b and 1 (the weight of an opaque pixel). A new colour's place is
    // written as one register, whose fourth lane runs into the next place, not taken yet, or the
    // table's padding. Places of 32 bytes would save the blend but add a third to the memory the
    // walk writes and reads, which costs more.
    [[gnu::always_inline, CORV_LANES_TARGET]] static __m256d lanes_of(std::uint32_t key, std::uint32_t* table,
                                                                     unsigned char* places, std::uint32_t& used,
                                                                     const double* linear) {
        std::uint32_t offset = table[key];
        if (offset == 0) [[unlikely]] {
            offset = ++used * static_cast<std::uint32_t>(sizeof(Oklab));
            const __m256d lab = oklab_lanes_from_linear(linear[key >> 16], linear[(key >> 8) & 0xff], linear[key & 0xff]);
            _mm256_storeu_pd(reinterpret_cast<double*>(places + offset), lab);
            table[key] = offset;
            return _mm256_blend_pd(lab, _mm256_set1_pd(1.0), 0x8);
        }
        return _mm256_blend_pd(_mm256_loadu_pd(reinterpret_cast<const double*>(places + offset)), _mm256_set1_pd(1.0), 0x8);
    }

    // The same for a translucent pixel, out of line, as translucent_place_of.
    [[gnu::noinline, CORV_LANES_TARGET]] __m256d translucent_lanes_of(std::uint32_t key) {
        return lanes_of(key, slots, memo, size, linear);
    }

    // add_row under the rounded root for processors with the root lanes: the sums are the lanes
    // of one register, L, a, b and the weight, each added as add_row adds it (w * 1 is w).
    [[gnu::noinline, CORV_LANES_TARGET]] void add_row_lanes(const std::uint8_t* pixel, const std::uint8_t* end,
                                                            FootprintSums& sums) {
        std::uint32_t* const table = slots;
        unsigned char* const places = memo;
        std::uint32_t used = size;
        const double* const alpha_weight = weight;
        const double* const channels = linear;
        __m256d total = _mm256_setr_pd(sums.l, sums.a, sums.b, sums.w);
        for (; pixel != end; pixel += 4) {
            std::uint32_t word;
            std::memcpy(&word, pixel, 4);
            const std::uint32_t key = __builtin_bswap32(word) >> 8;
            if (word >= (std::uint32_t{255} << 24)) {
                total = _mm256_add_pd(total, lanes_of(key, table, places, used, channels));
            } else if (word >= (std::uint32_t{49} << 24)) {
                size = used;
                const __m256d lab = translucent_lanes_of(key);
                used = size;
                total = _mm256_add_pd(total, _mm256_mul_pd(lab, _mm256_set1_pd(alpha_weight[word >> 24])));
            }
        }
        size = used;
        alignas(32) double out[4];
        _mm256_store_pd(out, total);
        sums = {out[0], out[1], out[2], out[3]};
    }
};

}  // namespace

std::expected<json, std::string> analyze_original_colors(const OriginalColorRequest& rq, const CancelFlag& cancel) {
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

    const double W = static_cast<double>(rq.width);
    const double H = static_cast<double>(rq.height);
    const auto width = static_cast<std::int64_t>(rq.width);
    const auto height = static_cast<std::int64_t>(rq.height);
    const std::array<double, 256> linear = linear_channel_table(*profile);
    std::unique_ptr<std::uint32_t, void (*)(void*)> slot_of{nullptr, std::free};
    const bool root_lanes = uses_rounded_cube_root(*profile) && has_root_lanes();
    std::unique_ptr<unsigned char, void (*)(void*)> memo_of{nullptr, std::free};
    if (!rq.points.empty()) {
        slot_of.reset(static_cast<std::uint32_t*>(allocate_zeroed(std::size_t{1} << 24, sizeof(std::uint32_t))));
        // One double more for add_row_lanes' whole-register store into the last place.
        const std::size_t memo_bytes = (1 + std::min<std::size_t>(n, std::size_t{1} << 24)) * sizeof(Oklab) + sizeof(double);
        memo_of.reset(static_cast<unsigned char*>(std::malloc(memo_bytes)));
        if (!memo_of) throw std::bad_alloc();
        advise_huge_pages(memo_of.get(), memo_bytes);
    }
    std::array<double, 256> weight{};
    for (std::size_t alpha = 0; alpha < weight.size(); ++alpha) weight[alpha] = static_cast<double>(alpha) / 255.0;
    ColourMemo colours{slot_of.get(), memo_of.get(), 0, linear.data(), *profile, weight.data()};
    // A sampled colour is 0xRRGGBB until the reply: ascending values are ascending texts.
    std::vector<std::uint32_t> targets;
    targets.reserve(rq.points.size());
    for (const FootprintPoint& p : rq.points) {
        if (is_cancelled(cancel)) return fail(kOriginalColorCancelled);
        const double d = p.diameter.value_or(o.diameter);
        const double px = p.x * W / o.width;
        const double py = p.y * H / o.height;
        const double rx = (d * W / o.width) * 0.5;
        const double ry = (d * H / o.height) * 0.5;
        const std::int64_t cx = bound(std::floor(px), 0, width - 1);
        const std::int64_t cy = bound(std::floor(py), 0, height - 1);
        const std::int64_t row0 = std::max<std::int64_t>(bound(std::ceil(py - ry), -1, height + 1), 0);
        const std::int64_t row1 = std::min(std::max<std::int64_t>(bound(std::ceil(py + ry), -1, height + 1), 0), height);
        const std::int64_t col0 = std::max<std::int64_t>(bound(std::ceil(px - rx), -1, width + 1), 0);
        const std::int64_t col1 = std::min(std::max<std::int64_t>(bound(std::ceil(px + rx), -1, width + 1), 0), width);
        // More than the rounding of the bounds below, in columns.
        const double slack = (std::fabs(px) + rx + 1) * 0x1p-40;
        FootprintSums sums;
        for (std::int64_t row = row0; row < row1; ++row) {
            if (is_cancelled(cancel)) return fail(kOriginalColorCancelled);
            const double dy = ((static_cast<double>(row) + 0.5) - py) / ry;
            const double dy2 = dy * dy;
            // dx never decreases along the row, so dx * dx + dy * dy <= 1 holds on one run of
            // columns: found from both ends with the same test, it is walked without the test.
            const auto inside = [&](std::int64_t col) {
                const double dx = ((static_cast<double>(col) + 0.5) - px) / rx;
                return dx * dx + dy2 <= 1;
            };
            // The searches start past the columns farther from px than rx * sqrt(1 + 2^-40 - dy2)
            // and the slack: there dx * dx + dy2 exceeds 1 by about 2^-41 at least, far more than
            // its rounding, so the test fails on every one of them (on every column when no
            // distance is that short).
            const double reach = (1 + 0x1p-40) - dy2;
            if (!(reach > 0)) continue;
            const double half = rx * std::sqrt(reach);
            const double low = ((px - half) - 0.5) - slack;
            const double high = ((px + half) - 0.5) + slack;
            std::int64_t first = low >= static_cast<double>(col0) ? std::min(static_cast<std::int64_t>(std::min(low, static_cast<double>(col1))) + 1, col1) : col0;
            while (first < col1 && !inside(first)) ++first;
            std::int64_t end = high < static_cast<double>(col1) ? std::max(static_cast<std::int64_t>(std::max(high, static_cast<double>(col0) - 2)) + 1, col0) : col1;
            while (end > first && !inside(end - 1)) --end;
            if (first >= end) continue;  // also when the columns start past the last one
            const std::uint8_t* const line = rq.rgba.data() + 4 * static_cast<std::size_t>(row) * rq.width;
            if (row + 1 < row1) {
                const std::uint8_t* next = line + 4 * rq.width + 4 * static_cast<std::size_t>(first);
                for (std::int64_t col = first; col < end; col += 16, next += 64) __builtin_prefetch(next);
            }
            if (root_lanes) colours.add_row_lanes(line + 4 * first, line + 4 * end, sums);
            else colours.add_row(line + 4 * first, line + 4 * end, sums);
        }
        if (sums.w != 0) {
            targets.push_back(oklab_to_rgb24({sums.l / sums.w, sums.a / sums.w, sums.b / sums.w}, *profile));
        } else {
            const std::uint8_t* pixel = rq.rgba.data() + 4 * (static_cast<std::size_t>(cy) * rq.width + static_cast<std::size_t>(cx));
            targets.push_back((std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2]);
        }
    }
    slot_of.reset();
    memo_of.reset();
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
    std::vector<std::uint32_t> distinct(targets);
    std::sort(distinct.begin(), distinct.end());
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < distinct.size();) {
        std::size_t j = i + 1;
        while (j < distinct.size() && distinct[j] == distinct[i]) ++j;
        const std::uint32_t rgb = distinct[i];
        // srgb_to_oklab of the three bytes, through the decoded channels already at hand.
        candidates.push_back({rgb, static_cast<double>(j - i),
                              oklab_from_linear_channels(linear[rgb >> 16], linear[(rgb >> 8) & 0xff], linear[rgb & 0xff], *profile)});
        i = j;
    }
    distinct.clear();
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
    const bool quads = has_root_lanes();
    for (int round = 0; round < 20; ++round) {
        if (is_cancelled(cancel)) return fail(kOriginalColorCancelled);
        std::vector<std::size_t> next(candidates.size(), 0);
        std::vector<Oklab> sums(centres.size(), Oklab{0, 0, 0});
        std::vector<double> weights(centres.size(), 0);
        const CentreLanes lanes(centres);
        if (quads) assign_candidates_in_quads(lanes, candidates, next.data(), sums.data(), weights.data());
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
    for (const std::uint32_t t : targets) {
        const auto at = std::lower_bound(candidates.begin(), candidates.end(), t,
                                         [](const Candidate& c, std::uint32_t v) { return c.rgb < v; });
        const std::size_t centre = assignment[static_cast<std::size_t>(at - candidates.begin())];
        colors.push_back(centre_hex[centre]);
        target_texts.push_back(rgb24_hex(t));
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

}  // namespace corv
