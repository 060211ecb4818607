#include "contour/offset_rings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "common/cpu_features.hpp"
#include "common/simd_intrinsics.hpp"

#include "contour/contour_units.hpp"
#include "contour/orderings.hpp"

namespace corv {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Crossing vertices of one ring: one per crossed lattice edge, with up to two loop neighbours. The
// lists grow together, so a new vertex checks one capacity rather than seven; entries from size() on
// are spare and left unset (each is written when its vertex is made).
struct Vertices {
    template <class T>
    using List = std::vector<T, FieldAllocator<T>>;
    List<std::uint64_t> edge_id;
    List<double> x;
    List<double> y;
    List<std::uint32_t> first;
    List<std::uint32_t> second;
    List<std::uint8_t> degree;

    // Room for the rings of a raster of about a million pixels: unset storage costs no more than its
    // allocation until it is written.
    Vertices() { grow(std::size_t{1} << 15); }
    std::size_t size() const { return count; }
    std::uint32_t add(std::uint64_t id, double vx, double vy) {
        if (count == edge_id.size()) grow(2 * count);
        edge_id[count] = id;
        x[count] = vx;
        y[count] = vy;
        first[count] = kNone;
        second[count] = kNone;
        degree[count] = 0;
        return static_cast<std::uint32_t>(count++);
    }
    void link(std::uint32_t a, std::uint32_t partner) {
        if (degree[a] == 0) {
            first[a] = partner;
        } else if (degree[a] == 1) {
            second[a] = partner;
        }
        if (degree[a] < 255) ++degree[a];
    }
    void join(std::uint32_t u, std::uint32_t v) {
        link(u, v);
        link(v, u);
    }

private:
    void grow(std::size_t n) {
        edge_id.resize(n);
        x.resize(n);
        y.resize(n);
        first.resize(n);
        second.resize(n);
        degree.resize(n);
    }
    std::size_t count = 0;
};

// The inside marks (value > threshold) of `words` whole words of 64 values, one bit a value; returns
// the number of values marked. An unsigned comparison is a signed one after flipping the sign bits.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void mark_words_avx2(const std::uint32_t* d, std::uint64_t words,
                                                      std::uint32_t threshold, std::uint64_t* bits) {
    const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i level = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(threshold)), flip);
    for (std::uint64_t w = 0; w < words; ++w, d += 64) {
        std::uint64_t word = 0;
#pragma GCC unroll 8
        for (unsigned part = 0; part < 8; ++part) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 8 * part));
            const __m256i inside = _mm256_cmpgt_epi32(_mm256_xor_si256(v, flip), level);
            const auto eight = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(inside)));
            word |= static_cast<std::uint64_t>(eight) << (8 * part);
        }
        bits[w] = word;
    }
}
#endif

std::uint64_t mark_whole_words(const std::uint32_t* d, std::uint64_t words, std::uint32_t threshold,
                               std::uint64_t* bits) {
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        mark_words_avx2(d, words, threshold, bits);
        return 64 * words;
    }
#endif
#if defined(__SSE2__)
    // Sixteen values at once, packed to bytes whose high bits make the mask.
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i level = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(threshold)), flip);
    auto inside4 = [&](const std::uint32_t* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_cmpgt_epi32(_mm_xor_si128(v, flip), level);
    };
    for (std::uint64_t w = 0; w < words; ++w, d += 64) {
        std::uint64_t word = 0;
#pragma GCC unroll 4
        for (unsigned part = 0; part < 4; ++part) {
            const std::uint32_t* at = d + 16 * part;
            const __m128i low = _mm_packs_epi32(inside4(at), inside4(at + 4));
            const __m128i high = _mm_packs_epi32(inside4(at + 8), inside4(at + 12));
            const auto sixteen = static_cast<std::uint64_t>(
                static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high))) & 0xFFFFu);
            word |= sixteen << (16 * part);
        }
        bits[w] = word;
    }
    return 64 * words;
#else
    (void)d;
    (void)words;
    (void)threshold;
    (void)bits;
    return 0;
#endif
}

