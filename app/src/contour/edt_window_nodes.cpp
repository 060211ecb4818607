#include "contour/edt_window_nodes.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corv {
namespace {

// A node's value is the least, over the pixel columns c of the window, of D^2 + G^2: G the distance
// along the node's lattice row to the nearest background node of column 2c + 1, D the distance across
// from the node's column to the nearest of the lattice columns 2c, 2c + 1 and 2c + 2. Every background
// node of columns 2c and 2c + 2 is one of a pixel of column c or of its neighbour, whose own term
// covers it; so this is the least squared distance to a background node, as the whole field takes it.
// Terms are stopped at far^2: a G or D of far or more gives at least far^2 either way.
//
// G along a centre row (through pixel row r) is the pixel's own distance gp(r, c); along an edge row
// it is one half-step more than the nearer of the two pixels beside it, 0 when either is background
// (the window's first and last edge rows have one pixel beside them).

bool window_cancelled(CancelSignal cancel) { return cancel != nullptr && cancel->load(std::memory_order_acquire); }

// A step along a column from the neighbour's distance: 1 beside a background pixel (0), else 2 more,
// stopped at far.
std::uint8_t pixel_step(std::uint8_t neighbour, std::uint8_t far) {
    return static_cast<std::uint8_t>(std::min<unsigned>(far, neighbour + 1u + (neighbour != 0 ? 1u : 0u)));
}

#if defined(__SSE2__)
__m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// column_step on sixteen lanes: the sum saturates at 255, which is at least far.
__m128i pixel_steps(__m128i neighbour, __m128i far) {
    const __m128i next = _mm_add_epi8(_mm_adds_epu8(neighbour, _mm_set1_epi8(2)),
                                      _mm_cmpeq_epi8(neighbour, _mm_setzero_si128()));
    return _mm_min_epu8(next, far);
}

// Unsigned 16-bit minimum from saturating subtraction: p - max(p - q, 0).
[[gnu::always_inline]] inline __m128i least_u16(__m128i p, __m128i q) { return _mm_sub_epi16(p, _mm_subs_epu16(p, q)); }
#endif

// Which of sixteen bytes are below `far`: bit k for byte k.
#if defined(__SSE2__)
unsigned below_far(const std::uint8_t* at, __m128i far) {
    const __m128i bytes = load16(at);
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(bytes, far), bytes))) & 0xffffu;
}
#endif

// The first place of `row`'s [0, n) whose byte is below far, or n; sixteen bytes a step, as most of a
// window's rows lie far from the shape along most of their length.
std::int64_t first_below_far(const std::uint8_t* row, std::int64_t n, std::uint8_t far) {
    std::int64_t k = 0;
#if defined(__SSE2__)
    const __m128i far_lanes = _mm_set1_epi8(static_cast<char>(far));
    for (; k + 16 <= n; k += 16) {
        const unsigned below = below_far(row + k, far_lanes);
        if (below != 0) return k + std::countr_zero(below);
    }
#endif
    while (k < n && row[k] >= far) ++k;
    return k;
}

// The last place of `row`'s (first, n) whose byte is below far, or `first` for none.
std::int64_t last_below_far(const std::uint8_t* row, std::int64_t first, std::int64_t n, std::uint8_t far) {
    std::int64_t last = n - 1;
#if defined(__SSE2__)
    const __m128i far_lanes = _mm_set1_epi8(static_cast<char>(far));
    for (; last - 15 > first; last -= 16) {
        const unsigned below = below_far(row + last - 15, far_lanes);
        if (below != 0) return last - 15 + (std::bit_width(below) - 1);
    }
#endif
    while (last > first && row[last] >= far) --last;
    return last;
}

