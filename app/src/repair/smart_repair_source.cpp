#include "repair/smart_repair_source.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <unordered_set>

#include "artwork/source_preparation.hpp"
#include "artwork/source_request.hpp"
#include "color/oklab.hpp"
#include "color/policy_math.hpp"
#include "common/failure.hpp"
#include "common/color_text.hpp"
#include "common/cpu_features.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/physical_settings.hpp"
#include "common/stone_protection.hpp"
#include "repair/smart_repair_label_kernels.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kSourceLimits = "SmartRepair source dimensions/layers exceed supported limits";
constexpr std::uint8_t kLeastLabelledAlpha = 49;

// Colours already judged, 24-bit colour to group, open addressing in twice the room the bound
// needs; once kRepairColorCacheLimit colours are held no new one is kept. A bit per hash of the
// colour, in 64 times the room of the bound, turns away most colours not held before any slot is
// read: once the cache is full, most colours of a many-coloured image are such.
class GroupColorCache {
public:
    GroupColorCache() : slots_(2 * kRepairColorCacheLimit, kEmpty), marks_(kMarkWords, 0) {}

    // The group of the colour, or -1 when it is not held.
    int find(std::uint32_t rgb) const {
        const std::uint32_t mark = mark_of(rgb);
        if ((marks_[mark / 64] >> (mark % 64) & 1) == 0) return -1;
        for (std::size_t at = slot_of(rgb);; at = (at + 1) & (slots_.size() - 1)) {
            const std::uint32_t entry = slots_[at];
            if (entry == kEmpty) return -1;
            if ((entry & 0xFFFFFF) == rgb) return static_cast<int>(entry >> 24);
        }
    }
    bool has_room() const { return held_ < kRepairColorCacheLimit; }
    // Keeps a colour not held yet, while there is room.
    void keep_new(std::uint32_t rgb, std::uint8_t group) {
        if (held_ >= kRepairColorCacheLimit || find(rgb) >= 0) return;
        std::size_t at = slot_of(rgb);
        while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = rgb | (static_cast<std::uint32_t>(group) << 24);
        const std::uint32_t mark = mark_of(rgb);
        marks_[mark / 64] |= std::uint64_t{1} << (mark % 64);
        ++held_;
    }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // group 255 never occurs
    static constexpr std::size_t kMarkWords = kRepairColorCacheLimit;  // 64 bits per held colour
    std::size_t slot_of(std::uint32_t rgb) const { return (rgb * 0x9E3779B1u >> 19) & (slots_.size() - 1); }
    static std::uint32_t mark_of(std::uint32_t rgb) { return rgb * 0x85EBCA6Bu >> 14; }  // 18 bits
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> marks_;
    std::size_t held_ = 0;
};

std::uint8_t nearest_group(const Oklab& pixel, const std::vector<Oklab>& groups) {
    std::uint8_t best = 0;
    double best_distance = 0.0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const double dL = pixel.L - groups[g].L;
        const double da = pixel.a - groups[g].a;
        const double db = pixel.b - groups[g].b;
        const double distance = db * db + (da * da + dL * dL);
        if (g == 0 || distance < best_distance) {
            best = static_cast<std::uint8_t>(g);
            best_distance = distance;
        }
    }
    return best;
}

// Most colours are decided without the correctly rounded cube roots: the single-precision estimate
// of a colour's distances below lies within 1e-6 of the exact ones (9.6e-7 at most, every 24-bit
// colour against seventeen group colours, black, white and the primaries among them), so the gap
// between the two least distances moves by less than 2e-6. A group nearer than every other by more
// than kDecisiveMargin is therefore the exact computation's group too; every other colour goes to
// the exact computation. (Labels by this margin were compared with the exact computation for every
// 24-bit colour against seventeen group sets, near-equal groups among them: no difference.)
constexpr float kDecisiveMargin = 5e-5f;
constexpr std::uint8_t kUndecided = 0xFF;
constexpr std::size_t kEstimateGroups = 8;
constexpr std::size_t kLabelBlock = 1024;  // the cancel poll's period, so a block starts at each poll

// The squared distance from a colour to group g, less the colour's own |Lab|^2 (the same for every
// group, so the nearest group and the gaps between distances are unchanged), straight from the
// colour's cone roots (l, m, s): with Lab = M (l, m, s) and the group at G,
// |Lab - G|^2 - |Lab|^2 = |G|^2 - 2 G.M(l, m, s) = k + wl l + wm m + ws s, k = |G|^2 and
// (wl, wm, ws) = -2 M^T G, worked out in double once. The colour's Lab is never formed.
struct EstimateGroups {
    std::array<float, kEstimateGroups> k{}, wl{}, wm{}, ws{};
};