// The mixed cells of a row pair, one word of 64 cells for each of the `count` words: with t and b the
// marks of the top and bottom nodes and t1, b1 the same shifted by one node, a cell is mixed exactly
// when one of its corners differs from its top-left one. Both mark rows hold count + 1 words.
void scalar_mixed_words(const std::uint64_t* top, const std::uint64_t* bottom, std::uint64_t from,
                        std::uint64_t count, std::uint64_t* mixed) {
    for (std::uint64_t w = from; w < count; ++w) {
        const std::uint64_t t = top[w], b = bottom[w];
        const std::uint64_t t1 = (t >> 1) | (top[w + 1] << 63);
        const std::uint64_t b1 = (b >> 1) | (bottom[w + 1] << 63);
        mixed[w] = (t ^ t1) | (t ^ b) | (t ^ b1);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void mixed_words_avx2(const std::uint64_t* top, const std::uint64_t* bottom,
                                                       std::uint64_t count, std::uint64_t* mixed) {
    std::uint64_t w = 0;
    for (; w + 4 <= count; w += 4) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + w));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + w));
        const __m256i t_next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + w + 1));
        const __m256i b_next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + w + 1));
        const __m256i t1 = _mm256_or_si256(_mm256_srli_epi64(t, 1), _mm256_slli_epi64(t_next, 63));
        const __m256i b1 = _mm256_or_si256(_mm256_srli_epi64(b, 1), _mm256_slli_epi64(b_next, 63));
        const __m256i m = _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(t, t1), _mm256_xor_si256(t, b)),
                                          _mm256_xor_si256(t, b1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mixed + w), m);
    }
    scalar_mixed_words(top, bottom, w, count, mixed);
}
#endif

void find_mixed_words(const std::uint64_t* top, const std::uint64_t* bottom, std::uint64_t count,
                      std::uint64_t* mixed) {
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        mixed_words_avx2(top, bottom, count, mixed);
        return;
    }
#endif
    scalar_mixed_words(top, bottom, 0, count, mixed);
}

// The inside marks of the n nodes of lattice row j from column c0, one bit a node (node c0 + k in
// bit k % 64 of word k / 64); the bits after the last node stay clear.
void mark_node_row(std::span<const std::uint32_t> distance, std::uint64_t columns, std::uint32_t threshold,
                   std::uint64_t j, std::uint64_t c0, std::uint64_t n, std::uint64_t* bits) {
    const std::uint32_t* d = distance.data() + j * columns + c0;
    std::uint64_t k = mark_whole_words(d, n / 64, threshold, bits);
    // The last part word reads on into the next row where the field goes on that far, and drops
    // the marks past the box's last node.
    if (k < n && k == 64 * (n / 64) && j * columns + c0 + k + 64 <= distance.size() &&
        mark_whole_words(d + k, 1, threshold, bits + k / 64) == 64) {
        bits[k / 64] &= (std::uint64_t{1} << (n - k)) - 1;
        return;
    }
    for (; k < n; k += 64) {
        std::uint64_t word = 0;
        const std::uint64_t end = std::min<std::uint64_t>(64, n - k);
        for (std::uint64_t b = 0; b < end; ++b) word |= static_cast<std::uint64_t>(d[k + b] > threshold) << b;
        bits[k / 64] = word;
    }
}

// The cells the scan visits: columns [c0, c1), rows [r0, r1); none when the raster or the box is empty.
struct ScanBox {
    std::uint64_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
};

std::optional<ScanBox> scan_box_of(const OffsetRingRequest& request) {
    const std::uint64_t w = request.raster_w, h = request.raster_h;
    if (w == 0 || h == 0) return std::nullopt;
    ScanBox box{0, 2 * w, 0, 2 * h};
    if (request.bounded_ring_tracing && request.foreground_box) {
        const PixelBox& b = *request.foreground_box;
        box.c0 = 2 * b.min_x;
        box.c1 = std::min(2 * w, 2 * b.max_x + 2);
        box.r0 = 2 * b.min_y;
        box.r1 = std::min(2 * h, 2 * b.max_y + 2);
    }
    if (box.c0 >= box.c1 || box.r0 >= box.r1) return std::nullopt;
    return box;
}

// The level of ring a in lattice steps and the largest squared distance still outside it.
struct RingLevel {
    double lambda = 0;
    std::uint32_t threshold = 0;
};

RingLevel ring_level(const OffsetRingRequest& request, std::uint64_t ring) {
    const double step_x = static_cast<double>(request.frame_w) / static_cast<double>(2 * request.raster_w);
    const auto offset = static_cast<double>(ring_offset(request.cut_hole_radius, request.pitch, ring));
    RingLevel level;
    level.lambda = offset / step_x + 1e-9;
    const double square = std::floor(level.lambda * level.lambda);
    if (square >= 4294967295.0) {
        level.threshold = std::numeric_limits<std::uint32_t>::max();
    } else if (square > 0) {
        level.threshold = static_cast<std::uint32_t>(round_to_units(square));
    }
    return level;
}

// The four edges of a cell in slot order: top TL->TR, right TR->BR, bottom BR->BL, left BL->TL.
enum Slot { kTop = 0, kRight = 1, kBottom = 2, kLeft = 3 };

