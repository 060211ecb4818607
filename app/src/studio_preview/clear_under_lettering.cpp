#include "studio_preview/clear_under_lettering.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/exact_hole_grid.hpp"
#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json.hpp"
#include "common/stone_protection.hpp"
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
    void set_word(std::size_t w, std::uint64_t bits) { words_[w] = bits; }
    bool test(std::size_t i) const { return ((words_[i / 64] >> (i % 64)) & 1) != 0; }
    static constexpr std::size_t kEnd = SIZE_MAX;
    // The places of the set bits in increasing order, then kEnd.
    class Places {
    public:
        explicit Places(const UnderBits& bits) : words_(bits.words_), count_(bits.words_count_) {
            if (count_ > 0) word_ = words_[0];
        }
        [[gnu::always_inline]] std::size_t next() {
            while (word_ == 0) {
                if (++at_ >= count_) return kEnd;
                word_ = words_[at_];
            }
            const auto bit = static_cast<std::size_t>(std::countr_zero(word_));
            word_ &= word_ - 1;
            return at_ * 64 + bit;
        }

    private:
        const std::uint64_t* words_;
        std::size_t count_;
        std::size_t at_ = 0;
        std::uint64_t word_ = 0;
    };
    Places places() const { return Places(*this); }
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

// The new lettering's stones filed for lookups of the existing stones, for designs where every
// radius and the clearance are at least 0 and a pair's reach is small. A pair then overlaps only
// closer than a cell's side, so each cell lists every new stone that can reach into it from its
// own cell and the eight around it, and an existing stone reads the one list of its cell: fifty
// thousand lookups of a few tests each instead of filing the existing stones. A list is held in runs
// of four, the last run padded with stones that reach nothing, so a lookup tests whole runs without a
// branch on the number of stones (which is not predictable from one stone to the next). The runs hold
// a stone's centre relative to the list's cell in 32 bits; every difference is then below 2^26 and
// every square and sum of two squares below 2^53, exact in binary64, two tests a step.
class LetteringCells {
public:
    // Empty when a radius or the clearance is below 0, a pair's reach or the cells are too large for
    // these bounds, or the new stones spread too wide; the general grid decides those designs.
    static std::optional<LetteringCells> file(std::vector<ExactHole>& lettering, std::int64_t smallest_old,
                                              std::int64_t largest_old, std::int64_t gap) {
        if (lettering.empty() || smallest_old < 0 || gap < 0 || largest_old > kCellLimit || gap > kCellLimit ||
            lettering.size() > kMostStones) {
            return std::nullopt;
        }
        std::int64_t largest_new = 0;
        std::int64_t x_low = lettering.front().x;
        std::int64_t x_high = x_low;
        std::int64_t y_low = lettering.front().y;
        std::int64_t y_high = y_low;
        for (const ExactHole& h : lettering) {
            if (h.r < 0 || h.r > kCellLimit) return std::nullopt;
            largest_new = std::max(largest_new, h.r);
            x_low = std::min(x_low, h.x);
            x_high = std::max(x_high, h.x);
            y_low = std::min(y_low, h.y);
            y_high = std::max(y_high, h.y);
        }
        LetteringCells cells;
        cells.gap_ = gap;
        cells.largest_old_ = largest_old;
        // Cells of twice the widest reach: a list then holds about twice the stones, but there are a
        // quarter of the lists to file, and they stay in the second-level cache for the lookups.
        cells.cell_ = std::max<std::int64_t>(2 * (largest_new + largest_old + gap), 1);
        // A border of one cell on every side, so that every cell a new stone reaches is filed.
        const std::uint64_t most_cells = std::max<std::uint64_t>(4 * lettering.size(), 1024);
        for (;;) {
            if (cells.cell_ > kCellLimit) return std::nullopt;
            const auto side = static_cast<std::uint64_t>(cells.cell_);
            const std::uint64_t columns = static_cast<std::uint64_t>(x_high - x_low) / side + 3;
            const std::uint64_t rows = static_cast<std::uint64_t>(y_high - y_low) / side + 3;
            if (columns <= most_cells && rows <= most_cells && columns * rows <= most_cells) {
                cells.columns_ = static_cast<std::int64_t>(columns);
                cells.rows_ = static_cast<std::int64_t>(rows);
                break;
            }
            cells.cell_ *= 2;
        }
        cells.x0_ = x_low - cells.cell_;
        cells.y0_ = y_low - cells.cell_;
        // Filed band by band, a stone's lists are those of the three rows the last stones wrote, still
        // in the cache, instead of lists scattered over the whole design.
        order_by_band(lettering, cells.cell_);
        cells.fill(lettering);
        return cells;
    }