// Unused slots stand far from every colour, so they are never nearest nor second nearest.
EstimateGroups estimate_groups(const std::vector<Oklab>& groups) {
    EstimateGroups out;
    for (std::size_t g = 0; g < kEstimateGroups; ++g) {
        if (g >= groups.size()) {
            out.k[g] = 1e6f;
            continue;
        }
        const Oklab& c = groups[g];
        out.k[g] = static_cast<float>(c.b * c.b + (c.a * c.a + c.L * c.L));
        // Column j of M against the group's colour: (M^T G)_j.
        const auto weight = [&](std::size_t j) {
            constexpr auto& M = kOklabFromConeRoots;
            return static_cast<float>(-2.0 * ((M[0][j] * c.L + M[1][j] * c.a) + M[2][j] * c.b));
        };
        out.wl[g] = weight(0);
        out.wm[g] = weight(1);
        out.ws[g] = weight(2);
    }
    return out;
}

// Eight colours at a time: the compiler's vector types, which become two halves on processors
// without 32-byte registers.
using Lanes = float __attribute__((vector_size(32)));
using IndexLanes = std::int32_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

// The helpers below are always inlined, so no call passes these types between differently built code.
#pragma GCC diagnostic ignored "-Wpsabi"

// Cube roots of x in [0, 1.01]: a third of the exponent bits, then two Halley steps. A colour's cone
// values are 0 (black) or at least 1.5e-5, where adding 1e-30 changes nothing; 0 gets the root of
// 1e-30, 1e-10, which moves no distance by more than 1e-9.
// Written once for both widths of lanes: F holds the floats, I as many 32-bit integers.
template <class F, class I>
[[gnu::always_inline]] inline F cube_root_estimate(F x) {
    const F held = x + 1e-30f;
    const F third = __builtin_convertvector(std::bit_cast<I>(held), F) * (1.0f / 3.0f);
    const I estimate = __builtin_convertvector(third, I) + 709921077;
    F y = std::bit_cast<F>(estimate);
    F y3 = y * y * y;
    y = y * (y3 + 2.0f * held) / (2.0f * y3 + held);
    y3 = y * y * y;
    return y * (y3 + 2.0f * held) / (2.0f * y3 + held);
}

// The linear channel values of LINEAR_SRGB_TABLE in single precision.
const std::array<float, 256>& linear_channel_floats() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(LINEAR_SRGB_TABLE[i]);
        return t;
    }();
    return table;
}

// Pending colours of one block, linear channels lane by lane.
struct PendingColors {
    std::array<float, kLabelBlock> r{}, g{}, b{};
    std::array<std::uint8_t, kLabelBlock + kLanes> group{};  // whole lanes are written
};

[[gnu::always_inline]] inline Lanes load_lanes(const float* from) {
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// 1 + the group of each of eight colours (linear channels lane by lane), or kUndecided where the
// estimate cannot tell.
template <class F, class I>
[[gnu::always_inline]] inline I estimate_lane_groups(F r, F g, F b, const EstimateGroups& groups) {
    using Lanes = F;
    using IndexLanes = I;
    // The cone matrix's entries in single precision.
    const auto cone_root = [&](std::size_t i) {
        constexpr auto& C = kConesFromLinear;
        return cube_root_estimate<F, I>((static_cast<float>(C[i][0]) * r + static_cast<float>(C[i][1]) * g) +
                                        static_cast<float>(C[i][2]) * b);
    };
    const Lanes l_root = cone_root(0);
    const Lanes m_root = cone_root(1);
    const Lanes s_root = cone_root(2);
    // The nearest group (the first of equals) and the second-least distance, found for pairs of
    // groups, then pairs of pairs, rather than one group after the other: the same values (a least
    // and a greatest of floats are exact), in three steps in sequence instead of seven.
    struct Nearest {
        Lanes best, second;
        IndexLanes label;
    };
    Nearest pairs[kEstimateGroups / 2];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kEstimateGroups / 2; ++k) {
        Lanes d[2];
        for (std::size_t e = 0; e < 2; ++e) {
            const std::size_t c = 2 * k + e;
            d[e] = (groups.k[c] + groups.wl[c] * l_root) + (groups.wm[c] * m_root + groups.ws[c] * s_root);
        }
        // Each choice is written as a least or a greatest of its own two values, which the
        // processor takes in one step; a true comparison is -1, so the later group's label is
        // the earlier one's less the comparison.
        pairs[k] = {d[1] < d[0] ? d[1] : d[0], d[0] > d[1] ? d[0] : d[1],
                    IndexLanes{} + static_cast<std::int32_t>(2 * k) - (d[1] < d[0])};
    }
    // `x` holds groups before those of `y`.
    const auto join = [](const Nearest& x, const Nearest& y) __attribute__((always_inline)) {
        const Lanes larger_best = y.best > x.best ? y.best : x.best;
        const Lanes lesser_second = y.second < x.second ? y.second : x.second;
        return Nearest{y.best < x.best ? y.best : x.best, lesser_second < larger_best ? lesser_second : larger_best,
                       y.best < x.best ? y.label : x.label};
    };
    static_assert(kEstimateGroups == 8);
    const Nearest nearest = join(join(pairs[0], pairs[1]), join(pairs[2], pairs[3]));
    const IndexLanes decided = (nearest.second - nearest.best) > kDecisiveMargin;
    return decided != 0 ? nearest.label + 1 : IndexLanes{} + kUndecided;
}

