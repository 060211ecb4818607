#include "studio_preview/clear_under_lettering.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/exact_hole_grid.hpp"
#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

// Whole 0.0001 mm units (the binary64 product rounded half away from zero, NaN 0), kept within the
// range whose squares the grid decides exactly; no design comes near that bound. Every coordinate of
// a design has a product below 2^52, whose whole part and remainder are exact: the rounding's own
// test, made on the integer, with no conversion back and no saturation to check.
[[gnu::always_inline]] inline std::int64_t units(double mm) {
    const double product = mm * 10000.0;
    if (std::fabs(product) < 4503599627370496.0) {
        const auto whole = static_cast<std::int64_t>(product);
        const double rest = product - static_cast<double>(whole);
        return whole + (rest >= 0.5 ? 1 : 0) - (rest <= -0.5 ? 1 : 0);
    }
    return std::clamp(saturating_to_i64(round_product_to_units(mm)), -kExactHoleLimit, kExactHoleLimit);
}

// A stone's centre and radius in units. Both coordinates at once where the processor offers two
// lanes: the same product, whole part and remainder test as `units`, for products below 2^31 in
// size, whose whole parts fit 32 bits.
[[gnu::always_inline]] inline ExactHole hole_units(const ScatterStone& s) {
#if defined(__SSE2__)
    const __m128d product = _mm_mul_pd(_mm_set_pd(s.y, s.x), _mm_set1_pd(10000.0));
    const __m128d size = _mm_andnot_pd(_mm_set1_pd(-0.0), product);
    if (_mm_movemask_pd(_mm_cmplt_pd(size, _mm_set1_pd(2147483647.0))) == 3) {
        const __m128i whole = _mm_cvttpd_epi32(product);
        const __m128d rest = _mm_sub_pd(product, _mm_cvtepi32_pd(whole));
        // All ones (minus one) in a lane whose remainder rounds away from zero.
        const __m128i up = _mm_castpd_si128(_mm_cmpge_pd(rest, _mm_set1_pd(0.5)));
        const __m128i down = _mm_castpd_si128(_mm_cmple_pd(rest, _mm_set1_pd(-0.5)));
        const __m128i wide = _mm_unpacklo_epi32(whole, _mm_srai_epi32(whole, 31));
        const __m128i rounded = _mm_add_epi64(_mm_sub_epi64(wide, up), down);
        alignas(16) std::int64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), rounded);
        return {lanes[0], lanes[1], units(s.r)};
    }
#endif
    return {units(s.x), units(s.y), units(s.r)};
}

// The holes in bands of one cell's height from the lowest, in their order within a band: one band's
// lookups read the same three rows of the grid, which then stay in the cache from one lookup to the
// next instead of being fetched again for stones scattered over the design. Which existing stones
// are under the lettering does not depend on the order they are found in.
void order_by_band(std::vector<ExactHole>& holes, std::int64_t cell) {
    if (holes.size() < 2 || cell < 1) return;
    std::int64_t lowest = holes.front().y;
    for (const ExactHole& h : holes) lowest = std::min(lowest, h.y);
    const auto band = [&](const ExactHole& h) {
        return static_cast<std::uint64_t>(h.y - lowest) / static_cast<std::uint64_t>(cell);
    };
    std::uint64_t bands = 0;
    for (const ExactHole& h : holes) bands = std::max(bands, band(h) + 1);
    // Holes spread over more bands than there are holes gain nothing from it (the grid's own cells
    // are larger then).
    if (bands > holes.size()) return;
    std::vector<std::size_t> starts(bands + 1, 0);
    for (const ExactHole& h : holes) ++starts[band(h) + 1];
    for (std::size_t b = 1; b <= bands; ++b) starts[b] += starts[b - 1];
    std::vector<ExactHole> sorted(holes.size());
    for (const ExactHole& h : holes) sorted[starts[band(h)]++] = h;
    holes.swap(sorted);
}

// Whether a member name is one of the studio's protection flags: "locked", "protected",
// "repairLocked" or "repairProtected".
bool is_protection_flag(std::string_view name) {
    return name == "locked" || name == "protected" || name == "repairLocked" || name == "repairProtected";
}

// A stone may go unless the user protected it (the JSON boolean true in one of the protection flags)
// or it belongs to a layer the lettering must leave alone. One pass over the members: a stone holds
// a handful of them, and this runs for every stone under new lettering.
bool may_be_removed(const nlohmann::json& stone, const LayerIdSet& eligible) {
    if (!stone.is_object()) return false;
    for (const auto& [name, value] : stone.get_ref<const nlohmann::json::object_t&>()) {
        if (value.is_boolean()) {
            if (value.get<bool>() && is_protection_flag(name)) return false;
        } else if (value.is_string() && name == "layerRR06" &&
                   !eligible.contains(value.get_ref<const std::string&>())) {
            return false;
        }
    }
    return true;
}

// Releases a removed stone: its member table is ended and its memory handed back as the value
// type's own allocator made it, and a null is made in the stone's place. The stone's destructor,
// which has nothing left to do but look for members to flatten and test its invariant, is not run:
// the table was its one resource. For about 30,000 stones that walk cost more than freeing them.
void release_stone(nlohmann::json& stone) {
    using Object = nlohmann::json::object_t;
    using Allocator = std::allocator_traits<nlohmann::json::allocator_type>::rebind_alloc<Object>;
    using Traits = std::allocator_traits<Allocator>;
    Object* object = stone.get_ptr<Object*>();
    if (object == nullptr) {
        stone = nullptr;
        return;
    }
    Allocator allocator;
    Traits::destroy(allocator, object);
    Traits::deallocate(allocator, object, 1);
    std::construct_at(&stone, nullptr);
}

