#include "contour/thinning.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "contour/component_labels.hpp"
#include "common/cpu_features.hpp"
#include "common/scoped_workers.hpp"
#include "common/field_storage.hpp"
#include "contour/contour_numbers.hpp"

// The block helpers below take and return vectors of four blocks only where they are inlined into the
// function compiled for the wider vector unit, so no such vector ever crosses a call: the warning that
// passing one would change the calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corv {
namespace {

// A working copy of (part of) the mask with a background margin of one cell on every side, so that
// every neighbour lookup stays inside it.
struct Grid {
    std::uint64_t stride = 0;  // width + 2
    PixelBytes cells;
    // Offsets of the eight neighbours, north first, clockwise.
    std::array<std::int64_t, 8> around{};

    Grid(std::uint64_t width, std::uint64_t height) : stride(width + 2), cells(stride * (height + 2)) {
        const auto s = static_cast<std::int64_t>(stride);
        around = {-s, -s + 1, 1, s + 1, s, s - 1, -1, -s - 1};
    }
    unsigned code(std::uint64_t at) const {
        const std::uint8_t* p = cells.data() + at;
        const std::uint8_t* up = p - stride;
        const std::uint8_t* down = p + stride;
        return static_cast<unsigned>(up[0]) | static_cast<unsigned>(up[1]) << 1 | static_cast<unsigned>(p[1]) << 2 |
               static_cast<unsigned>(down[1]) << 3 | static_cast<unsigned>(down[0]) << 4 |
               static_cast<unsigned>(down[-1]) << 5 | static_cast<unsigned>(p[-1]) << 6 |
               static_cast<unsigned>(up[-1]) << 7;
    }
    std::uint64_t neighbour(std::uint64_t at, unsigned k) const {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + around[k]);
    }
};

// Copies rows [y0, y1] x columns [x0, x1] of the mask into the grid at (1, 1), as 0 and 1.
void fill(Grid& g, std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t x0, std::uint64_t x1,
          std::uint64_t y0, std::uint64_t y1) {
    for (std::uint64_t y = y0; y <= y1; ++y) {
        const std::uint8_t* src = mask.data() + y * w + x0;
        std::uint8_t* dst = g.cells.data() + (y - y0 + 1) * g.stride + 1;
        // Any non-zero byte is foreground; the neighbour code needs it as 1.
        for (std::uint64_t x = 0; x <= x1 - x0; ++x) dst[x] = src[x] != 0 ? 1 : 0;
    }
}

void copy_back(const Grid& g, std::vector<std::uint8_t>& out, std::uint64_t w, std::uint64_t x0, std::uint64_t x1,
               std::uint64_t y0, std::uint64_t y1) {
    for (std::uint64_t y = y0; y <= y1; ++y) {
        const std::uint8_t* src = g.cells.data() + (y - y0 + 1) * g.stride + 1;
        std::uint8_t* dst = out.data() + y * w + x0;
        for (std::uint64_t x = 0; x <= x1 - x0; ++x) dst[x] = src[x];
    }
}

// Foreground cells of the interior with a background cell among their eight neighbours, row-major.
std::vector<std::uint64_t> border_cells(const Grid& g, std::uint64_t width, std::uint64_t height) {
    std::vector<std::uint64_t> list;
    for (std::uint64_t y = 1; y <= height; ++y) {
        for (std::uint64_t x = 1; x <= width; ++x) {
            const std::uint64_t at = y * g.stride + x;
            if (g.cells[at] != 0 && g.code(at) != 0xFF) list.push_back(at);
        }
    }
    return list;
}

// The boxed form keeps the mask as blocks of 8 x 8 pixels, one 64-bit word each (bit 8y + x for the
// pixel in row y, column x of the block), with a margin of empty blocks on every side, and decides a
// whole block at once with bitwise logic. A front of deletions crosses a block in about eight passes
// whatever its direction, so a block is examined a few times for the 64 pixels it holds.
constexpr std::uint64_t kColumn0 = 0x0101010101010101ULL;
constexpr std::uint64_t kColumn7 = 0x8080808080808080ULL;
constexpr std::uint64_t kRow0 = 0xFFULL;
constexpr std::uint64_t kRow7 = 0xFFULL << 56;

// The pixels east (west) of each pixel of `c`, taking column 0 (7) of the block to its right (left).
template <class V>
[[gnu::always_inline]] inline V from_east(V c, V right) {
    return ((c >> 1) & ~kColumn7) | ((right << 7) & kColumn7);
}
template <class V>
[[gnu::always_inline]] inline V from_west(V c, V left) {
    return ((c << 1) & ~kColumn0) | ((left >> 7) & kColumn0);
}
// The pixels north (south) of each pixel of `c`, taking row 7 (0) of the block above (below).
template <class V>
[[gnu::always_inline]] inline V from_north(V c, V above) {
    return (c << 8) | (above >> 56);
}
template <class V>
[[gnu::always_inline]] inline V from_south(V c, V below) {
    return (c >> 8) | (below << 56);
}
// Two blocks decided side by side in one register of the baseline vector unit.
using BlockPair = std::uint64_t __attribute__((vector_size(16)));

