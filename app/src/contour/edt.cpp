#include "contour/edt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/int128.hpp"
#include "common/scoped_workers.hpp"

namespace corv {
namespace {

// The field is separable: the squared distance to the nearest background node is the minimum over
// the lattice columns j' of (j - j')^2 + g(i, j')^2, where g is the distance to the nearest background
// node of column j'. We take g at pixel level first and the lower envelope along each lattice row
// second, so every field row is written once, in one place, and both passes read memory
// contiguously. The result is the same whatever the order of the passes.
//
// g on the lattice follows from g at the pixel centres (node (2r+1, 2c+1)), here called gp:
//  - a node is foreground when the nodes left and right of it (or above and below it) are, so the
//    background of an edge column (row) is the union of its neighbours': g(i, 2c) is the smaller of
//    g(i, 2c-1) and g(i, 2c+1);
//  - an edge row 2r between foreground pixels lies one half-step from both pixel centres:
//    g(2r, 2c+1) = min(gp(r-1, c), gp(r, c)) + 1, and 0 when either pixel is background.
// A computation covers a box of pixels [r0, r1] x [c0, c1] outside which every pixel is background
// (the whole raster, or the foreground's bounding box); its lattice spans rows 2r0 .. 2r1+2 and
// columns 2c0 .. 2c1+2, whose border nodes are background.
struct Box {
    const std::uint8_t* mask;
    std::uint64_t w;  // mask row stride
    std::uint64_t r0, r1, c0, c1;
    std::uint64_t columns() const { return c1 - c0 + 1; }
    std::uint64_t rows() const { return r1 - r0 + 1; }
};

using Scratch32 = std::vector<std::uint32_t, FieldAllocator<std::uint32_t>>;

// Reads the cancel flag at the fixed points of a pass and remembers a stop for the other workers.
class StopPoll {
public:
    StopPoll(CancelSignal cancel, std::atomic<bool>* stop) : cancel_(cancel), stop_(stop) {}
    bool stopped() {
        if (stop_ != nullptr && stop_->load(std::memory_order_acquire)) return true;
        if (cancel_ != nullptr && cancel_->load(std::memory_order_acquire)) {
            if (stop_ != nullptr) stop_->store(true, std::memory_order_release);
            return true;
        }
        return false;
    }

private:
    CancelSignal cancel_;
    std::atomic<bool>* stop_;
};

// Four columns at a time in the compiler's 16-byte vector types, which every x86-64 processor has:
// distances stay below 2^31 for every raster, so signed lanes hold them.
using Lanes = std::int32_t __attribute__((vector_size(16)));
using WordLanes = std::uint32_t __attribute__((vector_size(16)));
using ByteLanes = std::uint8_t __attribute__((vector_size(4)));
constexpr std::uint64_t kLanes = 4;

[[gnu::always_inline]] inline Lanes load_lanes(const std::uint32_t* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store_lanes(std::uint32_t* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// -1 in the lanes whose pixel is foreground, 0 elsewhere.
[[gnu::always_inline]] inline Lanes foreground_lanes(const std::uint8_t* p) {
    ByteLanes bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return __builtin_convertvector(bytes, Lanes) != 0;
}

// Foreground masks of sixteen pixels, four lanes to a mask: the bytes compared with 0 in one step and
// the results widened, rather than each byte moved into its lane on its own.
[[gnu::always_inline]] inline void foreground_lanes16(const std::uint8_t* p, Lanes (&out)[4]) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i background = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
    const __m128i low = _mm_unpacklo_epi8(background, background);
    const __m128i high = _mm_unpackhi_epi8(background, background);
    out[0] = ~reinterpret_cast<Lanes>(_mm_unpacklo_epi16(low, low));
    out[1] = ~reinterpret_cast<Lanes>(_mm_unpackhi_epi16(low, low));
    out[2] = ~reinterpret_cast<Lanes>(_mm_unpacklo_epi16(high, high));
    out[3] = ~reinterpret_cast<Lanes>(_mm_unpackhi_epi16(high, high));
#else
    for (std::size_t q = 0; q < 4; ++q) out[q] = foreground_lanes(p + 4 * q);
#endif
}

// The distance one step on from a neighbour's: 1 beside a background pixel (0), else 2 more. A
// comparison gives -1 where it holds.
[[gnu::always_inline]] inline Lanes step_from(Lanes neighbour) { return neighbour + 1 - (neighbour != 0); }

// Pixel-level vertical distances for the box columns [k0, k1) (box-relative): gp(r, c) is the distance
// in half-steps from the centre of pixel (r, c) to the nearest background node of its lattice column:
// 0 on a background pixel, 1 next to a background pixel, `border` in the box's first and last rows
// when nothing nearer (1 where the box's border is background), else 2 more than the neighbour's.
// Polls before every poll_every-th pixel row of each sweep.
bool pixel_distances(const Box& b, std::uint32_t* gp, std::uint64_t k0, std::uint64_t k1, StopPoll& poll,
                     std::uint64_t poll_every, std::uint32_t border) {
    const std::uint64_t bw = b.columns(), n = k1 - k0;
    const std::uint64_t whole = n - n % kLanes;
    const std::uint64_t blocks = n - n % (4 * kLanes);
    for (std::uint64_t r = 0; r < b.rows(); ++r) {
        if (r % poll_every == 0 && poll.stopped()) return false;
        const std::uint8_t* __restrict pixels = b.mask + (b.r0 + r) * b.w + b.c0 + k0;
        std::uint32_t* __restrict row = gp + r * bw + k0;
        if (r == 0) {
            for (std::uint64_t k = 0; k < n; ++k) row[k] = pixels[k] != 0 ? border : 0u;
            continue;
        }
        const std::uint32_t* __restrict above = row - bw;
        for (std::uint64_t k = 0; k < blocks; k += 4 * kLanes) {
            Lanes foreground[4];
            foreground_lanes16(pixels + k, foreground);
            for (std::uint64_t q = 0; q < 4; ++q) {
                const std::uint64_t at = k + q * kLanes;
                store_lanes(row + at, step_from(load_lanes(above + at)) & foreground[q]);
            }
        }
        for (std::uint64_t k = blocks; k < whole; k += kLanes) {
            store_lanes(row + k, step_from(load_lanes(above + k)) & foreground_lanes(pixels + k));
        }
        for (std::uint64_t k = whole; k < n; ++k) {
            const std::uint32_t up = above[k] == 0 ? 1u : above[k] + 2;
            row[k] = pixels[k] != 0 ? up : 0u;
        }
    }
    // Upwards: the smaller of the distance so far and the one from below (a background pixel keeps
    // its 0, every step is at least 1).
    for (std::uint64_t r = b.rows(); r-- > 0;) {
        if (r % poll_every == 0 && poll.stopped()) return false;
        std::uint32_t* __restrict row = gp + r * bw + k0;
        if (r + 1 == b.rows()) {  // the box's bottom border lies `border` half-steps below
            for (std::uint64_t k = 0; k < n; ++k) row[k] = std::min(row[k], border);
            continue;
        }
        const std::uint32_t* __restrict below = row + bw;
        for (std::uint64_t k = 0; k < whole; k += kLanes) {
            const Lanes here = load_lanes(row + k);
            const Lanes down = step_from(load_lanes(below + k));
            store_lanes(row + k, here < down ? here : down);
        }
        for (std::uint64_t k = whole; k < n; ++k) {
            const std::uint32_t down = below[k] == 0 ? 1u : below[k] + 2;
            row[k] = std::min(row[k], down);
        }
    }
    return true;
}

// Scratch of the row envelope, one set per worker: the input f by position, and per kept parabola
// its position v, its lifted value f[v] + v^2 and the abscissa zn/zd from which it is lowest.
struct EnvelopeScratch {
    // Every entry is written before it is read: no zero fill (rows of long narrow sources run to
    // millions of nodes).
    using Values = std::vector<std::int64_t, FieldAllocator<std::int64_t>>;
    Values f;
    Values v;
    Values lifted;
    Values zn;
    Values zd;
    Values ends;  // where each kept parabola's positions end, once the envelope is built
    void reserve(std::uint64_t n) {
        f.resize(n);
        v.resize(n);
        lifted.resize(n);
        zn.resize(n);
        zd.resize(n);
        ends.resize(n);
    }
};

// The lower envelope of parabolas being built, sites pushed in increasing order: entries 0 .. k of
// v (position), lifted (f + v^2) and zn / zd (the left boundary as the fraction zn / (2 zd), zd the
// distance from the parabola before: comparisons of two boundaries need no factor 2), entry k, the
// last parabola, also held in registers. Entry 0 is the envelope's first parabola, whose boundary 0 / -1
// no later one ever moves (it compares as 0 <= -den), so that the drops need no test of k.
template <class Wide>
class EnvelopeStack {
public:
    EnvelopeStack(EnvelopeScratch& s, std::int64_t first_v, std::int64_t first_lifted)
        : v_(s.v.data()), lifted_(s.lifted.data()), zn_(s.zn.data()), zd_(s.zd.data()), top_v_(first_v),
          top_lifted_(first_lifted) {
        v_[0] = first_v;
        lifted_[0] = first_lifted;
        zn_[0] = top_zn_;
        zd_[0] = top_zd_;
    }

    // Adds the parabola of the site at q (lifted value lq = f + q^2), first dropping those it hides.
    [[gnu::always_inline]] void push(std::int64_t q, std::int64_t lq) {
        std::int64_t num = lq - top_lifted_;
        std::int64_t den = q - top_v_;
        while (static_cast<Wide>(num) * top_zd_ <= static_cast<Wide>(top_zn_) * den) {
            --k_;
            top_v_ = v_[k_];
            top_lifted_ = lifted_[k_];
            top_zn_ = zn_[k_];
            top_zd_ = zd_[k_];
            num = lq - top_lifted_;
            den = q - top_v_;
        }
        ++k_;
        top_v_ = v_[k_] = q;
        top_lifted_ = lifted_[k_] = lq;
        top_zn_ = zn_[k_] = num;
        top_zd_ = zd_[k_] = den;
    }

    std::int64_t last() const { return k_; }

private:
    std::int64_t* __restrict v_;
    std::int64_t* __restrict lifted_;
    std::int64_t* __restrict zn_;
    std::int64_t* __restrict zd_;
    std::int64_t k_ = 0;
    std::int64_t top_v_;
    std::int64_t top_lifted_;
    std::int64_t top_zn_ = -1;
    std::int64_t top_zd_ = 0;
};

// The envelope's value at x, for positions asked in increasing order (j keeps the parabola reached).
template <class Wide>
[[gnu::always_inline]] inline std::int64_t envelope_value(std::int64_t x, std::int64_t& j, std::int64_t k,
                                                          const std::int64_t* __restrict v,
                                                          const std::int64_t* __restrict lifted,
                                                          const std::int64_t* __restrict zn,
                                                          const std::int64_t* __restrict zd) {
    while (j < k && static_cast<Wide>(zn[j + 1]) <= static_cast<Wide>(2 * x) * zd[j + 1]) ++j;
    const std::int64_t dx = x - v[j];
    return lifted[j] - v[j] * v[j] + dx * dx;
}

// The centre row of a run of L foreground pixels from their vertical distances g, without the edge
// nodes between the centres. An edge node between two pixels holds the smaller of their distances,
// so from a centre on either side it is the nearer pixel's distance one half-step nearer: a centre's
// value is the least of its own g^2 and the envelope of the pixels' parabolas g^2 + (x - centre)^2
// at the two edge positions beside it (a pixel on the far side of such a position is only counted
// further away than it is, never nearer). The background pixels (or borders) around the run are sites
// of g 0. Local positions: site k (k = 0 .. L+1, f[k] its g^2) at 2k + 1, edge positions 2 .. 2L+2;
// writes out[0 .. L-1]. Half the sites and evaluations of the run's lattice row, the same values.
template <class Wide>
void centre_envelope(std::int64_t run, EnvelopeScratch& s, std::uint32_t* out) {
    const std::int64_t* __restrict f = s.f.data();
    EnvelopeStack<Wide> stack(s, 1, 1);
    for (std::int64_t site = 1; site <= run + 1; ++site) {
        const std::int64_t q = 2 * site + 1;
        stack.push(q, f[site] + q * q);
    }
    const std::int64_t k = stack.last();
    // Read only once the envelope is built.
    const std::int64_t* __restrict v = s.v.data();
    const std::int64_t* __restrict lifted = s.lifted.data();
    const std::int64_t* __restrict zn = s.zn.data();
    const std::int64_t* __restrict zd = s.zd.data();
    std::int64_t j = 0;
    const auto envelope_at = [&](std::int64_t x) { return envelope_value<Wide>(x, j, k, v, lifted, zn, zd); };
    std::int64_t left = envelope_at(2);
    for (std::int64_t i = 0; i < run; ++i) {
        const std::int64_t right = envelope_at(2 * i + 4);
        out[i] = static_cast<std::uint32_t>(std::min({f[i + 1], left, right}));
        left = right;
    }
}

// Positions of a row's lattice values written at once from a parabola's first (a multiple of kLanes).
constexpr std::int64_t kFillBlock = 16;

// The squares the lattice rows' fill reads, widened: entry d (from -reach to reach + kFillBlock) holds
// max(|d| - 1, 0)^2, the least of (d - 1)^2, d^2 and (d + 1)^2, modulo 2^32.
class WidenedSquares {
public:
    explicit WidenedSquares(std::uint64_t reach) : reach_(static_cast<std::int64_t>(reach)),
        squares_(2 * reach + kFillBlock + kLanes + 1) {
        for (std::int64_t d = -reach_; d <= reach_ + kFillBlock + static_cast<std::int64_t>(kLanes); ++d) {
            const auto near = static_cast<std::uint32_t>(std::max<std::int64_t>(d < 0 ? -d - 1 : d - 1, 0));
            squares_[static_cast<std::size_t>(d + reach_)] = near * near;
        }
    }
    // Entry d at [d].
    const std::uint32_t* centre() const { return squares_.data() + reach_; }

private:
    std::int64_t reach_;
    Scratch32 squares_;
};

// The lattice values of a run from its envelope E's kept parabolas (entries 0 .. k, parabola j lowest
// on the positions before ends[j], from the previous one's end), into out by position: a node's value,
// the least of E one step left of it, at it and one step right of it, is the least over the parabolas
// of their values widened by a step each way, g^2 + max(|x - v| - 1, 0)^2 (the least of a parabola
// over the three positions). Only the parabolas lowest at one of the three can give it: inside a
// parabola's positions the node's value is its own widened one, and at each boundary the two
// parabolas' widened values meet. So each kept parabola writes its widened values over its positions,
// kFillBlock of them at once whatever its length (a loop whose end varies from one parabola to the
// next costs a misprediction each; what is written past its end, the parabolas after it write over),
// and at its first position and the one before, the least of the two parabolas' is kept. Positions
// 2 .. last are written (and up to kFillBlock past last); widened points at WidenedSquares' entry 0.
void widened_fill(std::int64_t k, const std::int64_t* __restrict v, const std::int64_t* __restrict lifted,
                  const std::int64_t* __restrict ends, std::int64_t last, const std::uint32_t* widened,
                  std::uint32_t* __restrict out) {
    std::int64_t x = 2;
    std::uint32_t before_base = 0;
    const std::uint32_t* before = widened;
    for (std::int64_t j = 0; j <= k && x <= last; ++j) {
        const std::int64_t end = std::max(ends[j], x);
        if (end == x) continue;  // lowest nowhere
        // g^2 below 2^31; the lanes' arithmetic modulo 2^32 gives every kept value exactly.
        const auto base = static_cast<std::uint32_t>(lifted[j] - v[j] * v[j]);
        const std::uint32_t* near = widened - v[j];
        const WordLanes base_lanes = WordLanes{} + base;
        for (std::int64_t i = 0; i < kFillBlock; i += static_cast<std::int64_t>(kLanes)) {
            WordLanes squares;
            std::memcpy(&squares, near + x + i, sizeof squares);
            squares += base_lanes;
            std::memcpy(out + x + i, &squares, sizeof squares);
        }
        for (std::int64_t at = x + kFillBlock; at < end; at += static_cast<std::int64_t>(kLanes)) {
            WordLanes squares;
            std::memcpy(&squares, near + at, sizeof squares);
            squares += base_lanes;
            std::memcpy(out + at, &squares, sizeof squares);
        }
        if (x > 2) {
            out[x - 1] = std::min(out[x - 1], base + near[x - 1]);
            out[x] = std::min(out[x], before_base + before[x]);
        }
        before_base = base;
        before = near;
        x = end;
    }
}


// A run of L foreground pixels of a lattice row (lattice nodes 2a + 1 .. 2a + 2L - 1 of the row, between
// the background edge nodes 2a and 2a + 2L), from the vertical distances g of its pixel columns alone.
// An edge column's g is the smaller of its neighbours', so its parabola is the nearer neighbour's moved
// one step towards it: with E the envelope of the pixel columns' parabolas g^2 + (x - centre)^2, a
// node's value is the least of E one step to its left, at it and one step to its right (the moves add
// nothing nearer than a node's true neighbours, and the background columns around the run, sites of
// g 0, stand for the edge nodes beside them). Half the sites of the run's lattice row, the same values.
// The run's g are g[0 .. L-1]; local positions as in centre_envelope (site k at 2k + 1, the run's
// columns being sites 1 .. L); E is evaluated into e at positions 2 .. 2L+2 and the run's 2L - 1
// values go to out[0 .. 2L-2]. E beside a node of value D is at most (sqrt(D) + 1)^2, and D at most
// min(w, h)^2 half-steps squared, so e's lanes hold it signed for every raster whose values fit 31
// bits (as pixel_distances' do).
//
// In a window (`Window`) a run that reaches the row's first or last column (`open_left`,
// `open_right`) has the far site beyond it in place of a background column, of value far2 (nothing
// outside is nearer), and also covers the row's end node, out[-1] or out[2L - 1]: that node's own
// column is the pixel column beside it, so its value is the least of E at it and one step inwards.
// Every value is stopped at far2 (below 2^32): e holds E so stopped, offset by 2^31 so that signed
// lanes order it.
template <class Wide, bool Window>
void lattice_run_envelope(const std::uint32_t* __restrict g, std::int64_t run, bool open_left, bool open_right,
                          std::int64_t far2, EnvelopeScratch& s, const std::uint32_t* widened,
                          std::uint32_t* __restrict e, std::uint32_t* __restrict out) {
    constexpr std::uint32_t offset = Window ? 0x8000'0000u : 0u;
    const auto stopped = [&](std::int64_t value) {
        return static_cast<std::uint32_t>(Window ? std::min(value, far2) : value) ^ offset;
    };
    EnvelopeStack<Wide> stack(s, 1, (Window && open_left ? far2 : 0) + 1);
    for (std::int64_t site = 1; site <= run; ++site) {
        const std::int64_t q = 2 * site + 1, gv = g[site - 1];
        stack.push(q, gv * gv + q * q);
    }
    const std::int64_t after = 2 * run + 3;
    stack.push(after, (Window && open_right ? far2 : 0) + after * after);
    const std::int64_t k = stack.last();
    // Read only once the envelope is built.
    const std::int64_t* __restrict v = s.v.data();
    const std::int64_t* __restrict lifted = s.lifted.data();
    const std::int64_t* __restrict zn = s.zn.data();
    const std::int64_t* __restrict zd = s.zd.data();
    const std::int64_t last = 2 * run + 2;
    if constexpr (std::is_same_v<Wide, std::int64_t>) {
        // Each kept parabola's positions at once, from the first integer at or after its left
        // boundary (exact_quotients): the quotient of two integers below 2^52 is within a rounding of
        // it, and a fraction that is not an integer lies at least 1 / (2 zd) from one, which no rounding
        // crosses. So the rounded quotient's ceiling is the fraction's: its truncation, one more
        // where the quotient lies above it. The boundaries come first, apart from the fill: their
        // divisions then overlap one another instead of each holding up its parabola's positions.
        std::int64_t* __restrict ends = s.ends.data();
        for (std::int64_t j = 0; j < k; ++j) {
            const double quotient = static_cast<double>(zn[j + 1]) / static_cast<double>(2 * zd[j + 1]);
            const auto truncated = static_cast<std::int64_t>(quotient);
            ends[j] = std::min(truncated + (quotient > static_cast<double>(truncated)), last + 1);
        }
        ends[k] = last + 1;
        if constexpr (!Window) {
            widened_fill(k, v, lifted, ends, last, widened, e);
            std::memcpy(out, e + 3, static_cast<std::size_t>(2 * run - 1) * sizeof(std::uint32_t));
            return;
        }
        std::int64_t x = 2;
        for (std::int64_t j = 0; j <= k && x <= last; ++j) {
            const std::int64_t end = std::max(ends[j], x);
            const std::int64_t base = lifted[j] - v[j] * v[j];
            for (std::int64_t d = x - v[j]; x < end; ++x, ++d) e[x - 2] = stopped(base + d * d);
        }
    } else {
        std::int64_t j = 0;
        for (std::int64_t x = 2; x <= last; ++x) e[x - 2] = stopped(envelope_value<Wide>(x, j, k, v, lifted, zn, zd));
    }
    const std::int64_t n = 2 * run - 1;
    const std::int64_t whole = n - n % static_cast<std::int64_t>(kLanes);
    const Lanes lane_offset = Lanes{} + static_cast<std::int32_t>(offset);
    for (std::int64_t i = 0; i < whole; i += kLanes) {
        const Lanes a = load_lanes(e + i), b = load_lanes(e + i + 1), c = load_lanes(e + i + 2);
        const Lanes ab = a < b ? a : b;
        store_lanes(out + i, (ab < c ? ab : c) ^ lane_offset);
    }
    for (std::int64_t i = whole; i < n; ++i) out[i] = std::min({e[i] ^ offset, e[i + 1] ^ offset, e[i + 2] ^ offset});
    if (Window && open_left) out[-1] = std::min(e[0] ^ offset, e[1] ^ offset);
    if (Window && open_right) out[n] = std::min(e[n] ^ offset, e[n + 1] ^ offset);
}

// Whether the envelope of a run of n nodes whose largest g is gmax needs 128-bit products: they reach
// (gmax^2 + n^2) * 2n; 64 bits suffice for every raster the engine meets, 128 bits keep long narrow
// masks exact.
bool needs_wide_products(std::uint32_t gmax, std::int64_t n) {
    const long double fmax = static_cast<long double>(gmax) * gmax;
    return (fmax + static_cast<long double>(n) * n) * 2.0L * n >= 4.0e18L;
}

// Whether the boundaries of an envelope of n positions whose largest g is gmax are all below 2^52 in
// size (they are differences of lifted values f + q^2 and twice the distance between sites), so that
// their quotients round to within less than one part in 2^52.
bool exact_quotients(std::uint32_t gmax, std::int64_t n) {
    const double fmax = static_cast<double>(gmax) * gmax;
    return fmax + static_cast<double>(n) * static_cast<double>(n) < 0x1p52;
}

// The vertical distances of a box's pixel columns along its lattice row t (1 .. 2*rows - 1, or in a
// window 0 .. 2*rows): a centre row's are its pixels' own (read in place), an edge row's are one
// half-step more than the nearer of the pixels above and below it, 0 when either is background (written
// to g). Above a window's first row and below its last the pixel distances are `far` (never nearer than
// the far value the field stops at).
const std::uint32_t* column_distances(const Box& b, const std::uint32_t* gp, std::uint64_t t, std::uint32_t far,
                                      std::uint32_t* g) {
    const std::uint64_t bw = b.columns();
    if (t % 2 == 1) return gp + (t / 2) * bw;
    if (t == 0 || t / 2 == b.rows()) {  // a window's first or last edge row
        const std::uint32_t* __restrict inside = gp + (t > 0 ? t / 2 - 1 : 0) * bw;
        for (std::uint64_t k = 0; k < bw; ++k) g[k] = inside[k] != 0 ? std::min(inside[k], far) + 1 : 0u;
        return g;
    }
    const std::uint32_t* __restrict lower = gp + (t / 2) * bw;
    const std::uint32_t* __restrict upper = lower - bw;
    std::uint32_t* __restrict out = g;
    const std::uint64_t whole = bw - bw % kLanes;
    for (std::uint64_t k = 0; k < whole; k += kLanes) {
        const Lanes a = load_lanes(upper + k), c = load_lanes(lower + k);
        const Lanes nearer = a < c ? a : c;  // 0 when either pixel is background
        store_lanes(out + k, (nearer + 1) & (nearer != 0));
    }
    for (std::uint64_t k = whole; k < bw; ++k) {
        const std::uint32_t a = upper[k], c = lower[k];
        out[k] = (a != 0 && c != 0) ? std::min(a, c) + 1 : 0u;
    }
    return g;
}

// One lattice row, row[0 .. 2*bw], from the vertical distances g of its bw pixel columns: the nodes of
// a background column and the edge nodes beside it hold 0, each run of foreground columns is
// independent of the others (lattice_run_envelope, whose scratch e is). In a box whose border is
// background both ends of the row are background; in a window (`Window`) runs may reach them and every
// value stops at far^2. `narrow`: every run of the lattice is known to fit 64-bit products and exact
// quotients, so that no run needs its largest g first.
template <bool Window>
void row_from_columns(const std::uint32_t* g, std::uint64_t bw, bool narrow, std::uint32_t far, std::uint32_t* row,
                      EnvelopeScratch& s, const std::uint32_t* widened, std::uint32_t* e) {
    const std::int64_t far2 = static_cast<std::int64_t>(far) * far;
    if (!Window || g[0] == 0) row[0] = 0;
    std::uint64_t a = 0;
    while (a < bw) {
        std::uint64_t end = a;
#if defined(__SSE2__)
        // Four columns at a time while all are background, or while none is.
        const auto zeros = [&](std::uint64_t at) {
            return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + at)),
                                                     _mm_setzero_si128()));
        };
        const int whole = g[a] == 0 ? 0xFFFF : 0;
        while (end + 4 <= bw && zeros(end) == whole) end += 4;
#endif
        if (g[a] == 0) {
            while (end < bw && g[end] == 0) ++end;
            std::fill(row + 2 * a + 1, row + 2 * end + 1, 0u);
            a = end;
            continue;
        }
        while (end < bw && g[end] != 0) ++end;
        const auto run = static_cast<std::int64_t>(end - a);
        const bool open_left = Window && a == 0, open_right = Window && end == bw;
        const std::int64_t n = 2 * run + 3;
        const auto fits = [&] {
            const std::uint32_t gmax = std::max(Window ? far : 0u, *std::max_element(g + a, g + end));
            return !needs_wide_products(gmax, n) && exact_quotients(gmax, n);
        };
        std::uint32_t* out = row + 2 * a + 1;
        if (narrow || fits()) {
            lattice_run_envelope<std::int64_t, Window>(g + a, run, open_left, open_right, far2, s, widened, e, out);
        } else {
            lattice_run_envelope<i128, Window>(g + a, run, open_left, open_right, far2, s, widened, e, out);
        }
        if (!open_right) row[2 * end] = 0;
        a = end;
    }
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