class RingTracer {
public:
    // `marks`, when given, holds the ring's node rows marked ahead over the same box (ring_marks_for).
    RingTracer(const OffsetRingRequest& request, double lambda, std::uint32_t threshold,
               const std::uint64_t* marks = nullptr, std::uint64_t marks_stride = 0)
        : q_(request),
          marks_(marks),
          marks_stride_(marks_stride),
          lambda_(lambda),
          threshold_(threshold),
          columns_(2 * request.raster_w + 1),
          step_x_(static_cast<double>(request.frame_w) / static_cast<double>(2 * request.raster_w)),
          step_y_(static_cast<double>(request.frame_h) / static_cast<double>(2 * request.raster_h)) {
        // The two ends of a crossed edge lie one step apart on either side of the level, and a
        // distance changes by at most one step between neighbouring nodes: their values lie within
        // (level - 1)^2 .. (level + 1)^2, whose roots are taken once here (any other value, as a
        // lowered field may hold, is rooted where it is met).
        if (lambda > 0 && lambda < 1024) {
            const double below = std::max(0.0, lambda - 1);
            roots_from_ = static_cast<std::uint32_t>(std::floor(below * below));
            const auto last = static_cast<std::uint32_t>(std::ceil((lambda + 1) * (lambda + 1)));
            roots_.resize(last - roots_from_ + 1);
            for (std::uint32_t k = 0; k < roots_.size(); ++k) {
                roots_[k] = std::sqrt(static_cast<double>(roots_from_ + k));
            }
        }
    }

    void scan(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
        if (q_.bounded_ring_tracing) {
            scan_carrying(c0, c1, r0, r1);
        } else {
            scan_hashed(c0, c1, r0, r1);
        }
    }

    std::vector<ContourPath> loops() const;

private:
    // True when every vertex has two distinct partners other than itself.
    bool only_cycles() const;
    // The walk of the vertices in edge id order, for links of any shape.
    std::vector<ContourPath> loops_in_edge_order() const;
    std::vector<std::uint32_t> vertices_by_edge_id() const;

    // The share t of the edge from node a to node b at which the level is crossed, from a.
    double crossing(std::uint64_t a, std::uint64_t b) const {
        const double da = root(q_.distance[a]);
        const double db = root(q_.distance[b]);
        return (lambda_ - da) / (db - da);
    }

    double root(std::uint32_t value) const {
        const std::uint32_t k = value - roots_from_;  // wraps above the table for values below it
        return k < roots_.size() ? roots_[k] : std::sqrt(static_cast<double>(value));
    }

    // A cell keeps its column and row, so that no vertex divides a node index back into them.
    struct Cell {
        unsigned code = 0;
        std::uint64_t i = 0;
        std::uint64_t j = 0;
        std::uint64_t node[4] = {};  // TL, TR, BR, BL
    };
    Cell cell_with(std::uint64_t i, std::uint64_t j, unsigned code) const {
        Cell c;
        const std::uint64_t tl = j * columns_ + i;
        c.code = code;
        c.i = i;
        c.j = j;
        c.node[0] = tl;
        c.node[1] = tl + 1;
        c.node[2] = tl + columns_ + 1;
        c.node[3] = tl + columns_;
        return c;
    }
    // Calls visit(i, j, code) for every cell of the box whose corners are not all inside or all
    // outside, row by row and left to right. The inside marks of two node rows are kept as bytes, and
    // runs of eight uniform cells are passed over a word at a time. The hashed scan walks the cells
    // this way; the carrying scan takes the same cells from bit rows (below).
    template <class Visit>
    void for_each_mixed_cell(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1, Visit visit) {
        const std::uint64_t n = c1 - c0 + 1;  // nodes per row in the box
        std::vector<std::uint8_t> top(n + 8, 0), bottom(n + 8, 0);
        auto mark = [&](std::vector<std::uint8_t>& row, std::uint64_t j) {
            const std::uint32_t* d = q_.distance.data() + j * columns_ + c0;
            for (std::uint64_t k = 0; k < n; ++k) row[k] = d[k] > threshold_ ? 1 : 0;
        };
        mark(top, r0);
        for (std::uint64_t j = r0; j < r1; ++j) {
            mark(bottom, j + 1);
            const std::uint8_t* t = top.data();
            const std::uint8_t* b = bottom.data();
            std::uint64_t k = 0;
            while (k + 1 < n) {
                if (k + 9 <= n) {
                    std::uint64_t wt = 0, wb = 0;
                    std::memcpy(&wt, t + k, 8);
                    std::memcpy(&wb, b + k, 8);
                    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
                    if (wt == wb && (wt == 0 || wt == kOnes) && t[k + 8] == b[k + 8] && t[k + 8] == (wt & 1u)) {
                        k += 8;
                        continue;
                    }
                }
                const unsigned code = static_cast<unsigned>(t[k]) | static_cast<unsigned>(t[k + 1]) << 1 |
                                      static_cast<unsigned>(b[k + 1]) << 2 | static_cast<unsigned>(b[k]) << 3;
                if (code != 0 && code != 15) visit(c0 + k, j, code);
                ++k;
            }
            top.swap(bottom);
        }
    }