using GroupLanes = std::uint8_t __attribute__((vector_size(kLanes)));

// 1 + the group of each pending colour, or kUndecided where the estimate cannot tell.
CORV_BULK_VECTOR_LOOP void estimate_pending_groups(
    PendingColors& pending, std::size_t count, const EstimateGroups& groups) {
    for (std::size_t k = count; k % kLanes != 0; ++k) pending.r[k] = pending.g[k] = pending.b[k] = 0.0f;
    for (std::size_t k = 0; k < count; k += kLanes) {
        const IndexLanes result = estimate_lane_groups<Lanes, IndexLanes>(
            load_lanes(&pending.r[k]), load_lanes(&pending.g[k]), load_lanes(&pending.b[k]), groups);
        const GroupLanes bytes = __builtin_convertvector(result, GroupLanes);
        std::memcpy(&pending.group[k], &bytes, sizeof bytes);
    }
}

// What the estimate pass needs besides the pixels: the groups in both precisions, the linear
// channel table and the least channel value that counts as white (256: none does).
struct EstimatePass {
    const EstimateGroups& groups;
    const std::vector<Oklab>& exact_groups;
    const std::array<float, 256>& linear;
    std::uint32_t white_from;
};

using WordLanes = std::uint32_t __attribute__((vector_size(32)));
using ByteLanes = std::uint8_t __attribute__((vector_size(32)));

// Pixels of a block at once, as many as the lanes of Words: where their mask and colour bytes are
// read (the last pixels of the image through a padded copy, outside pixels 0), and the colour words.
template <class Words>
struct LaneBytesOf {
    static constexpr std::size_t kCount = sizeof(Words) / 4;
    std::uint8_t mask_tail[kCount] = {};
    std::uint8_t rgba_tail[4 * kCount] = {};
    const std::uint8_t* mask_at;
    const std::uint8_t* bytes;
    Words words;
};
using LaneBytes = LaneBytesOf<WordLanes>;

// Points `lane` at pixels [p, p + n); false when none of them lies inside the mask.
template <class Words>
[[gnu::always_inline]] inline bool read_lane_bytes(const std::uint8_t* inside, const std::uint8_t* rgba, std::size_t p,
                                                   std::size_t n, LaneBytesOf<Words>& lane) {
    constexpr std::size_t kCount = LaneBytesOf<Words>::kCount;
    lane.mask_at = inside + p;
    lane.bytes = rgba + 4 * p;
    if (n < kCount) {
        std::memcpy(lane.mask_tail, lane.mask_at, n);
        std::memcpy(lane.rgba_tail, lane.bytes, 4 * n);
        lane.mask_at = lane.mask_tail;
        lane.bytes = lane.rgba_tail;
    }
    std::uint64_t mask_words[kCount / 8];
    std::memcpy(mask_words, lane.mask_at, sizeof mask_words);
    std::uint64_t any = 0;
    for (const std::uint64_t word : mask_words) any |= word;
    if (any == 0) return false;
    std::memcpy(&lane.words, lane.bytes, sizeof lane.words);
    return true;
}