bool is_set(CancelSignal cancel) { return cancel != nullptr && cancel->load(std::memory_order_acquire); }

LatticeDistanceField new_field(std::uint64_t w, std::uint64_t h) {
    LatticeDistanceField field;
    field.width_px = w;
    field.height_px = h;
    field.values.resize((2 * w + 1) * (2 * h + 1));  // left unset: every node is written below
    return field;
}

LatticeDistanceField zero_field(std::uint64_t w, std::uint64_t h) {
    LatticeDistanceField field = new_field(w, h);
    std::fill(field.values.begin(), field.values.end(), 0u);
    return field;
}

// Lattice rows of the field of a box whose border is background (zeros outside the box's interior, the
// envelope inside) or of a window (`Window`, every row and column, values stopped at far^2), with one
// worker's scratch.
template <bool Window>
class FieldRows {
public:
    FieldRows(const Box& b, const std::uint32_t* gp, LatticeDistanceField& field, std::uint32_t far)
        : b_(b),
          gp_(gp),
          field_(field),
          far_(far),
          n_(2 * b.columns() + 1),
          g_(b.columns()),
          e_(n_ + 2 + kFillBlock),
          widened_(Window ? 0 : n_ + 1) {
        // A box's vertical distances are at most 2 * rows + 1 half-steps (more by the far value in a
        // window, whose far sites count it too), and its runs span at most n_ + 2 positions.
        const std::uint64_t reach = 2 * b.rows() + 1 + (Window ? far : 0);
        const auto bound = static_cast<std::uint32_t>(std::min<std::uint64_t>(reach, UINT32_MAX));
        const auto n = static_cast<std::int64_t>(n_ + 2);
        narrow_ = !needs_wide_products(bound, n) && exact_quotients(bound, n);
        s_.reserve(n_ + 2);
    }
    // Rows [i0, i1); polls before every poll_every-th.
    bool run(std::uint64_t i0, std::uint64_t i1, StopPoll& poll, std::uint64_t poll_every) {
        const std::uint64_t W = field_.lattice_columns();
        const std::uint64_t left = 2 * b_.c0, top = 2 * b_.r0, bottom = 2 * b_.r1 + 2;
        for (std::uint64_t i = i0; i < i1; ++i) {
            if ((i - i0) % poll_every == 0 && poll.stopped()) return false;
            std::uint32_t* row = field_.values.data() + i * W;
            if (!Window) {
                if (i <= top || i >= bottom) {
                    std::fill(row, row + W, 0u);
                    continue;
                }
                std::fill(row, row + left, 0u);
                std::fill(row + left + n_, row + W, 0u);
            }
            const std::uint32_t* g = column_distances(b_, gp_, i - top, far_, g_.data());
            row_from_columns<Window>(g, b_.columns(), narrow_, far_, row + left, s_, widened_.centre(), e_.data());
        }
        return true;
    }

private:
    const Box& b_;
    const std::uint32_t* gp_;
    LatticeDistanceField& field_;
    std::uint32_t far_;
    std::uint64_t n_;  // box lattice columns, border included
    EnvelopeScratch s_;
    Scratch32 g_;
    Scratch32 e_;  // a box row's envelope (or values) at every position of a run, and room for a block past it
    WidenedSquares widened_;  // of every position's distance to a site of the box (none in a window)
    bool narrow_ = false;  // every run of the box fits 64-bit products and exact quotients
};