    // The carrying scan's walk: the same cells in the same order as for_each_mixed_cell, found 64 at
    // a time. With t and b the marks of a cell row's top and bottom nodes and t1, b1 the same shifted
    // by one node, a cell is uniform exactly when its four corners agree with its top-left one.
    template <class Visit>
    void for_each_mixed_cell_in_bits(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1,
                                     Visit visit) {
        const std::uint64_t n = c1 - c0 + 1;  // nodes per row in the box
        const std::uint64_t cells = n - 1;
        const std::uint64_t words = (n + 63) / 64;
        const std::uint64_t cell_words = (cells + 63) / 64;
        const std::uint64_t last_cells = cells % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (cells % 64)) - 1;
        // One clear word after each row, for the shifted marks of the last word.
        // Rows marked ahead are read where they lie; else each row is marked from the field here.
        std::vector<std::uint64_t> top(marks_ == nullptr ? words + 1 : 0, 0), bottom(top.size(), 0);
        // The mixed cells of the row pair, found for every word first: most words hold none, and the
        // loop that finds them then keeps its few values in registers.
        std::vector<std::uint64_t> mixed_words(cell_words, 0);
        if (marks_ == nullptr) mark_node_row(q_.distance, columns_, threshold_, r0, c0, n, top.data());
        for (std::uint64_t j = r0; j < r1; ++j) {
            const std::uint64_t* above_marks = top.data();
            const std::uint64_t* below_marks = bottom.data();
            if (marks_ == nullptr) {
                mark_node_row(q_.distance, columns_, threshold_, j + 1, c0, n, bottom.data());
            } else {
                above_marks = marks_ + (j - r0) * marks_stride_;
                below_marks = above_marks + marks_stride_;
            }
            find_mixed_words(above_marks, below_marks, cell_words, mixed_words.data());
            mixed_words[cell_words - 1] &= last_cells;
            // Rows marked ahead leave the field's values out of the cache, and the vertices read them
            // where the line crosses. The next row pair's crossings lie near this pair's, so the
            // values of a row three rows below under this pair's mixed words are fetched now, two row
            // pairs before they are read (the row between was fetched by the pair before).
            if (marks_ != nullptr && j + 3 <= r1) {
                const std::uint32_t* ahead = q_.distance.data() + (j + 3) * columns_ + c0;
                // Each line once: a cell's two columns, as the lines of 64 bytes hold them.
                std::uintptr_t last_line = 0;
                for (std::uint64_t w = 0; w < cell_words; ++w) {
                    for (std::uint64_t mixed = mixed_words[w]; mixed != 0; mixed &= mixed - 1) {
                        const std::uint32_t* at = ahead + 64 * w + static_cast<unsigned>(std::countr_zero(mixed));
                        for (const std::uint32_t* end : {at, at + 1}) {
                            const std::uintptr_t line = reinterpret_cast<std::uintptr_t>(end) / 64;
                            if (line != last_line) __builtin_prefetch(end);
                            last_line = line;
                        }
                    }
                }
            }
            for (std::uint64_t w = 0; w < cell_words; ++w) {
                std::uint64_t mixed = mixed_words[w];
                if (mixed == 0) continue;
                const std::uint64_t t = above_marks[w], b = below_marks[w];
                const std::uint64_t t1 = (t >> 1) | (above_marks[w + 1] << 63);
                const std::uint64_t b1 = (b >> 1) | (below_marks[w + 1] << 63);
                while (mixed != 0) {
                    const auto s = static_cast<unsigned>(std::countr_zero(mixed));
                    mixed &= mixed - 1;
                    const auto code = static_cast<unsigned>(((t >> s) & 1u) | ((t1 >> s) & 1u) << 1 |
                                                            ((b1 >> s) & 1u) << 2 | ((b >> s) & 1u) << 3);
                    visit(c0 + 64 * w + s, j, code);
                }
            }
            top.swap(bottom);
        }
    }

    static constexpr bool crossed(unsigned code, int slot) {
        const unsigned a = (code >> slot) & 1u, b = (code >> ((slot + 1) & 3)) & 1u;
        return a != b;
    }
    static std::uint64_t edge_id(const Cell& c, int slot) {
        switch (slot) {
            case kTop: return 2 * c.node[0];
            case kRight: return 2 * c.node[1] + 1;
            case kBottom: return 2 * c.node[3];
            default: return 2 * c.node[0] + 1;
        }
    }
    // The vertex on edge `Slot` of the cell. The slot is known where the carrying scan makes its
    // vertices, so each is made with its corners and steps fixed.
    //
    // The point is a + t (b - a) in lattice steps. Along the edge the two ends differ by one step, so
    // a + t (b - a) is a + t or a - t to the bit (columns and rows stay far below 2^53); across it they
    // agree, and a + t 0 is a (t is finite and not negative: the two ends' values differ, and the
    // level lies between their roots).
    template <int Slot>
    [[gnu::always_inline]] std::uint32_t create_at(const Cell& c) {
        constexpr int from = Slot, to = (Slot + 1) & 3;
        const double t = crossing(c.node[from], c.node[to]);
        const auto i = static_cast<double>(c.i), i1 = static_cast<double>(c.i + 1);
        const auto j = static_cast<double>(c.j), j1 = static_cast<double>(c.j + 1);
        double x = 0, y = 0;
        if constexpr (Slot == kTop) {
            x = i + t;
            y = j;
        } else if constexpr (Slot == kRight) {
            x = i1;
            y = j + t;
        } else if constexpr (Slot == kBottom) {
            x = i1 - t;
            y = j1;
        } else {
            x = i;
            y = j1 - t;
        }
        return v_.add(edge_id(c, Slot), x * step_x_, y * step_y_);
    }
    std::uint32_t create_for(const Cell& c, int slot) {
        switch (slot) {
            case kTop: return create_at<kTop>(c);
            case kRight: return create_at<kRight>(c);
            case kBottom: return create_at<kBottom>(c);
            default: return create_at<kLeft>(c);
        }
    }

    // Joins the vertices of a mixed cell: the two of a cell with two crossed edges, or the four of a
    // saddle in the pairs its corners decide.
    [[gnu::always_inline]] void pair(const Cell& c, const std::uint32_t (&vert)[4]) {
        if (c.code == 5 || c.code == 10) {
            pair_saddle(c, vert);
            return;
        }
        // The two crossed edge slots of each code with two, in slot order.
        static constexpr auto kEnds = [] {
            std::array<std::array<std::uint8_t, 2>, 16> ends{};
            for (unsigned code = 0; code < 16; ++code) {
                unsigned n = 0;
                for (int slot = 0; slot < 4; ++slot) {
                    if (crossed(code, slot) && n < 2) ends[code][n++] = static_cast<std::uint8_t>(slot);
                }
            }
            return ends;
        }();
        v_.join(vert[kEnds[c.code][0]], vert[kEnds[c.code][1]]);
    }
    void pair_saddle(const Cell& c, const std::uint32_t (&vert)[4]);

    void scan_hashed(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1);
    void scan_carrying(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1);

    const OffsetRingRequest& q_;
    const std::uint64_t* marks_;
    std::uint64_t marks_stride_;
    double lambda_;
    std::uint32_t threshold_;
    std::uint64_t columns_;
    double step_x_;
    double step_y_;
    std::vector<double> roots_;
    std::uint32_t roots_from_ = 0;
    Vertices v_;
};