    // Marks every stone a new stone overlaps (the existing stones, each radius at most the largest
    // the lists were made for), 64 a word; false when `cancelled` answered true first.
    template <class Cancelled>
    bool mark(std::span<const ExactHole> stones, UnderBits& under, Cancelled&& cancelled) const {
        // In locals: the words are written through a pointer the compiler cannot tell apart from the
        // members, which it would otherwise read again for every stone.
        const Lookup lookup{.cell = cell_,
                            .inverse_cell = 1.0 / static_cast<double>(cell_),
                            .gap = gap_,
                            .x0 = x0_,
                            .y0 = y0_,
                            .columns = columns_,
                            .width = static_cast<std::uint64_t>(columns_ * cell_),
                            .height = static_cast<std::uint64_t>(rows_ * cell_),
                            .starts = starts_.data(),
                            .runs = runs_.data()};
        for (std::size_t first = 0; first < stones.size(); first += 64) {
            if (cancelled()) return false;
            const std::size_t end = std::min(stones.size(), first + 64);
            std::uint64_t word = 0;
            for (std::size_t i = first; i < end; ++i)
                word |= std::uint64_t{lookup.overlaps(stones[i])} << (i - first);
            under.set_word(first / 64, word);
        }
        return true;
    }

private:
    // A bound on each radius, the clearance and the cell's side: 2^24 units, about 1.7 m. The cells
    // are twice the widest reach, so the lists serve reaches up to 2^23 units.
    static constexpr std::int64_t kCellLimit = std::int64_t{1} << 24;
    static constexpr std::size_t kMostStones = std::size_t{1} << 24;
    static constexpr std::size_t kRun = 4;

    struct Run {
        std::array<std::int32_t, kRun> x;
        std::array<std::int32_t, kRun> y;
        std::array<std::int32_t, kRun> r;
    };

    // floor(units / cell) for |units| well below 2^53: the truncated product is the floor or one off
    // it.
    [[gnu::always_inline]] static std::int64_t floor_cells(std::int64_t units, std::int64_t cell, double inverse) {
        auto q = static_cast<std::int64_t>(static_cast<double>(units) * inverse);
        if (q * cell > units) --q;
        if (units - q * cell >= cell) ++q;
        return q;
    }

    struct Lookup {
        std::int64_t cell;
        double inverse_cell;
        std::int64_t gap;
        std::int64_t x0;
        std::int64_t y0;
        std::int64_t columns;
        std::uint64_t width;
        std::uint64_t height;
        const std::uint32_t* starts;
        const Run* runs;

        [[gnu::always_inline]] std::int64_t cells_below(std::int64_t units) const {
            return floor_cells(units, cell, inverse_cell);
        }