// The pixel distances of every column of a box on scoped workers, ceil(columns / workers) columns each
// (`border` as in pixel_distances). False when stopped.
bool column_phase(const Box& b, std::uint32_t* gp, unsigned workers, CancelSignal cancel, std::atomic<bool>& stop,
                  std::uint32_t border) {
    const std::uint64_t column_chunk = ceil_div(b.columns(), workers);
    run_scoped_workers(ceil_div(b.columns(), column_chunk), [&](std::size_t k) {
        StopPoll poll(cancel, &stop);
        const std::uint64_t k0 = k * column_chunk;
        pixel_distances(b, gp, k0, std::min(b.columns(), k0 + column_chunk), poll, 32, border);
    });
    return !(stop.load(std::memory_order_acquire) || is_set(cancel));
}

// How the second phase's output rows go to the workers, and how often they poll.
struct RowPlan {
    std::uint64_t poll_alone = 64;  // rows between polls on the calling thread
    // 0: one chunk of equal size a worker, polled every 32 rows; else stripes of this many rows, each
    // polled at its first row. Rows whose work varies along the raster then spread evenly.
    std::uint64_t stripe = 0;
    // Stripes claimed in order by whichever worker is free (a worker held back on a busy machine is
    // then made up for), else dealt out, worker k taking stripes k, k + workers, ...
    bool claimed = false;
};