struct BlockChange {
    std::uint64_t at = 0;
    std::uint64_t gone = 0;
};

struct BlockGrid {
    std::uint64_t inner_cols = 0, inner_rows = 0;
    std::uint64_t cols = 0;  // inner_cols + 2
    std::uint64_t width = 0, height = 0;
    std::vector<std::uint64_t> bits;

    BlockGrid(std::uint64_t w, std::uint64_t h)
        : inner_cols((w + 7) / 8), inner_rows((h + 7) / 8), cols(inner_cols + 2), width(w), height(h),
          bits(cols * (inner_rows + 2), 0) {}

    // Columns [x0, x0 + width) of rows [y0, y0 + height) of the mask; any non-zero byte is foreground.
    void pack(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t x0, std::uint64_t y0) {
        for (std::uint64_t y = 0; y < height; ++y) {
            const std::uint8_t* src = mask.data() + (y0 + y) * w + x0;
            std::uint64_t* row = bits.data() + (y / 8 + 1) * cols + 1;
            const unsigned shift = static_cast<unsigned>(y % 8) * 8;
            std::uint64_t bx = 0;
#if defined(__SSE2__)
            // Sixteen pixels, two blocks' rows, compared with zero at once.
            for (; 8 * bx + 16 <= width; bx += 2) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * bx));
                const auto set = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
                row[bx] |= static_cast<std::uint64_t>(set & 0xFFu) << shift;
                row[bx + 1] |= static_cast<std::uint64_t>((set >> 8) & 0xFFu) << shift;
            }
#endif
            for (; bx < inner_cols; ++bx) {
                const std::uint64_t n = std::min<std::uint64_t>(8, width - bx * 8);
                std::uint64_t v = 0;
                if (n == 8) {
                    std::memcpy(&v, src + bx * 8, 8);
                } else {
                    std::memcpy(&v, src + bx * 8, n);
                }
                // The high bit of every non-zero byte, then byte i's bit gathered into bit 56 + i.
                const std::uint64_t high = (((v & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | v) & kColumn7;
                const std::uint64_t gathered = ((high >> 7) * 0x0102040810204080ULL) >> 56;
                row[bx] |= gathered << shift;
            }
        }
    }

    void unpack(std::vector<std::uint8_t>& out, std::uint64_t w, std::uint64_t x0, std::uint64_t y0) const {
        std::array<std::uint64_t, 256> spread{};
        for (unsigned b = 0; b < 256; ++b) {
            for (unsigned i = 0; i < 8; ++i) spread[b] |= static_cast<std::uint64_t>((b >> i) & 1u) << (8 * i);
        }
        for (std::uint64_t y = 0; y < height; ++y) {
            std::uint8_t* dst = out.data() + (y0 + y) * w + x0;
            const std::uint64_t* row = bits.data() + (y / 8 + 1) * cols + 1;
            const unsigned shift = static_cast<unsigned>(y % 8) * 8;
            std::uint64_t bx = 0;
#if defined(__SSE2__)
            // Sixteen pixels at once: each byte keeps its own bit of the two blocks' row bytes.
            const __m128i which = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
            for (; 8 * bx + 16 <= width; bx += 2) {
                const std::uint64_t low = (row[bx] >> shift) & 0xFFu, high = (row[bx + 1] >> shift) & 0xFFu;
                const __m128i spread_bytes = _mm_set_epi64x(static_cast<long long>(high * 0x0101010101010101ULL),
                                                            static_cast<long long>(low * 0x0101010101010101ULL));
                const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(spread_bytes, which), which);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * bx), _mm_and_si128(set, _mm_set1_epi8(1)));
            }
#endif
            for (; bx < inner_cols; ++bx) {
                const std::uint64_t n = std::min<std::uint64_t>(8, width - bx * 8);
                const std::uint64_t v = spread[(row[bx] >> shift) & 0xFFu];
                if (n == 8) {
                    std::memcpy(dst + bx * 8, &v, 8);
                } else {
                    std::memcpy(dst + bx * 8, &v, n);
                }
            }
        }
    }

    // Marks, in the bit set `touched` (bit k % 64 of word k / 64 for block k), the blocks whose pixels
    // see a pixel of the change: its own block and the neighbouring blocks its edge rows, columns and
    // corners border. Without branches: which edges a change reaches follows no pattern a processor
    // could predict.
    void mark_touched(const BlockChange& c, std::uint64_t* touched) const {
        // Each row of three blocks is one shifted pattern (and the next word when it runs over).
        auto mark_three = [&](std::uint64_t first, std::uint64_t pattern) {
            const std::uint64_t bit = first % 64;
            touched[first / 64] |= pattern << bit;
            touched[first / 64 + 1] |= (pattern >> 1) >> (63 - bit);
        };
        const std::uint64_t at = c.at, d = c.gone;
        auto sees = [&](std::uint64_t pixels, unsigned place) { return std::uint64_t{(d & pixels) != 0} << place; };
        mark_three(at - cols - 1, sees(1u, 0) | sees(kRow0, 1) | sees(1ULL << 7, 2));
        mark_three(at - 1, sees(kColumn0, 0) | 2u | sees(kColumn7, 2));
        mark_three(at + cols - 1, sees(1ULL << 56, 0) | sees(kRow7, 1) | sees(1ULL << 63, 2));
    }
};