// Writes the labels of the eight pixels of `lane` (the first n of them) from their linear channels.
// A pixel the estimate cannot decide takes the exact road on its own.
[[gnu::always_inline]] inline void label_lanes(const LaneBytes& lane, Lanes r, Lanes g, Lanes b, std::uint8_t* out_at,
                                               std::size_t n, const EstimatePass& pass) {
    const WordLanes words = lane.words;
    const WordLanes red = words & 255u, green = words >> 8 & 255u, blue = words >> 16 & 255u;
    WordLanes least = red < green ? red : green;
    least = least < blue ? least : blue;
    // The mask bytes spread one to a lane (the upper bytes of each lane are 0).
    ByteLanes mask_bytes{};
    std::memcpy(&mask_bytes, lane.mask_at, kLanes);
    const ByteLanes spread = __builtin_shufflevector(mask_bytes, mask_bytes, 0, 8, 8, 8, 1, 8, 8, 8, 2, 8, 8, 8, 3, 8, 8, 8,
                                                     4, 8, 8, 8, 5, 8, 8, 8, 6, 8, 8, 8, 7, 8, 8, 8);
    const IndexLanes labelled = (std::bit_cast<WordLanes>(spread) != 0u) & ((words >> 24) >= kLeastLabelledAlpha) &
                                (least < pass.white_from);
    const IndexLanes result = labelled & estimate_lane_groups<Lanes, IndexLanes>(r, g, b, pass.groups);
    // The low byte of each lane.
    const ByteLanes result_bytes = std::bit_cast<ByteLanes>(result);
    GroupLanes labels = __builtin_shufflevector(result_bytes, result_bytes, 0, 4, 8, 12, 16, 20, 24, 28);
    std::uint64_t label_word;
    std::memcpy(&label_word, &labels, sizeof label_word);
    // A byte of kUndecided (0xFF) is a zero byte of the word's complement.
    const std::uint64_t flipped = ~label_word;
    if (((flipped - 0x0101010101010101ULL) & ~flipped & 0x8080808080808080ULL) != 0) {
        const std::uint8_t* bytes = lane.bytes;
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (labels[l] != kUndecided) continue;
            labels[l] = static_cast<std::uint8_t>(
                1 + nearest_group(oklab_from_rgb_bytes(bytes[4 * l], bytes[4 * l + 1], bytes[4 * l + 2]), pass.exact_groups));
        }
    }
    std::memcpy(out_at, &labels, n);
}

// Labels the pixels of one block, [start, end), eight at a time by the estimate alone, without the
// cache and without looking for runs of one colour: once the cache is full and turns away nearly
// every colour, those tests and the staging for them cost more than they save. The linear channels
// of the whole block are staged first: eight values written one by one and read as a vector right
// after would wait for the writes to reach the cache. The labels are those of the cached road,
// colour for colour.
void label_by_estimate_staged(const std::uint8_t* inside, const std::uint8_t* rgba, std::uint8_t* out, std::size_t start,
                              std::size_t end, const EstimatePass& pass) {
    alignas(32) std::array<float, kLabelBlock> r, g, b;
    for (std::size_t p = start; p < end; ++p) {
        const std::uint8_t* px = rgba + 4 * p;
        r[p - start] = pass.linear[px[0]];
        g[p - start] = pass.linear[px[1]];
        b[p - start] = pass.linear[px[2]];
    }
    for (std::size_t k = end - start; k % kLanes != 0; ++k) r[k] = g[k] = b[k] = 0.0f;
    for (std::size_t p = start; p < end; p += kLanes) {
        const std::size_t n = std::min(kLanes, end - p);
        LaneBytes lane;
        if (!read_lane_bytes(inside, rgba, p, n, lane)) continue;
        const std::size_t k = p - start;
        label_lanes(lane, load_lanes(&r[k]), load_lanes(&g[k]), load_lanes(&b[k]), out + p, n, pass);
    }
}

#if CORV_WIDE_VECTOR_KERNELS
[[gnu::always_inline]] __attribute__((target("arch=x86-64-v3"))) inline Lanes gather_channel(const float* linear,
                                                                                           WordLanes index) {
    return std::bit_cast<Lanes>(_mm256_i32gather_ps(linear, std::bit_cast<__m256i>(index), 4));
}

// The same labels where the processor gathers: the linear channels of eight pixels are read from
// the table by their bytes in three gathers, so nothing is staged and the pixels outside the mask
// cost nothing. The table's values are the staged ones, so the estimate is the same to the bit.
__attribute__((target("arch=x86-64-v3"))) void label_by_estimate_gathered(const std::uint8_t* inside,
                                                                           const std::uint8_t* rgba, std::uint8_t* out,
                                                                           std::size_t start, std::size_t end,
                                                                           const EstimatePass& pass) {
    const float* linear = pass.linear.data();
    for (std::size_t p = start; p < end; p += kLanes) {
        const std::size_t n = std::min(kLanes, end - p);
        LaneBytes lane;
        if (!read_lane_bytes(inside, rgba, p, n, lane)) continue;
        const WordLanes words = lane.words;
        label_lanes(lane, gather_channel(linear, words & 255u), gather_channel(linear, words >> 8 & 255u),
                    gather_channel(linear, words >> 16 & 255u), out + p, n, pass);
    }
}

// Sixteen pixels at a time where the processor has 64-byte registers: the estimate is the same
// operations lane by lane as in eight lanes, so its values, and the labels, are the same to the bit;
// the loop's fixed costs (the mask test, the reading of the words, the labels' packing and the test
// for undecided lanes) are paid once for sixteen pixels, and the divisions of the roots' steps take
// whole registers.
constexpr std::size_t kWideLanes = 16;
using WideLanes = float __attribute__((vector_size(4 * kWideLanes)));
using WideIndexLanes = std::int32_t __attribute__((vector_size(4 * kWideLanes)));
using WideWordLanes = std::uint32_t __attribute__((vector_size(4 * kWideLanes)));
using WideByteLanes = std::uint8_t __attribute__((vector_size(kWideLanes)));