// The two phases of a transform over a box, in the calling thread (workers < 2) or on scoped
// workers, each phase joined before the next starts: the pixel distances of every column into `gp`
// (`border` as in pixel_distances), then output rows [0, rows) by rows.run(first, end, poll,
// poll_every), rows = make_rows() being one worker's, each row reading `gp` only and written by one
// worker alone. beside(), when given, runs on the calling thread while the workers compute the rows
// (on one thread, between the two phases). Without it both phases run on one team of threads that
// waits awake between them: the rows follow the columns at once, where waking a sleeping set of
// threads for them cost a good part of the short column phase again. With a caller's team (and no
// beside) the phases are two of its rounds instead, cut the same way. False when stopped.
template <class MakeRows>
bool run_two_phases(const Box& b, std::uint32_t* gp, std::uint64_t rows, unsigned workers, CancelSignal cancel,
                    std::uint32_t border, const RowPlan& plan, MakeRows&& make_rows,
                    const std::function<void()>& beside = nullptr, const TeamRound* team = nullptr) {
    if (workers < 2) {
        StopPoll poll(cancel, nullptr);
        if (!pixel_distances(b, gp, 0, b.columns(), poll, 32, border)) return false;
        if (beside) beside();
        return make_rows().run(0, rows, poll, plan.poll_alone);
    }
    std::atomic<bool> stop{false};
    auto stopped = [&] { return stop.load(std::memory_order_acquire) || is_set(cancel); };
    const std::uint64_t column_chunk = ceil_div(b.columns(), workers);
    const std::uint64_t column_workers = ceil_div(b.columns(), column_chunk);
    const std::uint64_t size = plan.stripe > 0 ? plan.stripe : ceil_div(rows, workers);
    const std::uint64_t poll_every = plan.stripe > 0 ? plan.stripe : 32;
    const std::uint64_t parts = ceil_div(rows, size);
    const std::uint64_t row_workers = std::min<std::uint64_t>(workers, parts);
    std::atomic<std::uint64_t> next{0};
    const auto columns = [&](std::size_t k) {
        StopPoll poll(cancel, &stop);
        const std::uint64_t k0 = k * column_chunk;
        pixel_distances(b, gp, k0, std::min(b.columns(), k0 + column_chunk), poll, 32, border);
    };
    const auto body = [&](std::size_t k) {
        StopPoll poll(cancel, &stop);
        auto finish = make_rows();
        const auto run = [&](std::uint64_t part) {
            return finish.run(part * size, std::min(rows, (part + 1) * size), poll, poll_every);
        };
        if (plan.claimed) {
            for (std::uint64_t part = next.fetch_add(1, std::memory_order_relaxed); part < parts;
                 part = next.fetch_add(1, std::memory_order_relaxed)) {
                if (!run(part)) return;
            }
        } else {
            for (std::uint64_t part = k; part < parts; part += workers) {
                if (!run(part)) return;
            }
        }
    };
    if (beside) {
        if (!column_phase(b, gp, workers, cancel, stop, border)) return false;
        run_scoped_workers(row_workers, body, beside);
        return !stopped();
    }
    if (team != nullptr) {
        (*team)(column_workers, columns);
        if (stopped()) return false;
        (*team)(row_workers, body);
        return !stopped();
    }
    bool columns_done = false;  // written by the calling thread between the rounds only
    run_scoped_rounds(
        std::max(column_workers, row_workers),
        [&](std::size_t k) {
            if (!columns_done) {
                if (k < column_workers) columns(k);
            } else if (k < row_workers) {
                body(k);
            }
        },
        [&](const std::function<void()>& run_round) {
            run_round();
            if (stopped()) return;
            columns_done = true;
            run_round();
        });
    return !stopped();
}