// The pixels of block `p` that sub-iteration `Sub` deletes. A pixel is deleted when its neighbours,
// read as a cycle from north, hold exactly one 0 -> 1 step, at least two set and at least two clear
// (the table's 2 <= B <= 6 and A = 1): a single run of set neighbours two to six long, which is the
// same as a window "0, 0, 1, 1" somewhere in the cycle and no second 0 -> 1 step.
template <int Sub, class V>
[[gnu::always_inline]] inline V deletes_of(V c, V up, V down, V left, V right, V up_left, V up_right, V down_left, V down_right) {
    const V north = from_north(c, up);
    const V south = from_south(c, down);
    const V n0 = north;
    const V n1 = from_east(north, from_north(right, up_right));
    const V n2 = from_east(c, right);
    const V n3 = from_east(south, from_south(right, down_right));
    const V n4 = south;
    const V n5 = from_west(south, from_south(left, down_left));
    const V n6 = from_west(c, left);
    const V n7 = from_west(north, from_north(left, up_left));
    const V r0 = ~n0 & n1, r1 = ~n1 & n2, r2 = ~n2 & n3, r3 = ~n3 & n4, r4 = ~n4 & n5, r5 = ~n5 & n6,
            r6 = ~n6 & n7, r7 = ~n7 & n0;
    const V window = (r1 & n3 & ~n0) | (r2 & n4 & ~n1) | (r3 & n5 & ~n2) | (r4 & n6 & ~n3) |
                     (r5 & n7 & ~n4) | (r6 & n0 & ~n5) | (r7 & n1 & ~n6) | (r0 & n2 & ~n7);
    const V g0 = r0 | r1, g1 = r2 | r3, g2 = r4 | r5, g3 = r6 | r7;
    const V two_steps = (g0 & g1) | (g2 & g3) | ((g0 | g1) & (g2 | g3));
    const V keep = Sub == 0 ? (n2 & n4 & (n0 | n6)) : (n0 & n6 & (n2 | n4));
    return c & window & ~two_steps & ~keep;
}

// Decides the listed blocks from `i` on, two at a time and then one, and writes the blocks that lose
// pixels to `out` from `found` on; answers the new count.
template <int Sub>
std::uint64_t collect_deletes_from(const BlockGrid& g, const std::uint64_t* active, std::uint64_t n, std::uint64_t i,
                                   BlockChange* out, std::uint64_t found) {
    const std::uint64_t* bits = g.bits.data();
    const auto cols = static_cast<std::ptrdiff_t>(g.cols);
    for (; i + 1 < n; i += 2) {
        const std::uint64_t* a = bits + active[i];
        const std::uint64_t* b = bits + active[i + 1];
        const BlockPair gone = deletes_of<Sub, BlockPair>(
            BlockPair{a[0], b[0]}, BlockPair{a[-cols], b[-cols]}, BlockPair{a[cols], b[cols]}, BlockPair{a[-1], b[-1]},
            BlockPair{a[1], b[1]}, BlockPair{a[-cols - 1], b[-cols - 1]}, BlockPair{a[-cols + 1], b[-cols + 1]},
            BlockPair{a[cols - 1], b[cols - 1]}, BlockPair{a[cols + 1], b[cols + 1]});
        out[found] = {active[i], gone[0]};
        found += gone[0] != 0 ? 1 : 0;
        out[found] = {active[i + 1], gone[1]};
        found += gone[1] != 0 ? 1 : 0;
    }
    if (i < n) {
        const std::uint64_t* a = bits + active[i];
        const std::uint64_t gone = deletes_of<Sub, std::uint64_t>(a[0], a[-cols], a[cols], a[-1], a[1], a[-cols - 1],
                                                                 a[-cols + 1], a[cols - 1], a[cols + 1]);
        out[found] = {active[i], gone};
        found += gone != 0 ? 1 : 0;
    }
    return found;
}

// Drops the listed blocks that are empty; answers how many are left. Without a branch: which blocks
// have emptied follows no pattern.
std::uint64_t drop_empty(const BlockGrid& g, std::uint64_t* active, std::uint64_t count) {
    const std::uint64_t* bits = g.bits.data();
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = active[i];
        active[n] = at;
        n += bits[at] != 0 ? 1 : 0;
    }
    return n;
}