[[gnu::always_inline]] __attribute__((target("arch=x86-64-v4"))) inline WideLanes gather_wide_channel(
    const float* linear, WideWordLanes index) {
    // The masked form with a zero source: the plain one leaves its source undefined, which the
    // compiler's header reads as uninitialised.
    return std::bit_cast<WideLanes>(
        _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, std::bit_cast<__m512i>(index), linear, 4));
}

__attribute__((target("arch=x86-64-v4"))) void label_by_estimate_wide(const std::uint8_t* inside,
                                                                       const std::uint8_t* rgba, std::uint8_t* out,
                                                                       std::size_t start, std::size_t end,
                                                                       const EstimatePass& pass) {
    const float* linear = pass.linear.data();
    for (std::size_t p = start; p < end; p += kWideLanes) {
        const std::size_t n = std::min(kWideLanes, end - p);
        LaneBytesOf<WideWordLanes> lane;
        if (!read_lane_bytes(inside, rgba, p, n, lane)) continue;
        const WideWordLanes words = lane.words;
        const std::uint8_t* bytes = lane.bytes;
        WideByteLanes mask_bytes;
        std::memcpy(&mask_bytes, lane.mask_at, sizeof mask_bytes);
        const WideWordLanes red = words & 255u, green = words >> 8 & 255u, blue = words >> 16 & 255u;
        WideWordLanes least = red < green ? red : green;
        least = least < blue ? least : blue;
        const WideIndexLanes labelled = (__builtin_convertvector(mask_bytes, WideWordLanes) != 0u) &
                                        ((words >> 24) >= kLeastLabelledAlpha) & (least < pass.white_from);
        const WideIndexLanes result =
            labelled & estimate_lane_groups<WideLanes, WideIndexLanes>(gather_wide_channel(linear, red),
                                                                       gather_wide_channel(linear, green),
                                                                       gather_wide_channel(linear, blue), pass.groups);
        WideByteLanes labels = __builtin_convertvector(result, WideByteLanes);
        const WideByteLanes undecided = labels == kUndecided;
        std::uint64_t halves[2];
        std::memcpy(halves, &undecided, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            for (std::size_t l = 0; l < kWideLanes; ++l) {
                if (labels[l] != kUndecided) continue;
                labels[l] = static_cast<std::uint8_t>(
                    1 + nearest_group(oklab_from_rgb_bytes(bytes[4 * l], bytes[4 * l + 1], bytes[4 * l + 2]), pass.exact_groups));
            }
        }
        std::memcpy(out + p, &labels, n);
    }
}
#endif

using EstimateLabeller = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t,
                                  const EstimatePass&);

EstimateLabeller labeller_for(repair_label_kernels::Kernel kernel) {
    switch (kernel) {
        case repair_label_kernels::Kernel::staged: return label_by_estimate_staged;
#if CORV_WIDE_VECTOR_KERNELS
        case repair_label_kernels::Kernel::gathered: return label_by_estimate_gathered;
        case repair_label_kernels::Kernel::wide: return label_by_estimate_wide;
#else
        case repair_label_kernels::Kernel::gathered:
        case repair_label_kernels::Kernel::wide: break;
#endif
    }
    return label_by_estimate_staged;
}

EstimateLabeller estimate_labeller() {
    using repair_label_kernels::Kernel;
    if (repair_label_kernels::supported(Kernel::wide)) return labeller_for(Kernel::wide);
    return labeller_for(repair_label_kernels::supported(Kernel::gathered) ? Kernel::gathered : Kernel::staged);
}

// Whether a pixel whose least channel is v counts as white, by the options' "ignoreWhite" and "white".
std::expected<std::array<bool, 256>, std::string> white_least_channels(const SmartRepairSettings& settings) {
    const auto white = read_number_setting(settings.options, "white", 245.0);
    if (!white) return fail(white.error());
    const bool ignore_white = json_truthy(member(settings.options, "ignoreWhite"));
    std::array<bool, 256> white_least{};
    for (std::size_t v = 0; v < white_least.size(); ++v) {
        white_least[v] = ignore_white && static_cast<double>(v) >= *white;
    }
    return white_least;
}

// The least channel value that counts as white, 256 when none does.
std::uint32_t white_from_channel(const std::array<bool, 256>& white_least) {
    std::uint32_t white_from = 256;
    while (white_from > 0 && white_least[white_from - 1]) --white_from;
    return white_from;
}