// The field of a box: pixel columns, then lattice rows in equal chunks. False when cancelled.
bool compute_box(const Box& b, LatticeDistanceField& field, unsigned workers, CancelSignal cancel,
                 const TeamRound* team = nullptr) {
    Scratch32 gp(b.rows() * b.columns());
    return run_two_phases(b, gp.data(), field.lattice_rows(), workers, cancel, 1, RowPlan{},
                          [&] { return FieldRows<false>(b, gp.data(), field, 0); }, nullptr, team);
}

// A window's field: the pixel distances of every column, then the lattice rows in claimed stripes of
// four. A row costs with the background it crosses, which follows the shape (and on a busy machine a
// worker may be held back): claimed stripes even both out. False when stopped.
bool compute_window(const Box& b, LatticeDistanceField& field, std::uint32_t far, unsigned workers,
                    CancelSignal cancel, const std::function<void()>& beside) {
    Scratch32 gp(b.rows() * b.columns());
    return run_two_phases(b, gp.data(), field.lattice_rows(), workers, cancel, far,
                          RowPlan{.poll_alone = 64, .stripe = 4, .claimed = true},
                          [&] { return FieldRows<true>(b, gp.data(), field, far); }, beside);
}

// The lattice row through the centres of one pixel row, from that row's pixel distances alone, written
// over them: each run of foreground pixels is independent of the others (its lattice nodes lie between
// two background nodes), and background pixels keep their 0.
void centre_row(std::uint32_t* row, std::uint64_t columns, EnvelopeScratch& s) {
    std::uint64_t a = 0;
    while (a < columns) {
        if (row[a] == 0) {
#if defined(__SSE2__)
            // Background four pixels at a time.
            while (a + 4 <= columns &&
                   _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + a)),
                                                     _mm_setzero_si128())) == 0xFFFF) {
                a += 4;
            }