#if defined(__x86_64__) && CORV_WIDE_VECTOR_KERNELS
// Four blocks side by side in one register of the wider vector unit, where the processor has it.
using BlockQuad = std::uint64_t __attribute__((vector_size(32)));

template <int Sub>
__attribute__((target("avx2"))) std::uint64_t collect_deletes_avx2(const BlockGrid& g, const std::uint64_t* active,
                                                                    std::uint64_t n, BlockChange* out) {
    const std::uint64_t* bits = g.bits.data();
    const auto cols = static_cast<std::ptrdiff_t>(g.cols);
    std::uint64_t found = 0;
    std::uint64_t i = 0;
    for (; i + 3 < n; i += 4) {
        const std::uint64_t* a = bits + active[i];
        const std::uint64_t* b = bits + active[i + 1];
        const std::uint64_t* c = bits + active[i + 2];
        const std::uint64_t* d = bits + active[i + 3];
        // The list ascends, so four blocks side by side in a row are four consecutive entries: their
        // neighbours are then read as runs of four words rather than word by word.
        const bool side_by_side = active[i + 3] == active[i] + 3;
        auto at = [&](std::ptrdiff_t k) __attribute__((always_inline)) {
            if (side_by_side) {
                BlockQuad run;
                std::memcpy(&run, a + k, sizeof run);
                return run;
            }
            return BlockQuad{a[k], b[k], c[k], d[k]};
        };
        const BlockQuad gone = deletes_of<Sub, BlockQuad>(at(0), at(-cols), at(cols), at(-1), at(1), at(-cols - 1),
                                                          at(-cols + 1), at(cols - 1), at(cols + 1));
        for (unsigned k = 0; k < 4; ++k) {
            out[found] = {active[i + k], gone[k]};
            found += gone[k] != 0 ? 1 : 0;
        }
    }
    return collect_deletes_from<Sub>(g, active, n, i, out, found);
}

#endif

// Decides the n listed blocks and writes the blocks that lose pixels to `out`; answers how many.
template <int Sub>
std::uint64_t collect_deletes(const BlockGrid& g, const std::uint64_t* active, std::uint64_t n, BlockChange* out) {
#if defined(__x86_64__) && CORV_WIDE_VECTOR_KERNELS
    if (cpu_has_avx2()) return collect_deletes_avx2<Sub>(g, active, n, out);
#endif
    return collect_deletes_from<Sub>(g, active, n, 0, out, 0);
}

// Thins the box of the mask in blocks; none when the cancel flag is found set.
std::optional<BlockGrid> thin_box(std::span<const std::uint8_t> mask, std::uint64_t w, const PixelBox& box,
                                  CancelSignal cancel) {
    const std::uint64_t bw = box.max_x - box.min_x + 1, bh = box.max_y - box.min_y + 1;
    BlockGrid g(bw, bh);
    g.pack(mask, w, box.min_x, box.min_y);

    // Every block holding foreground is examined by both sub-iterations first; after that a block is
    // examined only when it or a neighbouring block changed since the same sub-iteration last ran, that
    // is in one of the two sub-iterations before it. A block left out would give the answer it gave
    // then: nothing to delete. The blocks near the changes of each sub-iteration are kept as a bit
    // set, and the next list is the union of the last two, in block order (the decisions of a
    // sub-iteration all read the grid as it was before it, so their order changes nothing). A block
    // is listed at most once and changes at most once per sub-iteration, so the lists fit the block
    // count (these buffers are only touched as far as they fill).
    using Blocks = std::vector<std::uint64_t, ZeroedAllocator<std::uint64_t>>;
    const std::uint64_t blocks = g.bits.size();
    Blocks active(blocks);
    std::uint64_t active_count = 0;
    for (std::uint64_t at = 0; at < blocks; ++at) {
        if (g.bits[at] != 0) active[active_count++] = at;
    }
    std::vector<BlockChange, ZeroedAllocator<BlockChange>> changes(blocks + 1);
    const std::uint64_t words = (blocks + 63) / 64;
    // One more word each, which a pattern running over the last word may reach.
    std::array<std::vector<std::uint64_t>, 2> touched{std::vector<std::uint64_t>(words + 1, 0),
                                                      std::vector<std::uint64_t>(words + 1, 0)};
    std::uint64_t step = 0;
    for (std::uint64_t pass = 1;; ++pass) {
        if (pass % 8 == 0 && cancel_requested(cancel)) return std::nullopt;
        bool deleted_any = false;
        for (std::size_t k = 0; k < 2; ++k) {
            // Blocks emptied since they were listed are dropped (a list made from the bit sets below
            // leaves them out as it is made).
            if (step == 1) active_count = drop_empty(g, active.data(), active_count);
            BlockChange* mine = changes.data();
            const std::uint64_t changed = k == 0 ? collect_deletes<0>(g, active.data(), active_count, mine)
                                                 : collect_deletes<1>(g, active.data(), active_count, mine);
            // All decisions of a sub-iteration see the grid as it was before it.
            for (std::uint64_t i = 0; i < changed; ++i) g.bits[mine[i].at] &= ~mine[i].gone;
            deleted_any = deleted_any || changed != 0;
            ++step;
            std::vector<std::uint64_t>& now = touched[step & 1u];
            std::fill(now.begin(), now.end(), 0);
            for (std::uint64_t i = 0; i < changed; ++i) g.mark_touched(mine[i], now.data());
            // The second sub-iteration first sees every block (the list left by the first).
            if (step == 1) continue;
            const std::vector<std::uint64_t>& before = touched[(step + 1) & 1u];
            active_count = 0;
            for (std::uint64_t word = 0; word < words; ++word) {
                for (std::uint64_t m = now[word] | before[word]; m != 0; m &= m - 1) {
                    const std::uint64_t at = 64 * word + static_cast<std::uint64_t>(std::countr_zero(m));
                    active[active_count] = at;
                    active_count += g.bits[at] != 0 ? 1 : 0;
                }
            }
        }
        if (!deleted_any) break;
    }
    return g;
}