double round_half_away(double v) { return v < 0.0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> label_repair_source_pixels(std::span<const std::uint8_t> mask,
                                                                 std::span<const std::uint8_t> pixels,
                                                                 const std::vector<Oklab>& groups,
                                                                 const SmartRepairSettings& settings) {
    const auto white_table = white_least_channels(settings);
    if (!white_table) return fail(white_table.error());
    const std::array<bool, 256>& white_least = *white_table;
    const bool ignore_white = white_least[255];
    std::vector<std::uint8_t> plane(mask.size(), 0);
    GroupColorCache cache;
    const EstimateGroups estimates = estimate_groups(groups);
    const std::array<float, 256>& linear = linear_channel_floats();
    PendingColors pending;
    std::array<std::uint32_t, kLabelBlock> pending_pixel{};
    std::array<std::uint32_t, kLabelBlock> pending_rgb{};
    // Pixels of the same colour as the pending one before them: pixel and pending index.
    std::array<std::uint32_t, kLabelBlock> follower_pixel{};
    std::array<std::uint32_t, kLabelBlock> follower_of{};
    const std::uint8_t* __restrict const inside = mask.data();
    const std::uint8_t* __restrict const rgba = pixels.data();
    std::uint8_t* __restrict const out = plane.data();
    const EstimatePass pass{estimates, groups, linear, white_from_channel(white_least)};
    constexpr std::uint32_t kNoColour = 0xFFFFFFFF;  // no 24-bit colour
    std::uint32_t last_rgb = kNoColour;
    std::uint8_t last_label = 0;
    // Blocks left to label by the estimate alone: once the cache is full, a block in which fewer
    // than one pixel in five was settled by the cache or by the pixel before it is followed by
    // kEstimateBlocks blocks labelled the estimate's way, then one the ordinary way again.
    constexpr std::size_t kEstimateBlocks = 32;
    std::size_t estimate_blocks = 0;
    const EstimateLabeller label_blocks = estimate_labeller();
    for (std::size_t start = 0; start < mask.size(); start += kLabelBlock) {
        if (auto live = check_repair_cancelled(settings); !live) return fail(live.error());
        const std::size_t end = std::min(mask.size(), start + kLabelBlock);
        if (estimate_blocks > 0) {
            --estimate_blocks;
            label_blocks(inside, rgba, out, start, end, pass);
            last_rgb = kNoColour;
            continue;
        }
        std::size_t count = 0;
        std::size_t followers = 0;
        std::size_t settled = 0;  // pixels labelled without the estimate
        bool last_pending = false;
        for (std::size_t p = start; p < end; ++p) {
            if (inside[p] == 0) continue;
            std::uint32_t word;  // red, green, blue, alpha from the lowest byte up
            std::memcpy(&word, rgba + 4 * p, sizeof word);
            if ((word >> 24) < kLeastLabelledAlpha) continue;
            const std::uint32_t rgb = word & 0xFFFFFF;
            const std::uint8_t red = static_cast<std::uint8_t>(word), green = static_cast<std::uint8_t>(word >> 8),
                               blue = static_cast<std::uint8_t>(word >> 16);
            if (ignore_white && white_least[std::min({red, green, blue})]) continue;
            if (rgb == last_rgb) {
                if (last_pending) {
                    follower_pixel[followers] = static_cast<std::uint32_t>(p);
                    follower_of[followers] = static_cast<std::uint32_t>(count - 1);
                    ++followers;
                } else {
                    out[p] = last_label;
                    ++settled;
                }
                continue;
            }
            last_rgb = rgb;
            const int held = cache.find(rgb);
            if (held >= 0) {
                last_label = static_cast<std::uint8_t>(held + 1);
                last_pending = false;
                out[p] = last_label;
                ++settled;
                continue;
            }
            pending.r[count] = linear[red];
            pending.g[count] = linear[green];
            pending.b[count] = linear[blue];
            pending_pixel[count] = static_cast<std::uint32_t>(p);
            pending_rgb[count] = rgb;
            ++count;
            last_pending = true;
        }
        if (count == 0) continue;
        estimate_pending_groups(pending, count, estimates);
        for (std::size_t k = 0; k < count; ++k) {
            std::uint8_t label = pending.group[k];
            if (label == kUndecided) {
                const std::uint32_t rgb = pending_rgb[k];
                label = static_cast<std::uint8_t>(
                    1 + nearest_group(oklab_from_rgb_bytes(static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                                                           static_cast<std::uint8_t>(rgb >> 16)),
                                      groups));
                pending.group[k] = label;
            }
            out[pending_pixel[k]] = label;
        }
        if (cache.has_room()) {
            for (std::size_t k = 0; k < count; ++k) {
                cache.keep_new(pending_rgb[k], static_cast<std::uint8_t>(pending.group[k] - 1));
            }
        }
        for (std::size_t f = 0; f < followers; ++f) out[follower_pixel[f]] = pending.group[follower_of[f]];
        if (last_pending) last_label = pending.group[count - 1];
        if (!cache.has_room() && 4 * (settled + followers) < count) estimate_blocks = kEstimateBlocks;
    }
    return plane;
}

namespace repair_label_kernels {

bool supported(Kernel kernel) noexcept {
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::staged: return true;
#if CORV_WIDE_VECTOR_KERNELS
        case Kernel::gathered: return __builtin_cpu_supports("x86-64-v3");
        case Kernel::wide: return __builtin_cpu_supports("x86-64-v4");
#else
        case Kernel::gathered:
        case Kernel::wide: return false;
#endif
    }
    return false;
}

std::expected<std::vector<std::uint8_t>, std::string> label_by_estimate_with(Kernel kernel,
                                                                             std::span<const std::uint8_t> mask,
                                                                             std::span<const std::uint8_t> pixels,
                                                                             const std::vector<Oklab>& groups,
                                                                             const SmartRepairSettings& settings) {
    const auto white_least = white_least_channels(settings);
    if (!white_least) return fail(white_least.error());
    const EstimateGroups estimates = estimate_groups(groups);
    const EstimatePass pass{estimates, groups, linear_channel_floats(), white_from_channel(*white_least)};
    const EstimateLabeller label_blocks = labeller_for(kernel);
    std::vector<std::uint8_t> plane(mask.size(), 0);
    for (std::size_t start = 0; start < mask.size(); start += kLabelBlock) {
        label_blocks(mask.data(), pixels.data(), plane.data(), start, std::min(mask.size(), start + kLabelBlock), pass);
    }
    return plane;
}

}  // namespace repair_label_kernels