// One bit a stone: under the new lettering or not. Designs of up to 131,072 stones keep the bits on
// the stack. Stones are released while the bits are still needed, and glibc merges every small
// freed block as soon as a large one goes back: a heap block for the bits, freed after the stones,
// would make that merge part of this call.
class UnderBits {
public:
    explicit UnderBits(std::size_t count) {
        const std::size_t words = (count + 63) / 64;
        words_count_ = words;
        if (words > kStackWords) {
            heap_.assign(words, 0);
            words_ = heap_.data();
        } else {
            std::fill_n(stack_.begin(), words, 0);
        }
    }
    void mark(std::size_t i, bool under) { words_[i / 64] |= std::uint64_t{under} << (i % 64); }
    bool test(std::size_t i) const { return ((words_[i / 64] >> (i % 64)) & 1) != 0; }
    std::size_t count() const {
        std::size_t n = 0;
        for (std::size_t w = 0; w < words_count_; ++w) n += static_cast<std::size_t>(std::popcount(words_[w]));
        return n;
    }

private:
    static constexpr std::size_t kStackWords = 2048;
    std::array<std::uint64_t, kStackWords> stack_;
    std::vector<std::uint64_t> heap_;
    std::uint64_t* words_ = stack_.data();
    std::size_t words_count_ = 0;
};

}  // namespace

std::expected<std::size_t, std::string> clear_under_lettering(nlohmann::json& stones,
                                                              std::span<const ScatterStone> records,
                                                              std::span<const ScatterStone> added,
                                                              const LayerIdSet& eligible, double clearance,
                                                              const CancelFlag& cancel) {
    if (!stones.is_array()) return std::size_t{0};
    if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
    const std::size_t count = std::min(stones.size(), records.size());
    const std::int64_t gap = units(clearance);
    // The stones under the new lettering. The index and its scratch are gone before any stone is
    // released, so releasing many small stones never meets a large block going back too.
    UnderBits under(count);
    {
        // The existing stones are filed, and each new stone finds the ones it overlaps: a tenth of
        // the lookups, each reading a run of several stones. Overlap is symmetric, so these are
        // exactly the existing stones with an overlapping new stone in their nine cells.
        std::int64_t largest_old = 0;
        std::vector<ExactHole> existing(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (is_cancelled(cancel)) return std::unexpected(std::string(kPreviewCanceled));
            const ScatterStone& s = records[i];
            existing[i] = hole_units(s);
            largest_old = std::max(largest_old, existing[i].r);
        }
        std::int64_t largest_new = 0;
        std::vector<ExactHole> lettering;
        lettering.reserve(added.size());
        for (const ScatterStone& s : added) {
            lettering.push_back({units(s.x), units(s.y), units(s.r)});
            largest_new = std::max(largest_new, lettering.back().r);
        }
        // One cell reaches every overlapping pair from the 3 x 3 cells around a stone. With every
        // radius and the clearance 0 no pair can overlap (touching is no overlap), and any cell
        // side will do.
        const PackedHoleGrid grid(existing, largest_new + largest_old + gap);
        std::vector<ExactHole>().swap(existing);
        order_by_band(lettering, grid.cell());
        for (const ExactHole& hole : lettering) {
            if (is_cancelled(cancel)) return std::unexpected(std::string(kPreviewCanceled));
            grid.for_each_candidate(hole, gap, [&](std::size_t i, bool overlaps) { under.mark(i, overlaps); });
        }
    }
    const std::size_t under_count = under.count();
    if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
    if (under_count == 0) return std::size_t{0};

    // In place: a removed stone is released as soon as its members are read, while they are still in
    // the cache, and the stones that stay move down over it, keeping their order. The stones lie
    // scattered over the heap, so the objects of stones a few places ahead are fetched early (their
    // member table first, then, once that has arrived, their first member): reading and releasing
    // them otherwise waits on memory for each one in turn.
    auto& array = stones.get_ref<nlohmann::json::array_t&>();
    const auto object_at = [&](std::size_t j) -> const nlohmann::json::object_t* {
        return under.test(j) ? array[j].get_ptr<const nlohmann::json::object_t*>() : nullptr;
    };
    constexpr std::size_t kAhead = 8;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (i + 2 * kAhead < count) {
            // The whole member table: its size and its first member may lie in the next line.
            if (const auto* object = object_at(i + 2 * kAhead)) {
                __builtin_prefetch(object);
                __builtin_prefetch(reinterpret_cast<const char*>(object) + sizeof(*object) - 1);
            }
        }
        if (i + kAhead < count) {
            if (const auto* object = object_at(i + kAhead); object != nullptr && !object->empty())
                __builtin_prefetch(&*object->begin());
        }
        if (i < count && under.test(i) && may_be_removed(array[i], eligible)) {
            release_stone(array[i]);
            continue;
        }
        if (kept != i) array[kept].swap(array[i]);
        ++kept;
    }
    const std::size_t removals = array.size() - kept;
    array.resize(kept);
    return removals;
}

}  // namespace corv