// The boxed thinning cut into bands of block rows, each band decided on its own member of a round.
// A sub-iteration decides every pixel from the raster as it was before it, so after s sub-iterations
// a pixel depends only on the pixels within s rows of it. A band that also holds kHeldBlockRows
// block rows of its neighbours on either side therefore runs 8 * kHeldBlockRows sub-iterations
// alone and still decides its own rows exactly: the held rows go wrong from their cut edge inwards,
// one pixel row a sub-iteration, and never reach the band's own. Between rounds each band hands the
// edge rows its neighbours hold to them through one of two shared grids, the one a round reads
// being the other of the one it writes, so no band reads what another writes in the same round.
constexpr std::uint64_t kHeldBlockRows = 2;
// Two sub-iterations a pass, eight pixel rows a block row.
constexpr std::uint64_t kPassesPerRound = 4 * kHeldBlockRows;
// Rounds start at the passes before which the one-thread form reads the cancel flag (every eighth),
// so the flag is read exactly when that form would read it: the first round runs one pass short.
static_assert(kPassesPerRound == 4 || kPassesPerRound == 8);

struct ThinningBand {
    std::uint64_t own_begin = 0, own_end = 0;    // block rows of the box decided here
    std::uint64_t held_begin = 0, held_end = 0;  // the same with the neighbours' rows held beside them
    std::optional<BlockGrid> grid;               // the held rows, row held_begin + y at block row 1 + y
    std::vector<std::uint64_t, ZeroedAllocator<std::uint64_t>> active;
    std::vector<BlockChange, ZeroedAllocator<BlockChange>> changes;
    std::array<std::vector<std::uint64_t>, 2> touched;
    std::uint64_t step = 0;
    bool changed_last_pass = false;
};