std::optional<std::array<std::uint8_t, 3>> parse_repair_hex_color(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return parse_hex_color_bytes(value.get_ref<const std::string&>());
}

bool validate_color_clusters(std::span<const json> groups) {
    if (groups.size() < 2 || groups.size() > 8) return false;
    std::unordered_set<std::string> ids;
    for (const json& group : groups) {
        const json* id = member(group, "id");
        if (id == nullptr || !id->is_string()) return false;
        if (!parse_repair_hex_color(member_or_null(group, "sourceHex")) ||
            !parse_repair_hex_color(member_or_null(group, "mappedHex"))) {
            return false;
        }
        if (!ids.insert(id->get<std::string>()).second) return false;
    }
    return true;
}

std::vector<Oklab> cluster_source_oklab(std::span<const json> groups) {
    std::vector<Oklab> out;
    for (const json& group : groups) {
        const auto rgb = parse_repair_hex_color(member_or_null(group, "sourceHex")).value_or(std::array<std::uint8_t, 3>{});
        out.push_back(oklab_from_rgb_bytes(rgb[0], rgb[1], rgb[2]));
    }
    return out;
}

std::vector<json> collect_cluster_ids(std::span<const json> groups) {
    std::vector<json> out;
    for (const json& group : groups) out.push_back(member_or_null(group, "id"));
    return out;
}

std::vector<std::int64_t> map_clusters_to_layers(std::span<const json> groups, std::span<const json> layers) {
    std::vector<std::int64_t> out;
    for (const json& group : groups) {
        const json* mapped = member(group, "mappedHex");
        std::int64_t found = -1;
        for (std::size_t i = 0; i < layers.size() && found < 0 && mapped != nullptr && mapped->is_string(); ++i) {
            const json& layer = layers[i];
            if (!layer.is_object() || layer_is_hidden(layer)) continue;
            const json* color = member(layer, "color");
            if (color != nullptr && color->is_string() &&
                equal_ignoring_ascii_case(color->get_ref<const std::string&>(), mapped->get_ref<const std::string&>())) {
                found = static_cast<std::int64_t>(i);
            }
        }
        out.push_back(found);
    }
    return out;
}

std::vector<std::uint64_t> hidden_layer_indices(std::span<const json> layers) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (layer_is_hidden(layers[i])) out.push_back(i);
    }
    return out;
}

namespace {

// The field's level on the ink's own edge: a background pixel is 0, its foreground neighbour 1.
constexpr double kInkEdgeLevel = 0.5;
// How far, in mm, a centre may sit past that edge: the assessment allows as much everywhere else.
constexpr double kInkEdgeTolerance = 0.0002;

// The field level from which the traced interior vouches for a centre. The outline engine runs its
// stones about 0.29 hole diameters inside the ink, shallower than the traced line from moderate
// detail on, less deep where it widens a thin stroke and on the ink's edge where it puts back an
// outline the inner tracing lost; so for an outline layout the interior is all of the ink. Other
// layouts keep the traced level.
double vouched_level(double traced, std::uint64_t width, std::uint64_t height, const json& options,
                     const PhysicalSettings& physical) {
    if (!text_equals(member(options, "mode"), "outline")) return traced;
    return kInkEdgeLevel - kInkEdgeTolerance * source_pixels_per_mm(width, height, physical);
}

}  // namespace