#endif
            while (a < columns && row[a] == 0) ++a;
            continue;
        }
        std::uint64_t b = a;
        std::uint32_t gmax = 0;
        while (b < columns && row[b] != 0) gmax = std::max(gmax, row[b++]);
        const std::uint64_t run = b - a;
        std::int64_t* __restrict f = s.f.data();
        f[0] = 0;
        for (std::uint64_t i = 0; i < run; ++i) {
            const std::int64_t g = row[a + i];
            f[i + 1] = g * g;
        }
        f[run + 1] = 0;
        const auto n = static_cast<std::int64_t>(2 * run + 3);
        if (needs_wide_products(gmax, n)) {
            centre_envelope<i128>(static_cast<std::int64_t>(run), s, row + a);
        } else {
            centre_envelope<std::int64_t>(static_cast<std::int64_t>(run), s, row + a);
        }
        a = b;
    }
}

// Centre rows of a box, each independent of the others, with one worker's scratch.
class CentreRows {
public:
    CentreRows(const Box& b, std::uint32_t* gp, const CentreRowSink& finish) : b_(b), gp_(gp), finish_(finish) {
        s_.reserve(2 * b.columns() + 1);
    }
    // The pixel rows [r0, r1); polls before every poll_every-th.
    bool run(std::uint64_t r0, std::uint64_t r1, StopPoll& poll, std::uint64_t poll_every) {
        const std::uint64_t bw = b_.columns();
        for (std::uint64_t r = r0; r < r1; ++r) {
            if ((r - r0) % poll_every == 0 && poll.stopped()) return false;
            centre_row(gp_ + r * bw, bw, s_);
            if (finish_) finish_(r, std::span<const std::uint32_t>(gp_ + r * bw, bw));
        }
        return true;
    }

private:
    const Box& b_;
    std::uint32_t* gp_;
    const CentreRowSink& finish_;
    EnvelopeScratch s_;
};