// One round of band `b`: the held rows taken from `from` (the first round packs them from the mask),
// the round's passes, and the band's edge rows left in `to` for its neighbours.
void run_band_round(ThinningBand& b, std::uint64_t round, std::span<const std::uint8_t> mask, std::uint64_t w,
                    const PixelBox& box, std::uint64_t bw, std::uint64_t bh, std::uint64_t rows,
                    const std::uint64_t* from, std::uint64_t* to) {
    if (round == 0) {
        const std::uint64_t first = 8 * b.held_begin;
        b.grid.emplace(bw, std::min(bh, 8 * b.held_end) - first);
        b.grid->pack(mask, w, box.min_x, box.min_y + first);
        // Beyond a cut edge the held grid reads foreground: what it holds there is wrong either way, and
        // a background there would start a front of deletions along the whole edge every round, which
        // the band would then follow through its held rows.
        BlockGrid& held = *b.grid;
        const auto fill_row = [&](std::uint64_t row) {
            std::fill_n(held.bits.begin() + static_cast<std::ptrdiff_t>(row * held.cols + 1), held.inner_cols,
                        ~std::uint64_t{0});
        };
        if (b.held_begin != 0) fill_row(0);
        if (b.held_end != rows) fill_row(held.inner_rows + 1);
        const std::uint64_t blocks = b.grid->bits.size();
        b.active.resize(blocks);
        b.changes.resize(blocks + 1);
        // One more word each, which a pattern running over the last word may reach. Every block is
        // examined by both sub-iterations first.
        const std::uint64_t words = (blocks + 63) / 64;
        for (auto& t : b.touched) t.assign(words + 1, ~std::uint64_t{0});
    }
    BlockGrid& g = *b.grid;
    const std::uint64_t cols = g.cols;
    // Block row `row` of the box in the held grid, and in a shared grid.
    const auto held_at = [&](std::uint64_t row) { return (row - b.held_begin + 1) * cols; };
    const auto shared_at = [&](std::uint64_t row) { return (row + 1) * cols; };
    if (round != 0) {
        // The held rows as their own bands left them. What changed in them, and so which blocks beside
        // them the last two sub-iterations touched, is not known here: those blocks and the band's
        // rows next to them are examined by the next two sub-iterations whatever they held.
        const auto take = [&](std::uint64_t begin, std::uint64_t end) {
            if (begin == end) return;
            std::memcpy(g.bits.data() + held_at(begin), from + shared_at(begin), (end - begin) * cols * 8);
            const std::uint64_t first = held_at(begin == b.held_begin ? begin : begin - 1);
            const std::uint64_t last = held_at(end == b.held_end ? end : end + 1);
            for (auto& t : b.touched) {
                for (std::uint64_t at = first; at < last; ++at) t[at / 64] |= std::uint64_t{1} << (at % 64);
            }
        };
        take(b.held_begin, b.own_begin);
        take(b.own_end, b.held_end);
    }
    const std::uint64_t inner_first = cols, inner_last = (g.inner_rows + 1) * cols;
    const std::uint64_t own_first = held_at(b.own_begin), own_last = held_at(b.own_end);
    const std::uint64_t passes = round == 0 ? kPassesPerRound - 1 : kPassesPerRound;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        bool own_changed = false;
        for (std::size_t k = 0; k < 2; ++k) {
            std::uint64_t* active = b.active.data();
            std::uint64_t count = 0;
            const std::vector<std::uint64_t>& now = b.touched[b.step & 1u];
            const std::vector<std::uint64_t>& before = b.touched[(b.step + 1) & 1u];
            // Only the held rows are decided: the rows beyond a cut edge are no band's to change.
            for (std::uint64_t word = inner_first / 64; word <= (inner_last - 1) / 64; ++word) {
                for (std::uint64_t m = now[word] | before[word]; m != 0; m &= m - 1) {
                    const std::uint64_t at = 64 * word + static_cast<std::uint64_t>(std::countr_zero(m));
                    if (at < inner_first || at >= inner_last) continue;
                    active[count] = at;
                    count += g.bits[at] != 0 ? 1 : 0;
                }
            }
            BlockChange* mine = b.changes.data();
            const std::uint64_t changed =
                k == 0 ? collect_deletes<0>(g, active, count, mine) : collect_deletes<1>(g, active, count, mine);
            for (std::uint64_t i = 0; i < changed; ++i) g.bits[mine[i].at] &= ~mine[i].gone;
            ++b.step;
            std::vector<std::uint64_t>& next = b.touched[b.step & 1u];
            std::fill(next.begin(), next.end(), 0);
            for (std::uint64_t i = 0; i < changed; ++i) {
                g.mark_touched(mine[i], next.data());
                own_changed = own_changed || (own_first <= mine[i].at && mine[i].at < own_last);
            }
        }
        b.changed_last_pass = own_changed;
    }
    // The edge rows the neighbours hold: at most kHeldBlockRows at either end of the band's own.
    const std::uint64_t top_end = std::min(b.own_end, b.own_begin + kHeldBlockRows);
    const std::uint64_t bottom_begin = std::max(top_end, b.own_end > kHeldBlockRows ? b.own_end - kHeldBlockRows : 0);
    std::memcpy(to + shared_at(b.own_begin), g.bits.data() + held_at(b.own_begin), (top_end - b.own_begin) * cols * 8);
    std::memcpy(to + shared_at(bottom_begin), g.bits.data() + held_at(bottom_begin),
                (b.own_end - bottom_begin) * cols * 8);
}

// The bands of the box's block rows, cut into at most `bands`, thinned by rounds run by `round`: each
// band's own rows are then the one-thread form's. None when the cancel flag is found set.
std::optional<std::vector<ThinningBand>> thin_bands(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                    const PixelBox& box, CancelSignal cancel, const TeamRound& round,
                                                    std::size_t bands) {
    const std::uint64_t bw = box.max_x - box.min_x + 1, bh = box.max_y - box.min_y + 1;
    const std::uint64_t rows = (bh + 7) / 8;
    const std::vector<ItemRange> cut = cut_into_ranges(rows, bands);
    std::vector<ThinningBand> parts(cut.size());
    for (std::size_t k = 0; k < cut.size(); ++k) {
        ThinningBand& b = parts[k];
        b.own_begin = cut[k].begin;
        b.own_end = cut[k].end;
        b.held_begin = b.own_begin > kHeldBlockRows ? b.own_begin - kHeldBlockRows : 0;
        b.held_end = std::min<std::uint64_t>(rows, b.own_end + kHeldBlockRows);
    }
    const std::uint64_t cols = (bw + 7) / 8 + 2;
    // Made without their values: a round reads only the edge rows their bands wrote the round before.
    using Blocks = std::vector<std::uint64_t, FieldAllocator<std::uint64_t>>;
    std::array<Blocks, 2> shared{Blocks(cols * (rows + 2)), Blocks(cols * (rows + 2))};
    for (std::uint64_t r = 0;; ++r) {
        if (r != 0 && (r * kPassesPerRound) % 8 == 0 && cancel_requested(cancel)) return std::nullopt;
        const std::uint64_t* from = shared[r & 1u].data();
        std::uint64_t* to = shared[(r + 1) & 1u].data();
        round(parts.size(), [&](std::size_t k) { run_band_round(parts[k], r, mask, w, box, bw, bh, rows, from, to); });
        if (std::none_of(parts.begin(), parts.end(), [](const ThinningBand& b) { return b.changed_last_pass; })) break;
    }
    return parts;
}