bool held_to_ink(const SourceInterior* interior, const json& stone) {
    if (interior == nullptr || interior->scatter_layers.empty()) return true;
    const std::string* layer = string_value(member(stone, "layerRR06"));
    return layer == nullptr ||
           !std::binary_search(interior->scatter_layers.begin(), interior->scatter_layers.end(), *layer);
}

std::expected<SmartRepairSource, std::string> prepare_smart_repair_source(
    std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> mask,
    std::optional<std::span<const std::uint8_t>> pixels, const json& options, std::span<const json> layers,
    const json& color_settings, const CancelFlag& cancel, std::span<const std::string> scatter_layers) {
    const auto settings = read_smart_repair_settings(options, empty_smart_repair_source(), cancel);
    if (!settings) return fail(settings.error());
    std::uint64_t count = 0;
    if (width < 1 || height < 1 || __builtin_mul_overflow(width, height, &count) || count > kMaxRepairSourcePixels ||
        mask.size() != count || layers.size() > kMaxRepairSourceLayers) {
        return fail(kSourceLimits);
    }
    PhysicalSettings physical;
    physical.width = settings->width;
    physical.height = settings->height;
    physical.gap = settings->gap;
    physical.density = settings->density;
    const struct {
        const char* key;
        double fallback;
        double* out;
    } fields[] = {{"diameter", 2.8, &physical.diameter},
                  {"holeExtra", 0.2, &physical.hole_extra},
                  {"spaceX", 0.0, &physical.space_x},
                  {"spaceY", 0.0, &physical.space_y}};
    for (const auto& field : fields) {
        const auto value = read_number_setting(settings->options, field.key, field.fallback);
        if (!value) return fail(value.error());
        *field.out = *value;
    }
    TracedInterior traced;
    auto paths = prepare_research_source70y(mask, width, height, physical, settings->detail, cancel, &traced);
    if (!paths) return std::unexpected(std::move(paths.error()));
    const double level = vouched_level(traced.level, width, height, settings->options, physical);
    std::vector<std::string> scattered(scatter_layers.begin(), scatter_layers.end());
    std::sort(scattered.begin(), scattered.end());
    scattered.erase(std::unique(scattered.begin(), scattered.end()), scattered.end());
    auto interior = std::make_shared<const SourceInterior>(SourceInterior{
        std::move(traced.distance), level, width, height, settings->width, settings->height, std::move(scattered)});

    const json* clusters = member(color_settings, "clusters");
    std::span<const json> groups;
    if (clusters != nullptr && clusters->is_array()) groups = clusters->get_ref<const json::array_t&>();
    std::shared_ptr<const std::vector<std::uint8_t>> plane;
    json source_ids;
    json layer_for_group;
    if (clusters != nullptr && clusters->is_array() && validate_color_clusters(groups) && pixels.has_value()) {
        if (pixels->size() / 4 != count || pixels->size() % 4 != 0) return fail("Incomplete SmartRepair source pixels");
        source_ids = collect_cluster_ids(groups);
        layer_for_group = map_clusters_to_layers(groups, layers);
        auto labels = label_repair_source_pixels(mask, *pixels, cluster_source_oklab(groups), *settings);
        if (!labels) return std::unexpected(std::move(labels.error()));
        plane = std::make_shared<const std::vector<std::uint8_t>>(std::move(*labels));
    }
    const double pixels_per_mm = std::min(static_cast<double>(width) / settings->width,
                                          static_cast<double>(height) / settings->height);
    const double vote = std::clamp(round_half_away(pixels_per_mm * physical.diameter * 0.15), 1.0, 4.0);

    json path_list = json::array();
    for (const SourcePath& path : *paths) {
        json points = json::array();
        for (const SourcePoint& point : path) points.push_back(json{{"x", point.x}, {"y", point.y}});
        path_list.push_back(std::move(points));
    }
    json model = {{"paths", std::move(path_list)},
                  {"w", width},
                  {"h", height},
                  {"sourceRegions", nullptr},
                  {"sourceIds", std::move(source_ids)},
                  {"layerForGroup", std::move(layer_for_group)},
                  {"voteRadius", vote},
                  {"ambiguousColors", layers.size() >= 2 && plane == nullptr},
                  {"excludedColors", hidden_layer_indices(layers)}};
    return SmartRepairSource{std::make_shared<const json>(std::move(model)), std::move(plane), std::move(interior)};
}

}  // namespace corv