// The centre values of a box outside which every pixel is background, in the same two phases as
// compute_box. A centre row costs with the foreground it crosses, which follows the shape (lines of
// text, a figure's middle), so the rows are dealt out in stripes of 16.
bool compute_centres(const Box& b, std::uint32_t* gp, unsigned workers, CancelSignal cancel,
                     const CentreRowSink& finish, const TeamRound* team = nullptr) {
    return run_two_phases(b, gp, b.rows(), workers, cancel, 1, RowPlan{.poll_alone = 32, .stripe = 16},
                          [&] { return CentreRows(b, gp, finish); }, nullptr, team);
}

}  // namespace

std::optional<FieldValues> compute_pixel_centre_distances(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                          std::uint64_t h, CancelSignal cancel,
                                                          const CentreRowSink& finish) {
    if (is_set(cancel)) return std::nullopt;
    FieldValues values(w * h);  // left unset: the pixel distances fill it, the centre values replace them
    if (!compute_pixel_centre_distances_into(mask, w, h, values, cancel, finish)) return std::nullopt;
    return values;
}

bool compute_pixel_centre_distances_into(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                                         std::span<std::uint32_t> values, CancelSignal cancel,
                                         const CentreRowSink& finish) {
    if (is_set(cancel)) return false;
    if (w == 0 || h == 0) return true;
    const std::uint64_t nodes = (2 * w + 1) * (2 * h + 1);
    const unsigned workers = nodes < kThreadedFieldMinNodes ? 1 : contour_worker_count();
    return compute_centres(Box{mask.data(), w, 0, h - 1, 0, w - 1}, values.data(), workers, cancel, finish);
}

unsigned contour_worker_count() {
    static const unsigned count = [] {
        const unsigned reported = std::thread::hardware_concurrency();
        return std::clamp(reported, 1u, 8u);
    }();
    return count;
}

LatticeDistanceField compute_distance_field_serial(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                   std::uint64_t h) {
    if (w == 0 || h == 0) return zero_field(w, h);
    LatticeDistanceField field = new_field(w, h);
    compute_box(Box{mask.data(), w, 0, h - 1, 0, w - 1}, field, 1, nullptr);
    return field;
}

std::optional<LatticeDistanceField> compute_distance_field_using(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                 std::uint64_t h, unsigned processors,
                                                                 CancelSignal cancel) {
    // Below the threshold the work is single-threaded and, once started, not interrupted; above it a
    // flag already set is found at the first check.
    if (is_set(cancel)) return std::nullopt;
    const std::uint64_t nodes = (2 * w + 1) * (2 * h + 1);
    if (processors < 2 || nodes < kThreadedFieldMinNodes || w == 0 || h == 0) {
        return compute_distance_field_serial(mask, w, h);
    }
    LatticeDistanceField field = new_field(w, h);
    if (!compute_box(Box{mask.data(), w, 0, h - 1, 0, w - 1}, field, processors, cancel)) return std::nullopt;
    return field;
}