void RingTracer::pair_saddle(const Cell& c, const std::uint32_t (&vert)[4]) {
    bool joined = false;
    if (q_.bilinear_saddles) {
        const double a = root(q_.distance[c.node[0]]);
        const double b = root(q_.distance[c.node[1]]);
        const double cc = root(q_.distance[c.node[2]]);
        const double d = root(q_.distance[c.node[3]]);
        joined = bilinear_saddle_value(a, b, cc, d) > lambda_;
    }
    // Code 5 has TL and BR inside, code 10 TR and BL. Joined keeps the two inside corners together.
    const bool left_top_first = (c.code == 5) != joined;
    if (left_top_first) {
        v_.join(vert[kLeft], vert[kTop]);
        v_.join(vert[kRight], vert[kBottom]);
    } else {
        v_.join(vert[kTop], vert[kRight]);
        v_.join(vert[kBottom], vert[kLeft]);
    }
}

void RingTracer::scan_hashed(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
    std::unordered_map<std::uint64_t, std::uint32_t> made;
    made.reserve(8192);
    for_each_mixed_cell(c0, c1, r0, r1, [&](std::uint64_t i, std::uint64_t j, unsigned code) {
        const Cell c = cell_with(i, j, code);
        std::uint32_t vert[4] = {kNone, kNone, kNone, kNone};
        for (int slot = 0; slot < 4; ++slot) {
            if (!crossed(c.code, slot)) continue;
            const std::uint64_t id = edge_id(c, slot);
            const auto found = made.find(id);
            if (found != made.end()) {
                vert[slot] = found->second;
            } else {
                vert[slot] = create_for(c, slot);
                made.emplace(id, vert[slot]);
            }
        }
        pair(c, vert);
    });
}