// The bits of a thinning of `box`, all clear, sized for a grid of its blocks.
ThinnedBits clear_bits_of(const PixelBox& box) {
    ThinnedBits t;
    t.x0 = box.min_x;
    t.y0 = box.min_y;
    t.width = box.max_x - box.min_x + 1;
    t.height = box.max_y - box.min_y + 1;
    // Bits up to 8 + width are read: the box's columns after a clear byte, and one clear bit after them.
    t.words = (t.width + 9 + 63) / 64;
    t.bits.assign((t.height + 2) * t.words, 0);
    return t;
}

// Block row `by` of the box, held at `blocks` (the margin block first, then bx = 0.. of a grid `cols`
// blocks wide), written into its rows of `t`.
void put_block_row(const std::uint64_t* blocks, std::uint64_t cols, std::uint64_t by, ThinnedBits& t) {
    // Block column bx gives bits 8 + 8 bx to 15 + 8 bx of each of its eight rows: byte (bx + 1) % 8 of
    // word (bx + 1) / 8. So word k of the eight rows of a block row is the transpose of the eight
    // blocks bx = 8 k - 1 .. 8 k + 6 taken as bytes, the first of them the margin block before the box.
    const std::uint64_t rows = std::min<std::uint64_t>(8, t.height - 8 * by);
    std::uint64_t* out = t.bits.data() + (8 * by + 1) * t.words;
    for (std::uint64_t k = 0; k < t.words; ++k) {
        std::uint64_t b[8];
        for (unsigned j = 0; j < 8; ++j) {
            const std::uint64_t at = 8 * k + j;  // margin-based block column
            b[j] = at < cols ? blocks[at] : 0;
        }
        std::uint64_t row_words[8];
#if defined(__SSE2__)
        // An 8 x 8 transpose of bytes: interleave bytes, then pairs, then fours.
        auto load = [&](unsigned j) { return _mm_cvtsi64_si128(static_cast<long long>(b[j])); };
        const __m128i b01 = _mm_unpacklo_epi8(load(0), load(1)), b23 = _mm_unpacklo_epi8(load(2), load(3));
        const __m128i b45 = _mm_unpacklo_epi8(load(4), load(5)), b67 = _mm_unpacklo_epi8(load(6), load(7));
        const __m128i low03 = _mm_unpacklo_epi16(b01, b23), high03 = _mm_unpackhi_epi16(b01, b23);
        const __m128i low47 = _mm_unpacklo_epi16(b45, b67), high47 = _mm_unpackhi_epi16(b45, b67);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row_words), _mm_unpacklo_epi32(low03, low47));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row_words + 2), _mm_unpackhi_epi32(low03, low47));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row_words + 4), _mm_unpacklo_epi32(high03, high47));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row_words + 6), _mm_unpackhi_epi32(high03, high47));
#else
        for (unsigned r = 0; r < 8; ++r) {
            row_words[r] = 0;
            for (unsigned j = 0; j < 8; ++j) row_words[r] |= ((b[j] >> (8 * r)) & 0xFFu) << (8 * j);
        }
#endif
        for (std::uint64_t r = 0; r < rows; ++r) out[r * t.words + k] = row_words[r];
    }
}

// The box thinned in bands on `round`, each band writing its own rows' bits beside the others in one
// more round; none when cancelled. A round that fails (a worker that cannot start) throws.
std::optional<ThinnedBits> thin_bits_in_bands(std::span<const std::uint8_t> mask, std::uint64_t w,
                                              const PixelBox& box, CancelSignal cancel, const TeamRound& round,
                                              std::size_t bands) {
    const std::optional<std::vector<ThinningBand>> parts = thin_bands(mask, w, box, cancel, round, bands);
    if (!parts) return std::nullopt;
    ThinnedBits t = clear_bits_of(box);
    round(parts->size(), [&](std::size_t k) {
        const ThinningBand& b = (*parts)[k];
        const BlockGrid& g = *b.grid;
        for (std::uint64_t by = b.own_begin; by < b.own_end; ++by) {
            put_block_row(g.bits.data() + (by - b.held_begin + 1) * g.cols, g.cols, by, t);
        }
    });
    return t;
}