        [[gnu::always_inline]] bool overlaps(const ExactHole& stone) const {
            const auto dx0 = static_cast<std::uint64_t>(stone.x - x0);
            const auto dy0 = static_cast<std::uint64_t>(stone.y - y0);
            // Beyond the border no new stone is within a cell's side.
            if (dx0 >= width || dy0 >= height) return false;
            const std::int64_t column = cells_below(static_cast<std::int64_t>(dx0));
            const std::int64_t row = cells_below(static_cast<std::int64_t>(dy0));
            const auto x = static_cast<std::int32_t>(static_cast<std::int64_t>(dx0) - column * cell);
            const auto y = static_cast<std::int32_t>(static_cast<std::int64_t>(dy0) - row * cell);
            const auto base = static_cast<std::int32_t>(stone.r + gap);
            const auto at = static_cast<std::size_t>(row * columns + column);
            const Run* run = runs + starts[at];
            const Run* const end = runs + starts[at + 1];
#if defined(__SSE2__)
            const __m128i xs = _mm_set1_epi32(x);
            const __m128i ys = _mm_set1_epi32(y);
            const __m128i bases = _mm_set1_epi32(base);
            __m128d hits = _mm_setzero_pd();
            const auto lanes = [](const std::array<std::int32_t, kRun>& values) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data()));
            };
            for (; run != end; ++run) {
                const __m128i dx = _mm_sub_epi32(xs, lanes(run->x));
                const __m128i dy = _mm_sub_epi32(ys, lanes(run->y));
                const __m128i sum = _mm_add_epi32(bases, lanes(run->r));
                const auto closer = [&](__m128i dx2, __m128i dy2, __m128i sum2) {
                    const __m128d fx = _mm_cvtepi32_pd(dx2);
                    const __m128d fy = _mm_cvtepi32_pd(dy2);
                    const __m128d fs = _mm_cvtepi32_pd(sum2);
                    return _mm_cmplt_pd(_mm_add_pd(_mm_mul_pd(fx, fx), _mm_mul_pd(fy, fy)), _mm_mul_pd(fs, fs));
                };
                hits = _mm_or_pd(hits, closer(dx, dy, sum));
                hits = _mm_or_pd(hits, closer(_mm_shuffle_epi32(dx, 0xEE), _mm_shuffle_epi32(dy, 0xEE),
                                             _mm_shuffle_epi32(sum, 0xEE)));
            }
            return _mm_movemask_pd(hits) != 0;
#else
            bool hit = false;
            for (; run != end; ++run) {
                for (std::size_t k = 0; k < kRun; ++k) {
                    const std::int64_t dx = x - run->x[k];
                    const std::int64_t dy = y - run->y[k];
                    const std::int64_t sum = base + run->r[k];
                    hit |= dx * dx + dy * dy < sum * sum;
                }
            }
            return hit;