void RingTracer::scan_carrying(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
    // The top edge of a cell is the bottom edge of the cell above (recorded per column in the row
    // before), its left edge the right edge of the cell before it in the row. Cells left out of the
    // visit are uniform: they record no edge and end the carry.
    //
    // One array serves as the row before and the row being scanned, and it is never emptied: a top
    // edge is crossed only when the cell above shares its crossing, so that cell was visited in the
    // row just before and left its vertex in the column; in the first row no cell above exists and
    // the entries are still empty. A cell reads its column before it writes it.
    std::vector<std::uint32_t> above(c1 - c0, kNone);
    std::uint64_t row = r0;
    std::uint64_t last = c0;  // the cell after the last one visited in the row
    std::uint32_t carry = kNone;
    for_each_mixed_cell_in_bits(c0, c1, r0, r1, [&](std::uint64_t i, std::uint64_t j, unsigned code) {
        if (j != row) {
            row = j;
            last = c0;
            carry = kNone;
        }
        if (i != last) carry = kNone;
        const Cell c = cell_with(i, j, code);
        std::uint32_t vert[4] = {kNone, kNone, kNone, kNone};
        std::uint32_t& column = above[i - c0];
        if (crossed(c.code, kTop)) vert[kTop] = column != kNone ? column : create_at<kTop>(c);
        if (crossed(c.code, kRight)) vert[kRight] = create_at<kRight>(c);
        if (crossed(c.code, kBottom)) vert[kBottom] = create_at<kBottom>(c);
        if (crossed(c.code, kLeft)) vert[kLeft] = carry != kNone ? carry : create_at<kLeft>(c);
        column = vert[kBottom];
        carry = vert[kRight];
        last = i + 1;
        pair(c, vert);
    });
}

std::vector<std::uint32_t> RingTracer::vertices_by_edge_id() const {
    // Ids grow with the row of the node that names them, so the vertices are first counted into
    // those rows, in creation order, and each row (a few vertices) is then sorted by id: the order
    // of the whole sort by id, found without comparing vertices of different rows.
    const std::size_t n = v_.size();
    std::vector<std::uint32_t> order(n);
    if (n == 0) return order;
    std::vector<std::uint32_t> rows(n);
    for (std::size_t k = 0; k < n; ++k) rows[k] = static_cast<std::uint32_t>(v_.edge_id[k] / 2 / columns_);
    const auto [lowest, highest] = std::minmax_element(rows.begin(), rows.end());
    const std::uint32_t first_row = *lowest;
    std::vector<std::uint32_t> start(static_cast<std::size_t>(*highest - first_row) + 2, 0);
    for (const std::uint32_t r : rows) ++start[r - first_row + 1];
    for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < n; ++k) order[next[rows[k] - first_row]++] = static_cast<std::uint32_t>(k);
    // A row's vertices come mostly as two ascending runs: the bottom edges left by the cell row above,
    // then the row's own right edges, each in column order. Two runs are merged; anything else is
    // sorted. Ids are distinct, so either way gives the one ascending order.
    const auto by_id = [&](std::uint32_t a, std::uint32_t b) { return v_.edge_id[a] < v_.edge_id[b]; };
    std::vector<std::uint32_t> merged;
    for (std::size_t r = 0; r + 1 < start.size(); ++r) {
        if (start[r + 1] - start[r] < 2) continue;
        const std::span<std::uint32_t> row = std::span(order).subspan(start[r], start[r + 1] - start[r]);
        const auto second = std::is_sorted_until(row.begin(), row.end(), by_id);
        if (second == row.end()) continue;
        if (std::is_sorted(second, row.end(), by_id)) {
            merged.resize(row.size());
            std::merge(row.begin(), second, second, row.end(), merged.begin(), by_id);
            std::copy(merged.begin(), merged.end(), row.begin());
        } else {
            sort_indices_by_key(row, v_.edge_id);
        }
    }
    return order;
}

bool RingTracer::only_cycles() const {
    const std::size_t n = v_.size();
    bool plain = true;
    for (std::size_t k = 0; k < n; ++k) {
        plain &= v_.degree[k] == 2 && v_.first[k] != v_.second[k] && v_.first[k] != k && v_.second[k] != k;
    }
    return plain;
}