// The pixel-centre distances along each column, 0 on a background pixel, 1 beside one, else 2 more
// than the nearer neighbour's, stopped at far, into rows of `stride` bytes at `out` (row r at
// out + r * stride). The window's border is not background, so a foreground pixel of the first or
// last row starts at far on that side.
bool pixel_column_distances(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, std::uint8_t far,
                      CancelSignal cancel, std::uint8_t* out, std::uint64_t stride) {
    for (std::uint64_t r = 0; r < h; ++r) {
        if (r % 64 == 0 && window_cancelled(cancel)) return false;
        const std::uint8_t* pixels = mask.data() + r * w;
        std::uint8_t* row = out + r * stride;
        const std::uint8_t* above = r == 0 ? row : row - stride;
        std::uint64_t k = 0;
#if defined(__SSE2__)
        const __m128i far_lanes = _mm_set1_epi8(static_cast<char>(far));
        for (; k + 16 <= w; k += 16) {
            const __m128i background = _mm_cmpeq_epi8(load16(pixels + k), _mm_setzero_si128());
            const __m128i from = r == 0 ? far_lanes : pixel_steps(load16(above + k), far_lanes);
            store16(row + k, _mm_andnot_si128(background, from));
        }
#endif
        for (; k < w; ++k) row[k] = pixels[k] == 0 ? 0 : r == 0 ? far : pixel_step(above[k], far);
    }
    for (std::uint64_t r = h - 1; r-- > 0;) {
        std::uint8_t* row = out + r * stride;
        const std::uint8_t* below = row + stride;
        std::uint64_t k = 0;
#if defined(__SSE2__)
        const __m128i far_lanes = _mm_set1_epi8(static_cast<char>(far));
        for (; k + 16 <= w; k += 16) {
            store16(row + k, _mm_min_epu8(load16(row + k), pixel_steps(load16(below + k), far_lanes)));
        }
#endif
        for (; k < w; ++k) row[k] = std::min(row[k], pixel_step(below[k], far));
    }
    return true;
}

// What a square's values are read from, at the same `count` places (pixel columns) each: the pixel
// distances of its centre row and of the two pixel rows beside its edge row, and the D^2 of its two
// columns of nodes. `edge_first`: the square's first row is its edge row.
struct SquareColumns {
    const std::uint8_t* centre_row;
    const std::uint8_t* edge_above;
    const std::uint8_t* edge_below;
    const std::uint16_t* across0;
    const std::uint16_t* across1;
    std::uint64_t count;
    std::uint64_t centre;
    // After rings 0 .. t, the least D^2 of the columns not yet read (the last ring reads them all).
    std::span<const std::uint32_t> beyond;
    // The places [near_from, near_to] outside which every column is at least far from the
    // background in all three pixel rows, so that its terms are at least far^2.
    std::int64_t near_from;
    std::int64_t near_to;
    std::uint32_t far;
    bool edge_first;
};

// Every square up to this far value is below 2^15, where the signed instructions order them: a
// minimum is then one step, where the unsigned one takes three.
constexpr std::uint32_t kSignedFar = 181;