#endif
        }
    };

    // Whether a new stone at `h` can overlap an existing stone in the cell (column, row): its reach
    // with the largest existing radius must be more than its distance from the cell's box.
    bool reaches(const ExactHole& h, std::int64_t column, std::int64_t row) const {
        const std::int64_t x = h.x - (x0_ + column * cell_);
        const std::int64_t y = h.y - (y0_ + row * cell_);
        const std::int64_t out_x = std::max<std::int64_t>({-x, x - (cell_ - 1), 0});
        const std::int64_t out_y = std::max<std::int64_t>({-y, y - (cell_ - 1), 0});
        const std::int64_t reach = h.r + largest_old_ + gap_;
        return out_x * out_x + out_y * out_y < reach * reach;
    }

    void fill(std::span<const ExactHole> lettering) {
        const auto count = static_cast<std::size_t>(columns_ * rows_);
        // Each new stone's cell and which of the nine around it it reaches (bit 3 * (row step) + column
        // step), found once; the reach is added to the list's size without a branch on it.
        struct Reached {
            std::int64_t column;
            std::int64_t row;
            std::uint32_t cells;
        };
        const double inverse = 1.0 / static_cast<double>(cell_);
        std::vector<Reached> reached(lettering.size());
        std::vector<std::uint32_t> sizes(count, 0);
        for (std::size_t j = 0; j < lettering.size(); ++j) {
            const ExactHole& h = lettering[j];
            Reached& at = reached[j];
            at.column = floor_cells(h.x - x0_, cell_, inverse);
            at.row = floor_cells(h.y - y0_, cell_, inverse);
            at.cells = 0;
            for (std::int64_t dr = 0; dr < 3; ++dr) {
                for (std::int64_t dc = 0; dc < 3; ++dc) {
                    const std::int64_t c = at.column + dc - 1;
                    const std::int64_t r = at.row + dr - 1;
                    const bool reach = reaches(h, c, r);
                    at.cells |= std::uint32_t{reach} << (3 * dr + dc);
                    sizes[static_cast<std::size_t>(r * columns_ + c)] += reach;
                }
            }
        }
        starts_.resize(count + 1);
        std::uint32_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            starts_[i] = total;
            total += static_cast<std::uint32_t>((sizes[i] + kRun - 1) / kRun);
        }
        starts_[count] = total;
        // The padding lies three cells from every point of its cell, with no radius.
        const auto far = static_cast<std::int32_t>(3 * cell_);
        Run padding;
        padding.x.fill(far);
        padding.y.fill(far);
        padding.r.fill(0);
        runs_.assign(total, padding);
        // The next place of each list, counted in stones.
        for (std::size_t i = 0; i < count; ++i) sizes[i] = starts_[i] * static_cast<std::uint32_t>(kRun);
        for (std::size_t j = 0; j < lettering.size(); ++j) {
            const ExactHole& h = lettering[j];
            const Reached& at = reached[j];
            for (std::uint32_t cells = at.cells; cells != 0; cells &= cells - 1) {
                const int k = std::countr_zero(cells);
                const std::int64_t c = at.column + k % 3 - 1;
                const std::int64_t r = at.row + k / 3 - 1;
                const std::uint32_t place = sizes[static_cast<std::size_t>(r * columns_ + c)]++;
                Run& run = runs_[place / kRun];
                run.x[place % kRun] = static_cast<std::int32_t>(h.x - (x0_ + c * cell_));
                run.y[place % kRun] = static_cast<std::int32_t>(h.y - (y0_ + r * cell_));
                run.r[place % kRun] = static_cast<std::int32_t>(h.r);
            }
        }
    }

    std::int64_t cell_ = 1;
    std::int64_t gap_ = 0;
    std::int64_t largest_old_ = 0;
    std::int64_t x0_ = 0;
    std::int64_t y0_ = 0;
    std::int64_t columns_ = 0;
    std::int64_t rows_ = 0;
    std::vector<std::uint32_t> starts_;  // columns_ * rows_ + 1 offsets into runs_, row by row
    std::vector<Run> runs_;
};