std::vector<ContourPath> RingTracer::loops() const {
    if (!only_cycles()) return loops_in_edge_order();
    // Every vertex has two distinct partners other than itself, so the links form disjoint cycles of
    // at least three vertices and every one of them closes: the walk from each vertex in id order
    // would keep them all, each starting at its vertex of smallest id and stepping first to that
    // vertex's first partner. Each cycle is therefore walked from its first-made vertex, and read
    // from its smallest id; the loops are put in the order of those ids, as the walk would find them.
    const std::size_t n = v_.size();
    std::vector<std::pair<std::uint64_t, ContourPath>> found;
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<std::uint32_t> loop;
    loop.reserve(64);
    std::vector<PathPoint> vertices;
    for (std::uint32_t u = 0; u < n; ++u) {
        if (visited[u] != 0) continue;
        loop.assign(1, u);
        visited[u] = 1;
        std::size_t least_at = 0;
        std::uint64_t least = v_.edge_id[u];
        std::uint32_t prev = u, cur = v_.first[u];
        while (cur != u) {
            visited[cur] = 1;
            if (v_.edge_id[cur] < least) {
                least = v_.edge_id[cur];
                least_at = loop.size();
            }
            loop.push_back(cur);
            const std::uint32_t next = v_.first[cur] != prev ? v_.first[cur] : v_.second[cur];
            prev = cur;
            cur = next;
        }
        const std::size_t m = loop.size();
        const std::uint32_t s = loop[least_at];
        const bool forwards = v_.first[s] == loop[(least_at + 1) % m];
        vertices.resize(m + 1);
        for (std::size_t k = 0; k <= m; ++k) {
            const std::size_t at = forwards ? (least_at + k) % m : (least_at + m - k % m) % m;
            vertices[k] = {v_.x[loop[at]], v_.y[loop[at]]};
        }
        ContourPath path = contour_path_from_vertices(vertices);
        if (path.points.size() > 3 && path.perimeter > 0) found.emplace_back(least, std::move(path));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ContourPath> paths;
    paths.reserve(found.size());
    for (auto& [id, path] : found) paths.push_back(std::move(path));
    return paths;
}

std::vector<ContourPath> RingTracer::loops_in_edge_order() const {
    const std::size_t n = v_.size();
    std::vector<std::uint32_t> order = vertices_by_edge_id();

    std::vector<ContourPath> paths;
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<std::uint32_t> loop;
    loop.reserve(64);
    std::vector<PathPoint> vertices;
    for (const std::uint32_t s : order) {
        if (v_.degree[s] != 2 || visited[s] != 0) continue;
        visited[s] = 1;
        loop.assign(1, s);
        std::uint32_t prev = s, cur = v_.first[s];
        if (cur == s) continue;
        bool closed = false;
        for (;;) {
            if (visited[cur] != 0) break;
            visited[cur] = 1;
            loop.push_back(cur);
            if (v_.degree[cur] != 2) break;
            const std::uint32_t next = v_.first[cur] != prev ? v_.first[cur] : v_.second[cur];
            if (next == s) {
                if (loop.size() >= 3) {
                    loop.push_back(s);
                    closed = true;
                }
                break;
            }
            prev = cur;
            cur = next;
        }
        if (!closed) continue;
        vertices.clear();
        for (const std::uint32_t k : loop) vertices.push_back({v_.x[k], v_.y[k]});
        ContourPath path = contour_path_from_vertices(vertices);
        if (path.points.size() > 3 && path.perimeter > 0) paths.push_back(std::move(path));
    }
    return paths;
}

void tag_path(const OffsetRingRequest& q, ContourPath& path) {
    const auto W = static_cast<i128>(q.raster_w), H = static_cast<i128>(q.raster_h);
    const PathPoint start = path_point_bisect(path, 0);
    // The component under the first point (truncating division, then clamped into the raster).
    i128 column = static_cast<i128>(round_to_units(start.x)) * W / q.frame_w;
    i128 row = static_cast<i128>(round_to_units(start.y)) * H / q.frame_h;
    column = std::min<i128>(std::max<i128>(column, 0), W - 1);
    row = std::min<i128>(std::max<i128>(row, 0), H - 1);
    path.label = q.labels[static_cast<std::size_t>(row * W + column)];
    path.region_kind = path.label < q.label_kind.size() ? q.label_kind[path.label] : 0;

    // The side the loop encloses, probed 1.5 pixel widths from the first point.
    const double area = path_signed_area(path);
    const PathPoint t = path_tangent_at(path, 0);
    const bool positive = area >= 0;  // a NaN area counts as negative
    const double nx = positive ? -t.y : t.y, ny = positive ? t.x : -t.x;
    const double reach = 1.5 * (static_cast<double>(q.frame_w) / static_cast<double>(q.raster_w));
    const double px = start.x + reach * nx, py = start.y + reach * ny;
    auto probe_index = [](double v, std::uint64_t limit) {
        const double f = std::floor(v);
        if (!(f > 0)) return std::uint64_t{0};
        if (f >= static_cast<double>(limit - 1)) return limit - 1;
        return static_cast<std::uint64_t>(round_to_units(f));
    };
    const std::uint64_t pc = probe_index(px * static_cast<double>(q.raster_w) / static_cast<double>(q.frame_w),
                                         q.raster_w);
    const std::uint64_t pr = probe_index(py * static_cast<double>(q.raster_h) / static_cast<double>(q.frame_h),
                                         q.raster_h);
    path.encloses_background = q.labels[pr * q.raster_w + pc] == 0;
}

}  // namespace