std::optional<LatticeDistanceField> compute_distance_field(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                           std::uint64_t h, CancelSignal cancel) {
    return compute_distance_field_using(mask, w, h, contour_worker_count(), cancel);
}

std::optional<LatticeDistanceField> compute_distance_field_bounded(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t w, std::uint64_t h,
                                                                   unsigned workers, CancelSignal cancel) {
    return compute_distance_field_bounded(mask, w, h, workers, cancel, nullptr);
}

std::optional<LatticeDistanceField> compute_distance_field_bounded(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t w, std::uint64_t h,
                                                                   unsigned workers, CancelSignal cancel,
                                                                   const TeamRound* team) {
    std::uint64_t rmin = 0, rmax = 0, cmin = w, cmax = 0;
    bool any = false;
    for (std::uint64_t r = 0; r < h && w > 0; ++r) {
        const std::uint8_t* row = mask.data() + r * w;
        std::uint64_t first = 0;
        while (first < w && row[first] == 0) ++first;
        if (first == w) continue;
        std::uint64_t last = w - 1;
        while (row[last] == 0) --last;
        if (!any) rmin = r;
        rmax = r;
        any = true;
        cmin = std::min(cmin, first);
        cmax = std::max(cmax, last);
    }
    std::optional<PixelBox> box;
    if (any) box = PixelBox{cmin, cmax, rmin, rmax};
    return compute_distance_field_bounded(mask, w, h, box, workers, cancel, team);
}

std::optional<LatticeDistanceField> compute_distance_field_bounded(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t w, std::uint64_t h,
                                                                   const std::optional<PixelBox>& box,
                                                                   unsigned workers, CancelSignal cancel,
                                                                   const TeamRound* team) {
    if (is_set(cancel)) return std::nullopt;
    if (!box) return zero_field(w, h);
    LatticeDistanceField field = new_field(w, h);
    const std::uint64_t interior = (2 * (box->max_y - box->min_y) + 1) * (2 * (box->max_x - box->min_x) + 1);
    const unsigned used = interior < kThreadedBoxMinNodes ? 1 : workers;
    const Box at{mask.data(), w, box->min_y, box->max_y, box->min_x, box->max_x};
    if (!compute_box(at, field, used, cancel, team)) return std::nullopt;
    return field;
}

std::optional<LatticeDistanceField> compute_window_distance_field(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                  std::uint64_t h, std::uint32_t far,
                                                                  CancelSignal cancel,
                                                                  const std::function<void()>& beside) {
    bool beside_ran = false;
    const std::function<void()> once = [&] {
        beside_ran = true;
        if (beside) beside();
    };
    std::optional<LatticeDistanceField> out;
    if (!is_set(cancel)) {
        far = std::clamp<std::uint32_t>(far, 1, kWindowFieldMaxFar);
        LatticeDistanceField field = new_field(w, h);
        if (w == 0 || h == 0) {
            // No pixel, so no background node: everything is at least far away.
            std::fill(field.values.begin(), field.values.end(), far * far);
            out = std::move(field);
        } else {
            const unsigned workers = field.values.size() < kThreadedFieldMinNodes ? 1 : contour_worker_count();
            if (compute_window(Box{mask.data(), w, 0, h - 1, 0, w - 1}, field, far, workers, cancel, once)) {
                out = std::move(field);
            }
        }
    }
    if (!beside_ran) once();
    return out;
}

std::optional<FieldValues> compute_box_centre_distances(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                        const PixelBox& box, unsigned workers, CancelSignal cancel) {
    return compute_box_centre_distances(mask, w, box, workers, cancel, nullptr);
}

std::optional<FieldValues> compute_box_centre_distances(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                        const PixelBox& box, unsigned workers, CancelSignal cancel,
                                                        const TeamRound* team) {
    if (is_set(cancel)) return std::nullopt;
    const Box b{mask.data(), w, box.min_y, box.max_y, box.min_x, box.max_x};
    FieldValues values(b.rows() * b.columns());  // left unset: the pixel distances fill it
    const std::uint64_t interior = (2 * (box.max_y - box.min_y) + 1) * (2 * (box.max_x - box.min_x) + 1);
    const unsigned used = interior < kThreadedBoxMinNodes ? 1 : workers;
    if (!compute_centres(b, values.data(), used, cancel, nullptr, team)) return std::nullopt;
    return values;
}

void edt_lower_envelope(std::span<const std::int64_t> f, std::span<std::int64_t> v, std::span<std::int64_t> z,
                        std::span<std::int64_t> out) {
    const std::size_t n = f.size();
    if (n == 0) return;
    // z[k] is the first integer abscissa from which parabola v[k] is at most v[k-1].
    v[0] = 0;
    z[0] = -(std::int64_t{1} << 61);
    std::size_t k = 0;
    for (std::size_t qi = 1; qi < n; ++qi) {
        const auto q = static_cast<std::int64_t>(qi);
        std::int64_t s = 0;
        for (;;) {
            const std::int64_t a = v[k];
            const std::int64_t num = (a - q) * (a + q) + f[static_cast<std::size_t>(a)] - f[qi];
            const std::int64_t den = 2 * (q - a);
            std::int64_t fl = num / den;
            if ((num % den != 0) && (num < 0)) --fl;
            s = -fl;
            if (k == 0 || z[k] < s) break;
            --k;
        }
        ++k;
        v[k] = q;
        z[k] = s;
    }
    std::size_t j = 0;
    for (std::size_t pi = 0; pi < n; ++pi) {
        const auto p = static_cast<std::int64_t>(pi);
        while (j < k && z[j + 1] <= p) ++j;
        const std::int64_t d = p - v[j];
        out[pi] = d * d + f[static_cast<std::size_t>(v[j])];
    }
}

}  // namespace corv