// A stone may go unless the user protected it (a truthy protection flag, as the stage's ring shows
// it) or it belongs to a layer the lettering must leave alone. One pass over the members: a stone holds
// a handful of them, and this runs for every stone under new lettering.
bool may_be_removed(const nlohmann::json& stone, const LayerIdSet& eligible) {
    if (!stone.is_object()) return false;
    StoneProtectionMembers read;
    for (const auto& [name, value] : stone.get_ref<const nlohmann::json::object_t&>()) {
        if (note_protection_member(read, name, value)) continue;
        if (value.is_string() && name == "layerRR06" && !eligible.contains(value.get_ref<const std::string&>())) {
            return false;
        }
    }
    return !stone_has_protection_flag(read);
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
        std::int64_t smallest_old = 0;  // or 0 when no radius is below it
        std::int64_t largest_old = 0;
        std::vector<ExactHole> existing;
        existing.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (is_cancelled(cancel)) return std::unexpected(std::string(kPreviewCanceled));
            const ExactHole hole = hole_units(records[i]);
            existing.push_back(hole);
            smallest_old = std::min(smallest_old, hole.r);
            largest_old = std::max(largest_old, hole.r);
        }
        std::vector<ExactHole> lettering;
        lettering.reserve(added.size());
        for (const ScatterStone& s : added) lettering.push_back({units(s.x), units(s.y), units(s.r)});
        // Each existing stone reads the one list of the new stones that can reach its cell, where
        // the design's sizes allow it.
        if (const auto cells = LetteringCells::file(lettering, smallest_old, largest_old, gap)) {
            if (!cells->mark(existing, under, [&] { return is_cancelled(cancel); }))
                return std::unexpected(std::string(kPreviewCanceled));
        } else {
            // The existing stones are filed, and each new stone finds the ones it overlaps: a tenth
            // of the lookups, each reading a run of several stones. Overlap is symmetric, so these
            // are exactly the existing stones with an overlapping new stone in their nine cells.
            std::int64_t largest_new = 0;
            for (const ExactHole& h : lettering) largest_new = std::max(largest_new, h.r);
            // One cell reaches every overlapping pair from the 3 x 3 cells around a stone. With
            // every radius and the clearance 0 no pair can overlap (touching is no overlap), and any
            // cell side will do.
            const PackedHoleGrid grid(existing, largest_new + largest_old + gap);
            std::vector<ExactHole>().swap(existing);
            order_by_band(lettering, grid.cell());
            for (const ExactHole& hole : lettering) {
                if (is_cancelled(cancel)) return std::unexpected(std::string(kPreviewCanceled));
                grid.for_each_candidate(hole, gap,
                                        [&](std::size_t i, bool overlaps) { under.mark(i, overlaps); });
            }
        }
    }
    const std::size_t under_count = under.count();
    if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
    if (under_count == 0) return std::size_t{0};

    // In place: a removed stone is released as soon as its members are read, while they are still in
    // the cache, and the stones that stay move down over it, keeping their order. The stones lie
    // scattered over the heap, so the objects of the stones under the lettering a few ahead are
    // fetched early (their member table first, then, once that has arrived, their first member):
    // reading and releasing them otherwise waits on memory for each one in turn. The stones under the
    // lettering are visited from their bits, and the runs of stones between them only move down.
    auto& array = stones.get_ref<nlohmann::json::array_t&>();
    const auto object_at = [&](std::size_t j) { return array[j].get_ptr<const nlohmann::json::object_t*>(); };
    const auto fetch_table = [&](std::size_t j) {
        // The whole member table: its size and its first member may lie in the next line.
        if (const auto* object = object_at(j)) {
            __builtin_prefetch(object);
            __builtin_prefetch(reinterpret_cast<const char*>(object) + sizeof(*object) - 1);
        }
    };
    const auto fetch_member = [&](std::size_t j) {
        if (const auto* object = object_at(j); object != nullptr && !object->empty())
            __builtin_prefetch(&*object->begin());
    };
    constexpr std::size_t kAhead = 8;
    UnderBits::Places tables = under.places();
    UnderBits::Places members = under.places();
    for (std::size_t k = 0; k < 2 * kAhead; ++k) {
        if (const std::size_t j = tables.next(); j != UnderBits::kEnd) fetch_table(j);
    }
    for (std::size_t k = 0; k < kAhead; ++k) {
        if (const std::size_t j = members.next(); j != UnderBits::kEnd) fetch_member(j);
    }
    std::size_t kept = 0;
    std::size_t i = 0;
    const auto keep_up_to = [&](std::size_t end) {
        for (; i < end; ++i, ++kept) {
            if (kept != i) array[kept].swap(array[i]);
        }
    };
    UnderBits::Places places = under.places();
    for (std::size_t u = places.next(); u != UnderBits::kEnd; u = places.next()) {
        if (const std::size_t j = tables.next(); j != UnderBits::kEnd) fetch_table(j);
        if (const std::size_t j = members.next(); j != UnderBits::kEnd) fetch_member(j);
        keep_up_to(u);
        ++i;
        if (may_be_removed(array[u], eligible)) {
            release_stone(array[u]);
        } else {
            if (kept != u) array[kept].swap(array[u]);
            ++kept;
        }
    }
    keep_up_to(array.size());
    const std::size_t removals = array.size() - kept;
    array.resize(kept);
    return removals;
}

}  // namespace corv