template <bool Signed>
std::array<std::uint32_t, 4> square_values(const SquareColumns& s) {
    const std::uint32_t far2 = s.far * s.far;
#if defined(__SSE2__)
    // Per node: [0] and [1] the edge row's two nodes, [2] and [3] the centre row's.
    __m128i best0 = _mm_set1_epi16(static_cast<short>(far2));
    __m128i best1 = best0;
    __m128i best2 = best0;
    __m128i best3 = best0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i far_lanes = _mm_set1_epi16(static_cast<short>(s.far));
    // Sums saturate at 2^15 - 1 or 2^16 - 1, both at least far^2.
    const auto sum = [](__m128i p, __m128i q) __attribute__((always_inline)) {
        return Signed ? _mm_adds_epi16(p, q) : _mm_adds_epu16(p, q);
    };
    const auto lower_of = [](__m128i p, __m128i q) __attribute__((always_inline)) {
        return Signed ? _mm_min_epi16(p, q) : least_u16(p, q);
    };
    const auto widen = [&](const std::uint8_t* p) __attribute__((always_inline)) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    // Eight columns from k, moved back inside the tables when they would pass either end (a column
    // read twice changes nothing).
    const auto read = [&](std::int64_t at) __attribute__((always_inline)) {
        const auto k = static_cast<std::uint64_t>(std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(s.count) - 8));
        const __m128i centre = widen(s.centre_row + k);
        __m128i edge = _mm_min_epi16(widen(s.edge_above + k), widen(s.edge_below + k));
        edge = _mm_min_epi16(_mm_andnot_si128(_mm_cmpeq_epi16(edge, zero), _mm_add_epi16(edge, one)), far_lanes);
        const __m128i ge = _mm_mullo_epi16(edge, edge);
        const __m128i gc = _mm_mullo_epi16(centre, centre);
        const __m128i d0 = load16(s.across0 + k);
        const __m128i d1 = load16(s.across1 + k);
        best0 = lower_of(best0, sum(d0, ge));
        best1 = lower_of(best1, sum(d1, ge));
        best2 = lower_of(best2, sum(d0, gc));
        best3 = lower_of(best3, sum(d1, gc));
    };
    // The four nodes' values so far in lanes 0 .. 3: the nodes' lanes interleaved and halved three
    // times, all four at once (a least is the same in any order of its lanes): one node at a time
    // would take four times the steps, and the test after every ring reads all four.
    const auto node_least = [&]() __attribute__((always_inline)) {
        const __m128i edge = lower_of(_mm_unpacklo_epi16(best0, best1), _mm_unpackhi_epi16(best0, best1));
        const __m128i centre = lower_of(_mm_unpacklo_epi16(best2, best3), _mm_unpackhi_epi16(best2, best3));
        const __m128i all = lower_of(_mm_unpacklo_epi32(edge, centre), _mm_unpackhi_epi32(edge, centre));
        return lower_of(all, _mm_srli_si128(all, 8));
    };
    // The largest of the four nodes' values so far: once it is at most a bound, every node's is.
    const auto largest = [&]() __attribute__((always_inline)) {
        const auto higher_of = [](__m128i p, __m128i q) __attribute__((always_inline)) {
            return Signed ? _mm_max_epi16(p, q) : _mm_add_epi16(p, _mm_subs_epu16(q, p));
        };
        __m128i v = node_least();
        v = higher_of(v, _mm_srli_si128(v, 4));
        v = higher_of(v, _mm_srli_si128(v, 2));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v) & 0xffff);
    };
    const auto fold = [&]() __attribute__((always_inline)) {
        alignas(16) std::array<std::uint16_t, 8> lanes;
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes.data()), node_least());
        return std::array<std::uint32_t, 4>{lanes[0], lanes[1], lanes[2], lanes[3]};
    };
#else
    std::array<std::uint32_t, 4> best{far2, far2, far2, far2};
    const auto read = [&](std::int64_t at) {
        const auto k0 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(s.count) - 8));
        for (std::uint64_t k = k0; k < k0 + 8; ++k) {
            std::uint32_t edge = std::min(s.edge_above[k], s.edge_below[k]);
            edge = std::min(edge == 0 ? 0 : edge + 1, s.far);
            const std::uint32_t ge = edge * edge;
            const std::uint32_t gc = std::uint32_t{s.centre_row[k]} * s.centre_row[k];
            best[0] = std::min(best[0], s.across0[k] + ge);
            best[1] = std::min(best[1], s.across1[k] + ge);
            best[2] = std::min(best[2], s.across0[k] + gc);
            best[3] = std::min(best[3], s.across1[k] + gc);
        }
    };
    const auto largest = [&] { return std::ranges::max(best); };
    const auto fold = [&] { return best; };