std::optional<ThinnedBits> thin_mask_bits_on(std::span<const std::uint8_t> mask, std::uint64_t w,
                                             const std::optional<PixelBox>& box, CancelSignal cancel,
                                             const TeamRound* round, std::size_t bands) {
    if (!box) {
        if (cancel_requested(cancel)) return std::nullopt;
        return ThinnedBits{};
    }
    // In bands on `round` when it is given and the box has block rows for more than one band. A round
    // that fails leaves the thinning to this thread, from the mask again.
    const std::uint64_t block_rows = (box->max_y - box->min_y + 8) / 8;
    if (round != nullptr && bands >= 2 && block_rows >= 2) {
        try {
            return thin_bits_in_bands(mask, w, *box, cancel, *round, bands);
        } catch (...) {
        }
    }
    const std::optional<BlockGrid> g = thin_box(mask, w, *box, cancel);
    if (!g) return std::nullopt;
    ThinnedBits t = clear_bits_of(*box);
    for (std::uint64_t by = 0; by < g->inner_rows; ++by) put_block_row(g->bits.data() + (by + 1) * g->cols, g->cols, by, t);
    return t;
}

}  // namespace

ThinningTables build_thinning_tables() {
    ThinningTables t{};
    for (unsigned c = 0; c < 256; ++c) {
        const int b = std::popcount(c);
        int a = 0;
        for (unsigned k = 0; k < 8; ++k) {
            if (((c >> k) & 1u) == 0 && ((c >> ((k + 1) & 7u)) & 1u) != 0) ++a;
        }
        if (b < 2 || b > 6 || a != 1) continue;
        const bool n = (c & 1u) != 0, e = (c & 4u) != 0, s = (c & 16u) != 0, w = (c & 64u) != 0;
        t[c] = (!(n && e && s) && !(e && s && w)) ? 1 : 0;
        t[256 + c] = (!(n && e && w) && !(n && s && w)) ? 1 : 0;
    }
    return t;
}

std::optional<std::vector<std::uint8_t>> thin_mask(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                   std::uint64_t h, CancelSignal cancel) {
    const std::optional<PixelBox> box = foreground_box(mask, w, h);
    if (!box) {
        if (cancel_requested(cancel)) return std::nullopt;
        return std::vector<std::uint8_t>(w * h, 0);
    }
    const std::optional<BlockGrid> g = thin_box(mask, w, *box, cancel);
    if (!g) return std::nullopt;
    std::vector<std::uint8_t> out(w * h, 0);
    g->unpack(out, w, box->min_x, box->min_y);
    return out;
}

std::optional<ThinnedBits> thin_mask_bits(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                                          CancelSignal cancel) {
    return thin_mask_bits(mask, w, foreground_box(mask, w, h), cancel);
}

std::optional<ThinnedBits> thin_mask_bits(std::span<const std::uint8_t> mask, std::uint64_t w,
                                          const std::optional<PixelBox>& box, CancelSignal cancel) {
    return thin_mask_bits_on(mask, w, box, cancel, nullptr, 1);
}

std::optional<ThinnedBits> thin_mask_bits(std::span<const std::uint8_t> mask, std::uint64_t w,
                                          const std::optional<PixelBox>& box, CancelSignal cancel,
                                          const TeamRound& round, std::size_t bands) {
    return thin_mask_bits_on(mask, w, box, cancel, &round, bands);
}

std::optional<std::vector<std::uint8_t>> thin_mask_whole_raster(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                std::uint64_t h, CancelSignal cancel) {
    const ThinningTables tables = build_thinning_tables();
    std::vector<std::uint8_t> out(w * h, 0);
    if (w == 0 || h == 0) return out;
    Grid g(w, h);
    fill(g, mask, w, 0, w - 1, 0, h - 1);
    std::vector<std::uint64_t> list = border_cells(g, w, h);
    PixelBytes queued(g.cells.size());
    for (const std::uint64_t at : list) queued[at] = 1;
    std::vector<std::uint64_t> collected;
    for (std::uint64_t pass = 1;; ++pass) {
        if (pass % 8 == 0 && cancel_requested(cancel)) return std::nullopt;
        if (list.empty()) break;
        bool deleted_any = false;
        for (int k = 0; k < 2; ++k) {
            const std::uint8_t* table = tables.data() + 256 * k;
            collected.clear();
            for (const std::uint64_t at : list) {
                if (g.cells[at] != 0 && table[g.code(at)] != 0) collected.push_back(at);
            }
            if (collected.empty()) continue;
            deleted_any = true;
            for (const std::uint64_t at : collected) g.cells[at] = 0;
            std::erase_if(list, [&](std::uint64_t at) { return g.cells[at] == 0; });
            for (const std::uint64_t at : collected) {
                for (unsigned d = 0; d < 8; ++d) {
                    const std::uint64_t nb = g.neighbour(at, d);
                    if (g.cells[nb] != 0 && queued[nb] == 0) {
                        queued[nb] = 1;
                        list.push_back(nb);
                    }
                }
            }
        }
        if (!deleted_any) break;
    }
    copy_back(g, out, w, 0, w - 1, 0, h - 1);
    return out;
}

}  // namespace corv