double bilinear_saddle_value(double a, double b, double c, double d) {
    const double den = (a + c) - (b + d);
    if (std::fabs(den) > 1e-12) return (a * c - b * d) / den;
    return (a + b + c + d) / 4;
}

std::int64_t ring_offset(std::int64_t cut_hole_radius, std::int64_t pitch, std::uint64_t ring) {
    return cut_hole_radius + 800 + static_cast<std::int64_t>(ring) * (pitch + 1000);
}

namespace {

std::vector<ContourPath> traced_ring(const OffsetRingRequest& request, std::uint64_t ring, const RingMarks* marks) {
    const std::optional<ScanBox> box = scan_box_of(request);
    if (!box) return {};
    const RingLevel level = ring_level(request, ring);
    // Marks made for another box, field or level, or for fewer rings, are not read: the ring marks its
    // rows itself.
    const bool marked = marks != nullptr && request.bounded_ring_tracing && ring < marks->thresholds.size() &&
                        marks->thresholds[ring] == level.threshold && marks->field.data() == request.distance.data() &&
                        marks->field.size() == request.distance.size() && marks->raster_w == request.raster_w &&
                        marks->c0 == box->c0 && marks->c1 == box->c1 && marks->r0 == box->r0 && marks->r1 == box->r1;
    RingTracer tracer(request, level.lambda, level.threshold,
                      marked ? marks->bits.data() + ring * ring_mark_rows(*marks) * marks->stride : nullptr,
                      marked ? marks->stride : 0);
    tracer.scan(box->c0, box->c1, box->r0, box->r1);
    std::vector<ContourPath> paths = tracer.loops();
    std::stable_sort(paths.begin(), paths.end(), [](const ContourPath& a, const ContourPath& b) {
        const std::uint64_t pa = total_order_rank(a.perimeter), pb = total_order_rank(b.perimeter);
        if (pa != pb) return pa > pb;
        const std::uint64_t xa = total_order_rank(a.points[0].x), xb = total_order_rank(b.points[0].x);
        if (xa != xb) return xa < xb;
        return total_order_rank(a.points[0].y) < total_order_rank(b.points[0].y);
    });
    for (ContourPath& path : paths) tag_path(request, path);
    return paths;
}

}  // namespace

RingMarks ring_marks_for(const OffsetRingRequest& request, std::uint64_t rings) {
    RingMarks marks;
    const std::optional<ScanBox> box = scan_box_of(request);
    if (!request.bounded_ring_tracing || !box) return marks;
    marks.c0 = box->c0;
    marks.c1 = box->c1;
    marks.r0 = box->r0;
    marks.r1 = box->r1;
    // One clear word after each row's marks, for the shifted marks of its last word.
    marks.stride = (box->c1 - box->c0 + 1 + 63) / 64 + 1;
    marks.field = request.distance;
    marks.raster_w = request.raster_w;
    for (std::uint64_t a = 0; a < rings; ++a) marks.thresholds.push_back(ring_level(request, a).threshold);
    marks.bits.resize(rings * ring_mark_rows(marks) * marks.stride);
    return marks;
}

std::uint64_t ring_mark_rows(const RingMarks& marks) {
    return marks.thresholds.empty() ? 0 : marks.r1 - marks.r0 + 1;
}

void mark_ring_rows(const OffsetRingRequest& request, RingMarks& marks, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t rows = ring_mark_rows(marks);
    const std::uint64_t n = marks.c1 - marks.c0 + 1;
    const std::uint64_t columns = 2 * request.raster_w + 1;
    for (std::uint64_t k = from; k < std::min(to, rows); ++k) {
        // The rings one after another on the same row, which stays in the cache between them.
        for (std::size_t a = 0; a < marks.thresholds.size(); ++a) {
            std::uint64_t* bits = marks.bits.data() + (a * rows + k) * marks.stride;
            mark_node_row(request.distance, columns, marks.thresholds[a], marks.r0 + k, marks.c0, n, bits);
            bits[marks.stride - 1] = 0;
        }
    }
}

std::vector<ContourPath> trace_offset_ring_contours(const OffsetRingRequest& request, std::uint64_t ring) {
    return traced_ring(request, ring, nullptr);
}

std::vector<ContourPath> trace_offset_ring_contours(const OffsetRingRequest& request, std::uint64_t ring,
                                                    const RingMarks& marks) {
    return traced_ring(request, ring, &marks);
}

}  // namespace corv