#endif
    const auto in_order = [&](const std::array<std::uint32_t, 4>& v) {
        return s.edge_first ? v : std::array<std::uint32_t, 4>{v[2], v[3], v[0], v[1]};
    };
    // Rings of columns outwards from the nodes, eight on each side a ring: once every node's value is
    // at most the least D^2 of the columns left, those cannot lower it (a node near the background is
    // done after a ring or two). A side whose next eight columns all lie past the near places holds
    // only terms of at least far^2 from there on, which lower nothing: a node beside a shape reads
    // towards it alone, and stops once neither side has a near column left.
    const auto centre = static_cast<std::int64_t>(s.centre);
    read(centre - 4);
    for (std::size_t ring = 0; ring + 1 < s.beyond.size() && largest() > s.beyond[ring]; ++ring) {
        const auto t = static_cast<std::int64_t>(ring);
        const bool left = centre - 4 - 8 * t > s.near_from;
        const bool right = centre + 4 + 8 * t <= s.near_to;
        if (!left && !right) break;
        if (left) read(centre - 12 - 8 * t);
        if (right) read(centre + 4 + 8 * t);
    }
    return in_order(fold());
}

}  // namespace

std::optional<WindowNodeDistances> WindowNodeDistances::prepare(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                std::uint64_t h, std::uint32_t far,
                                                                CancelSignal cancel) {
    if (window_cancelled(cancel)) return std::nullopt;
    WindowNodeDistances out;
    out.w_ = w;
    out.h_ = h;
    out.far_ = std::clamp<std::uint32_t>(far, 1, kMaxFar);
    if (w == 0 || h == 0) return out;
    const auto far8 = static_cast<std::uint8_t>(out.far_);
    // A square's first column is floor((j - far - 3) / 2), at least far / 2 + 2 before column 0; its
    // last, in groups of eight, at most far / 2 + 8 past the window's last.
    out.margin_ = out.far_ / 2 + 16;
    out.stride_ = w + 2 * out.margin_;
    out.columns_.resize(out.stride_ * h);  // left unset: every byte is written below
    for (std::uint64_t r = 0; r < h; ++r) {
        std::uint8_t* row = out.columns_.data() + r * out.stride_;
        std::fill(row, row + out.margin_, far8);
        std::fill(row + out.margin_ + w, row + out.stride_, far8);
    }
    if (!pixel_column_distances(mask, w, h, far8, cancel, out.columns_.data() + out.margin_, out.stride_)) {
        return std::nullopt;
    }
    // Per pixel row, the first and last column whose distance is below far (first > last for none).
    std::vector<std::int64_t> near_first(h);
    std::vector<std::int64_t> near_last(h);
    const auto sw = static_cast<std::int64_t>(w);
    for (std::uint64_t r = 0; r < h; ++r) {
        const std::uint8_t* row = out.columns_.data() + r * out.stride_ + out.margin_;
        const std::int64_t first = first_below_far(row, sw, far8);
        const std::int64_t last = last_below_far(row, first, sw, far8);
        near_first[r] = first;
        near_last[r] = first < sw ? last : -1;
    }
    // An edge row 2r lies between pixel rows r - 1 and r; a centre row 2r + 1 on pixel row r. A
    // square's rows are one of each.
    out.square_rows_.resize(2 * h);
    for (std::uint64_t row = 0; row < 2 * h; ++row) {
        const std::uint64_t pixel_row = row / 2;
        const bool edge_first = row % 2 == 0;
        const std::uint64_t above = edge_first ? (pixel_row == 0 ? 0 : pixel_row - 1) : pixel_row;
        const std::uint64_t below = edge_first ? pixel_row : std::min(pixel_row + 1, h - 1);
        out.square_rows_[row] = SquareRows{
            .near_first = std::min({near_first[above], near_first[below], near_first[pixel_row]}),
            .near_last = std::max({near_last[above], near_last[below], near_last[pixel_row]}),
            .centre = pixel_row * out.stride_,
            .above = above * out.stride_,
            .below = below * out.stride_};
    }

    // 2c + 1 - j starts at -far - 2 or -far - 3 by the parity of j - far - 3, and far + 4 columns
    // cover every column whose D is below far for either node of a square.
    out.count_ = (out.far_ + 4 + 7) / 8 * 8;
    // Node 0's own column of the tables (2c + 1 - j = 0 or 1); ring t reads [centre - 4 - 8t,
    // centre + 4 + 8t), until it holds them all.
    out.centre_ = (out.far_ + 3) / 2;
    const auto centre = static_cast<std::int64_t>(out.centre_);
    const auto count = static_cast<std::int64_t>(out.count_);
    for (std::uint64_t parity = 0; parity < 2; ++parity) {
        for (std::uint64_t n = 0; n < 2; ++n) {
            std::vector<std::uint16_t>& table = out.across_[2 * parity + n];
            table.resize(out.count_);
            for (std::uint64_t k = 0; k < out.count_; ++k) {
                const std::int64_t x = -static_cast<std::int64_t>(out.far_) - 2 - static_cast<std::int64_t>(parity) +
                                       2 * static_cast<std::int64_t>(k) - static_cast<std::int64_t>(n);
                const std::int64_t d = std::min<std::int64_t>(std::max<std::int64_t>(0, std::abs(x) - 1), out.far_);
                table[k] = static_cast<std::uint16_t>(d * d);
            }
        }
        std::vector<std::uint32_t>& beyond = out.beyond_[parity];
        for (std::int64_t t = 0;; ++t) {
            const std::int64_t from = std::max<std::int64_t>(0, centre - 4 - 8 * t);
            const std::int64_t to = std::min(count, centre + 4 + 8 * t);
            std::uint32_t least_left = std::numeric_limits<std::uint32_t>::max();
            for (std::int64_t k = 0; k < count; ++k) {
                if (k >= from && k < to) continue;
                for (std::uint64_t n = 0; n < 2; ++n) {
                    least_left = std::min<std::uint32_t>(least_left, out.across_[2 * parity + n][static_cast<std::size_t>(k)]);
                }
            }
            beyond.push_back(least_left);
            if (from == 0 && to == count) break;
        }
    }
    return out;
}

std::array<std::uint32_t, 4> WindowNodeDistances::square_at(std::uint64_t row, std::uint64_t column) const {
    if (w_ == 0 || h_ == 0) {
        const std::uint32_t far2 = far_ * far_;
        return {far2, far2, far2, far2};
    }
    const SquareRows& rows = square_rows_[row];
    const bool edge_first = row % 2 == 0;
    // Beyond far across of every column nearer than far in those pixel rows, every term is at least
    // far^2: a square there holds far^2 alone (most of a window's corners around a round shape).
    const auto far = static_cast<std::int64_t>(far_);
    const auto j = static_cast<std::int64_t>(column);
    const std::int64_t near_first = rows.near_first;
    const std::int64_t near_last = rows.near_last;
    if (j + 1 < 2 * near_first + 1 - far || j > 2 * near_last + 1 + far) {
        const std::uint32_t far2 = far_ * far_;
        return {far2, far2, far2, far2};
    }
    const std::int64_t from = j - far - 3;
    const std::int64_t first = from >> 1;  // rounds down
    const auto parity = static_cast<std::size_t>(from & 1);
    const std::uint8_t* line = columns_.data() + static_cast<std::uint64_t>(static_cast<std::int64_t>(margin_) + first);
    SquareColumns square{.centre_row = line + rows.centre,
                         .edge_above = line + rows.above,
                         .edge_below = line + rows.below,
                         .across0 = across_[2 * parity].data(),
                         .across1 = across_[2 * parity + 1].data(),
                         .count = count_,
                         .centre = centre_,
                         .beyond = beyond_[parity],
                         .near_from = near_first - first,
                         .near_to = near_last - first,
                         .far = far_,
                         .edge_first = edge_first};
    return far_ <= kSignedFar ? square_values<true>(square) : square_values<false>(square);
}

}  // namespace corv
