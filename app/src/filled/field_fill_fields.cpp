#include "filled/field_fill_fields.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "color/oklab.hpp"
#include "common/exact_rounding.hpp"
#include "common/field_storage.hpp"
#include "common/scoped_workers.hpp"
#include "filled/byte_runs.hpp"
#include "filled/row_run_flood.hpp"

namespace corv {

void DistanceLineScratch::reserve(std::size_t n) {
    if (v.size() < n) v.resize(n);
    if (z.size() < n + 1) z.resize(n + 1);
    if (line.size() < n) line.resize(n);
    if (out.size() < n) out.resize(n);
}

namespace {

// The envelope's lists, each room for a line of n values (z for n + 1).
struct EnvelopeLists {
    std::uint32_t* v;
    double* z;
    double* g;   // f[v[k]] + w v[k]^2 of the envelope's parabolas
    double* fv;  // f[v[k]], the parabolas' own values
};

// The envelope of f into d. The second sweep reads only the lists, never f: d may be f itself.
void lower_envelope(const double* f, std::size_t n, double w, double* d, EnvelopeLists lists) {
    std::uint32_t* v = lists.v;
    double* z = lists.z;
    // g[k] = f[v[k]] + w v[k]^2, the same expression the intersection takes for the vertex, kept.
    double* g = lists.g;
    double* fv = lists.fv;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    v[0] = 0;
    fv[0] = f[0];
    g[0] = f[0] + w * (0.0 * 0.0);
    z[0] = -kInf;
    z[1] = kInf;
    std::size_t k = 0;
    for (std::size_t q = 1; q < n; ++q) {
        const double qd = static_cast<double>(q);
        const double f_q = f[q];
        const double fq = f_q + w * (qd * qd);
        double s = (fq - g[k]) / (2.0 * w * (qd - static_cast<double>(v[k])));
        // z[0] is -infinity, so only a degenerate s could reach k = 0 here; the guard keeps k in range.
        while (k > 0 && s <= z[k]) {
            --k;
            s = (fq - g[k]) / (2.0 * w * (qd - static_cast<double>(v[k])));
        }
        ++k;
        v[k] = static_cast<std::uint32_t>(q);
        fv[k] = f_q;
        g[k] = fq;
        z[k] = s;
        z[k + 1] = kInf;
    }
    // Each parabola of the envelope in turn, over the positions up to its right boundary z[k + 1]
    // (the last one's is +infinity): the parabola each position takes is the first whose boundary
    // it does not pass.
    std::size_t q = 0;
    double qd = 0.0;
    for (k = 0; q < n; ++k) {
        const double end = z[k + 1];
        if (end < qd) continue;
        const double vk = static_cast<double>(v[k]);
        const double fk = fv[k];
        do {
            const double dq = qd - vk;
            d[q] = w * (dq * dq) + fk;
            ++q;
            qd += 1.0;
        } while (q < n && !(end < qd));
    }
}

}  // namespace

void squared_distance_1d(std::span<const double> f, double w, std::span<double> d, DistanceLineScratch& scratch) {
    const std::size_t n = f.size();
    if (n == 0) return;
    // Only the envelope lists are touched here: callers may pass the scratch's own line buffers.
    if (scratch.v.size() < n) scratch.v.resize(n);
    if (scratch.z.size() < n + 1) scratch.z.resize(n + 1);
    if (scratch.g.size() < n) scratch.g.resize(n);
    if (scratch.fv.size() < n) scratch.fv.resize(n);
    lower_envelope(f.data(), n, w, d.data(), {scratch.v.data(), scratch.z.data(), scratch.g.data(), scratch.fv.data()});
}

std::size_t distance_field_workers(std::uint64_t W, std::uint64_t H, std::size_t processors) {
    if (processors <= 1) return 1;
    if (W == 0 || H == 0 || W * H <= kDistanceFieldSerialPixels) return 1;
    return std::min(processors, kNextGenMaxWorkers);
}

namespace {

// The column lines a thread of the column pass holds: its blocks of columns are moved between the
// row-major array and these lines a block at a time, so each pass over the rows reads and writes
// whole cache lines.
constexpr std::uint64_t kV5ColumnBlock = 64;
constexpr std::uint64_t kV5PollStride = 128;
// How many rows ahead the column pass asks for the lines of D it reads next, and the doubles of a line.
constexpr std::uint64_t kV5PrefetchRows = 8;
constexpr std::uint64_t kV5DoublesPerLine = 8;

float v5_distance_of(double squared) { return static_cast<float>(std::sqrt(std::max(squared, 0.0))); }

// The transform of a line with no zero byte (every value 1e18), computed once per length and weight.
std::vector<double> v5_line_without_zero(std::uint64_t n, double w) {
    const std::vector<double> start(n, kDistanceFieldStart);
    std::vector<double> line(n);
    DistanceLineScratch scratch;
    squared_distance_1d(start, w, line, scratch);
    return line;
}

// The first byte of [from, n) that is zero (n when none).
std::uint64_t v5_next_zero_byte(const std::uint8_t* m, std::uint64_t from, std::uint64_t n) {
    const void* at = std::memchr(m + from, 0, n - from);
    return at == nullptr ? n : static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(at) - m);
}

// The first byte of [from, n) that is not zero (n when none), eight at a time across background.
std::uint64_t v5_next_ink_byte(const std::uint8_t* m, std::uint64_t from, std::uint64_t n) {
    std::uint64_t q = from;
    while (q + 8 <= n && eight_bytes_at(m + q) == 0) q += 8;
    while (q < n && m[q] == 0) ++q;
    return q;
}

// out[i] = w d^2 with d = min(left + i, right - i) for i in [0, count): the squares of a run of ink
// between the zeros at its two ends, `left` and `right` being whole numbers (or +infinity where the
// run has no zero on that side). The steps of 1 keep them whole numbers exactly, two positions at a
// time where the processor has paired doubles, each lane rounding as the single operation does.
void v5_ink_run(double* out, std::uint64_t count, double left, double right, double w) {
    std::uint64_t i = 0;
#if defined(__SSE2__)
    const __m128d ww = _mm_set1_pd(w);
    const __m128d two = _mm_set1_pd(2.0);
    __m128d l = _mm_set_pd(left + 1.0, left);
    __m128d r = _mm_set_pd(right - 1.0, right);
    for (; i + 2 <= count; i += 2) {
        const __m128d dq = _mm_min_pd(l, r);
        _mm_storeu_pd(out + i, _mm_mul_pd(ww, _mm_mul_pd(dq, dq)));
        l = _mm_add_pd(l, two);
        r = _mm_sub_pd(r, two);
    }
    left += static_cast<double>(i);
    right -= static_cast<double>(i);
#endif
    for (; i < count; ++i) {
        const double dq = std::min(left, right);
        out[i] = w * (dq * dq);
        left += 1.0;
        right -= 1.0;
    }
}

// The first pass over a line of the mask, whose values are only 0 and 1e18. Where the line has a
// zero byte the envelope's minimum is the nearest zero, w (q - p)^2 + 0, found run by run: a run of
// ink takes the nearer of the zeros at its two ends (an equally near zero on the other side gives
// the same value), the same whole numbers the two sweeps of a pixel at a time counted. A line
// without a zero byte takes the envelope's own result for an all-1e18 line (made on first need into
// `without_zero`). Sets ink[x] to 1 where the line has ink, when `ink` is given.
void v5_first_pass_row(const std::uint8_t* mask, std::uint64_t n, double w, double* out,
                       std::vector<double>& without_zero, std::uint8_t* ink) {
    std::uint64_t zero = v5_next_zero_byte(mask, 0, n);
    if (zero == n) {
        if (without_zero.empty()) without_zero = v5_line_without_zero(n, w);
        std::copy(without_zero.begin(), without_zero.end(), out);
        if (ink != nullptr) std::fill_n(ink, n, std::uint8_t{1});
        return;
    }
    // Ink before the first zero has no zero to its left.
    constexpr double kNoZero = std::numeric_limits<double>::infinity();
    v5_ink_run(out, zero, kNoZero, static_cast<double>(zero), w);
    if (ink != nullptr) std::fill_n(ink, zero, std::uint8_t{1});
    const double at_zero = w * (0.0 * 0.0);
    for (;;) {
        const std::uint64_t from = v5_next_ink_byte(mask, zero, n);
        std::fill(out + zero, out + from, at_zero);
        if (from == n) return;
        const std::uint64_t to = v5_next_zero_byte(mask, from, n);
        if (ink != nullptr) std::fill(ink + from, ink + to, std::uint8_t{1});
        if (to == n) {
            // Ink to the line's end has no zero to its right.
            v5_ink_run(out + from, n - from, 1.0, kNoZero, w);
            return;
        }
        v5_ink_run(out + from, to - from, 1.0, static_cast<double>(to - from), w);
        zero = to;
    }
}

// The lines of one worker's block of columns, in the worker's own block of column lines: every value
// a block uses is written before it is read. Each line is transformed where it lies, its squared
// distances over its values, so one block of lines serves both.
struct ColumnBlockLines {
    double* lines;
    EnvelopeLists lists;
};

// Column lines a few cache lines longer than H, so the block's lines do not all fall on the same
// cache sets when H is a multiple of a large power of two.
std::uint64_t v5_column_stride(std::uint64_t H) { return H + 24; }

// The bytes of one worker's column lines: the block's lines and the envelope's lists, a whole number
// of cache lines.
std::uint64_t v5_column_line_bytes(std::uint64_t H) {
    const std::uint64_t doubles = kV5ColumnBlock * v5_column_stride(H) + (H + 1) + 2 * H;
    return (doubles * sizeof(double) + H * sizeof(std::uint32_t) + 63) & ~std::uint64_t{63};
}

ColumnBlockLines v5_column_block_lines(std::byte* lines, std::uint64_t H) {
    const std::uint64_t block = kV5ColumnBlock * v5_column_stride(H);
    auto* in = reinterpret_cast<double*>(lines);
    double* z = in + block;
    double* g = z + (H + 1);
    double* fv = g + H;
    return {in, {reinterpret_cast<std::uint32_t*>(fv + H), z, g, fv}};
}

// Whether a column without ink, whose working values are all zero, transforms to zeros: the envelope
// of equal parabolas at every integer keeps each one, meeting its neighbours half a step away, and
// reads each position's own value back. That holds while the pixel weights are ordinary numbers and
// the column short enough for the intersections to stay within a fraction of a step.
bool v5_inkless_columns_are_zero(double wx, double wy, std::uint64_t H) {
    const auto ordinary = [](double w) { return w >= 1e-100 && w <= 1e100; };
    return ordinary(wx) && ordinary(wy) && H < (std::uint64_t{1} << 24);
}

// Transforms columns [x0, x1) (at most kV5ColumnBlock) of D along y with weight w and writes their
// distances to the same columns of `out`. Columns that `inked` marks 0 are zeros throughout (when
// v5_inkless_columns_are_zero allows it, else `inked` is null): their distances are zero.
void v5_transform_column_block(const double* D, std::uint64_t W, std::uint64_t H, std::uint64_t x0, std::uint64_t x1,
                               double w, const std::uint8_t* inked, const ColumnBlockLines& lines, float* out) {
    const std::uint64_t b = x1 - x0;
    if (inked != nullptr && std::find(inked + x0, inked + x1, std::uint8_t{1}) == inked + x1) {
        for (std::uint64_t y = 0; y < H; ++y) std::fill_n(out + y * W + x0, b, 0.0F);
        return;
    }
    const std::uint64_t stride = v5_column_stride(H);
    double* block = lines.lines;
    for (std::uint64_t y = 0; y < H; ++y) {
        const double* row = D + y * W + x0;
        // Most of D was written by the other workers' rows: the block's part of a row a few rows
        // ahead is asked for now, so that its lines arrive while these are moved.
        if (y + kV5PrefetchRows < H) {
            const double* ahead = row + kV5PrefetchRows * W;
            for (std::uint64_t j = 0; j < b; j += kV5DoublesPerLine) __builtin_prefetch(ahead + j);
        }
        for (std::uint64_t j = 0; j < b; ++j) block[j * stride + y] = row[j];
    }
    for (std::uint64_t j = 0; j < b; ++j) {
        double* line = block + j * stride;
        if (inked != nullptr && inked[x0 + j] == 0) {
            std::fill_n(line, H, 0.0);
            continue;
        }
        lower_envelope(line, H, w, line, lines.lists);
    }
    std::uint64_t y = 0;
#if defined(__SSE2__)
    // Two rows at a time: each column line gives the two rows' values side by side, whose roots are
    // taken together. The same roots and roundings as v5_distance_of: max(0, v) keeps v when v is
    // not a number, and gives v (a zero of either sign) when v is zero, as std::max(v, 0.0) does.
    const __m128d zero = _mm_setzero_pd();
    for (; y + 2 <= H; y += 2) {
        float* row = out + y * W + x0;
        float* next = row + W;
        for (std::uint64_t j = 0; j < b; ++j) {
            const __m128d squared = _mm_loadu_pd(block + j * stride + y);
            const __m128 distances = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_max_pd(zero, squared)));
            _mm_store_ss(row + j, distances);
            _mm_store_ss(next + j, _mm_shuffle_ps(distances, distances, 1));
        }
    }
#endif
    for (; y < H; ++y) {
        float* row = out + y * W + x0;
        for (std::uint64_t j = 0; j < b; ++j) row[j] = v5_distance_of(block[j * stride + y]);
    }
}

// Columns of the column pass handed out at a time, to whichever of its threads is free: one cache
// line of each row of the working array. A band of columns fixed for each worker ended as late as
// its slowest thread: a thread started late, or behind another on its processor, cost the pass its
// whole band. Blocks this narrow leave the threads ending within a few columns' work of each other.
constexpr std::uint64_t kV5ColumnsTaken = 8;
static_assert(kV5ColumnBlock % kV5ColumnsTaken == 0);

// The working array of squared distances, written whole by the pass along the rows before the
// columns read it: whole huge pages, kept for the next block of its size.
using V5WorkArray = std::vector<double, KeptFieldAllocator<double>>;

std::expected<FieldF32, std::string> v5_serial_field(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                  std::uint64_t H, double sx, double sy, const NextGenCancel& cancel,
                                                  V5WorkArray& D) {
    D.resize(W * H);
    FieldF32 out(W * H);
    const double wy = sy * sy;
    const double wx = sx * sx;
    // Columns first, as the first pass of v5_first_pass_row run down every column at once: one sweep
    // down the rows keeps the distance to the zero above, one sweep up takes the nearer of the two.
    constexpr double kNone = std::numeric_limits<double>::infinity();
    std::vector<double> above(W, kNone);
    for (std::uint64_t y = 0; y < H; ++y) {
        if (y % kV5PollStride == 0 && nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
        const std::uint8_t* m = mask.data() + y * W;
        double* row = D.data() + y * W;
        for (std::uint64_t x = 0; x < W; ++x) {
            above[x] = m[x] == 0 ? 0.0 : above[x] + 1.0;
            row[x] = above[x];
        }
    }
    std::vector<double> below(W, kNone);
    for (std::uint64_t y = H; y-- > 0;) {
        const std::uint8_t* m = mask.data() + y * W;
        double* row = D.data() + y * W;
        for (std::uint64_t x = 0; x < W; ++x) {
            below[x] = m[x] == 0 ? 0.0 : below[x] + 1.0;
            const double dq = std::min(row[x], below[x]);
            row[x] = wy * (dq * dq);
        }
    }
    // Columns without a zero byte.
    std::vector<double> without_zero;
    for (std::uint64_t x = 0; x < W; ++x) {
        if (above[x] != kNone) continue;
        if (without_zero.empty()) without_zero = v5_line_without_zero(H, wy);
        for (std::uint64_t y = 0; y < H; ++y) D[y * W + x] = without_zero[y];
    }
    DistanceLineScratch scratch;
    std::vector<double> line(W);
    for (std::uint64_t y = 0; y < H; ++y) {
        if (y % kV5PollStride == 0 && nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
        squared_distance_1d(std::span<const double>(D.data() + y * W, W), wx, line, scratch);
        float* row = out.data() + y * W;
        for (std::uint64_t x = 0; x < W; ++x) row[x] = v5_distance_of(line[x]);
    }
    return out;
}

// Work of the caller's own that neither reads nor changes the field, run on the calling thread while
// the workers make the field: `rows` during the pass along the rows, then `columns` during the pass
// along the columns (in that order after the field when it has no workers). Neither runs when the
// field fails before its pass. `rows` is given whether the workers' pass along the rows is still
// running (never, when the field has no workers), so that it may hand what is left to `columns`.
struct BesideTheField {
    std::function<void(const std::function<bool()>& rows_running)> rows;
    std::function<void()> columns;
};

std::expected<FieldF32, std::string> v5_parallel_field(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                    std::uint64_t H, double sx, double sy,
                                                    const NextGenCancel& cancel, std::size_t workers,
                                                    V5WorkArray& D, const BesideTheField& beside) {
    D.resize(W * H);
    FieldF32 out(W * H);
    const double wx = sx * sx;
    const double wy = sy * sy;
    const std::vector<ItemRange> row_slices = cut_into_ranges(H, workers);
    // Each slice's columns with ink (a byte each): the column pass gives the columns without any
    // their zeros directly, and cuts its bands by the columns' work.
    const bool inkless_zero = v5_inkless_columns_are_zero(wx, wy, H);
    std::vector<std::uint8_t> slice_ink(inkless_zero ? row_slices.size() * W : 0, 0);
    // Slices not yet done; a slice that fails is never counted done, and `rows` then only runs on.
    std::atomic<std::size_t> slices_left{row_slices.size()};
    const std::function<bool()> rows_running = [&] { return slices_left.load(std::memory_order_relaxed) != 0; };
    std::function<void()> beside_rows;
    if (beside.rows) beside_rows = [&] { beside.rows(rows_running); };
    try {
        run_scoped_workers(row_slices.size(), [&](std::size_t k) {
            const ItemRange slice = row_slices[k];
            std::vector<double> without_zero;
            std::uint8_t* ink = inkless_zero ? slice_ink.data() + k * W : nullptr;
            for (std::uint64_t y = slice.begin; y < slice.end; ++y) {
                v5_first_pass_row(mask.data() + y * W, W, wx, D.data() + y * W, without_zero, ink);
            }
            slices_left.fetch_sub(1, std::memory_order_relaxed);
        }, beside_rows);
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
    std::vector<std::uint8_t> inked;
    if (inkless_zero) {
        inked.assign(W, 0);
        for (std::size_t k = 0; k < row_slices.size(); ++k) {
            const std::uint8_t* ink = slice_ink.data() + k * W;
            for (std::uint64_t x = 0; x < W; ++x) inked[x] |= ink[x];
        }
    }
    const std::uint8_t* inked_columns = inkless_zero ? inked.data() : nullptr;
    const std::uint64_t line_bytes = v5_column_line_bytes(H);
    FreeBlocks column_blocks(W, kV5ColumnsTaken);
    // Each thread writes only the columns of the output it takes.
    const auto take_column_blocks = [&] {
        ItemRange columns;
        if (!column_blocks.take(columns)) return;
        // Each thread's column lines come from its own heap, as the placement's lists after them
        // do. A worker's heap still holds the small blocks the last generation's records freed there,
        // which the first request of a kilobyte or more merges (one to two milliseconds for tens of
        // thousands of blocks): requested here, every worker merges its heap in this one pass, where
        // lines kept apart left the merge to the placement's first rounds, a few workers at a time.
        // And in a process's first generation the lines' fresh pages are the ones the placement's
        // lists then reuse, where they would otherwise fault in pages of their own.
        // The blocks a thread takes go to its lines in turn, so that it writes every line's pages as
        // a thread taking a whole band of columns did.
        std::vector<std::byte, UntouchedAllocator<std::byte>> lines(line_bytes);
        ColumnBlockLines block = v5_column_block_lines(lines.data(), H);
        double* const first_line = block.lines;
        std::uint64_t turn = 0;
        do {
            const std::uint64_t slot = turn++ % (kV5ColumnBlock / kV5ColumnsTaken);
            block.lines = first_line + slot * kV5ColumnsTaken * v5_column_stride(H);
            v5_transform_column_block(D.data(), W, H, columns.begin, columns.end, wy, inked_columns, block,
                                      out.data());
        } while (column_blocks.take(columns));
    };
    // The calling thread takes the blocks left once its own work beside the pass is done.
    const std::function<void()> beside_columns = [&] {
        if (beside.columns) beside.columns();
        take_column_blocks();
    };
    try {
        const std::size_t threads = std::min<std::size_t>(workers, column_blocks.count());
        run_scoped_workers(threads, [&](std::size_t) { take_column_blocks(); }, beside_columns);
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    return out;
}

// The transform with the caller's working array, so that the field stage maps it only once, and the
// caller's work beside it.
std::expected<FieldF32, std::string> v5_distance_field_with(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                            std::uint64_t H, double sx, double sy,
                                                            const NextGenCancel& cancel, std::size_t processors,
                                                            V5WorkArray& work, const BesideTheField& beside = {}) {
    if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
    try {
        const std::size_t workers = W == 0 || H == 0 ? 1 : distance_field_workers(W, H, processors);
        if (workers <= 1) {
            std::expected<FieldF32, std::string> field =
                W == 0 || H == 0 ? FieldF32{} : v5_serial_field(mask, W, H, sx, sy, cancel, work);
            if (field) {
                if (beside.rows) beside.rows([] { return false; });
                if (beside.columns) beside.columns();
            }
            return field;
        }
        return v5_parallel_field(mask, W, H, sx, sy, cancel, workers, work, beside);
    } catch (...) {
        // Memory for the working arrays: the same internal error as a failed worker.
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
}

}  // namespace

std::expected<FieldF32, std::string> distance_field_nextgen_v5(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                               std::uint64_t H, double sx, double sy,
                                                               const NextGenCancel& cancel, std::size_t processors) {
    V5WorkArray work;
    return v5_distance_field_with(mask, W, H, sx, sy, cancel, processors, work);
}

std::expected<FieldF32, std::string> distance_field_nextgen_v5(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                               std::uint64_t H, double sx, double sy,
                                                               const NextGenCancel& cancel) {
    return distance_field_nextgen_v5(mask, W, H, sx, sy, cancel, reported_processor_count());
}

namespace {

std::uint64_t v5_area_threshold(double constant, double r, double sx, double sy, std::uint64_t floor_value) {
    const double value = constant * (r * r) / (sx * sy);
    if (std::isnan(value)) return floor_value;
    return std::max(saturating_u64(std::round(value)), floor_value);
}

// Four-neighbour flood from the stacked pixels (already set to `mark`) over zero mask bytes whose
// state is 0, setting them to `mark`; calls visit(i) once for every pixel it starts from or sets.
template <class Visit>
void v5_flood(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H, std::vector<std::uint8_t>& state,
              std::vector<std::uint64_t>& stack, std::uint8_t mark, Visit visit) {
    flood_zero_bytes_by_row_runs(mask.data(), state.data(), W, W * H, stack, mark, visit);
}

// The smaller of two values, a NaN term skipped; the first on a tie.
float v5_min_skipping_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// The enclosed background components of the mask: every one marked in `enclosed` (empty when there
// is none), and the pixels of those of at least `minimum` pixels, in the order found. Made in two
// steps, the exterior's seeds on the frame and then the flood from them and the search for what it
// left, so that each can run beside a pass of the edge field.
struct EnclosedHoles {
    std::vector<std::uint8_t> enclosed;
    std::vector<std::vector<std::uint64_t>> holes;
    // Per pixel: 1 exterior background, 2 enclosed background, 0 ink or not yet reached.
    std::vector<std::uint8_t> state;
    std::vector<std::uint64_t> stack;
};

void seed_exterior(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H, EnclosedHoles& found) {
    const std::uint64_t n = W * H;
    std::vector<std::uint8_t>& state = found.state;
    std::vector<std::uint64_t>& stack = found.stack;
    state.assign(n, 0);
    auto seed = [&](std::uint64_t i) {
        if (mask[i] == 0 && state[i] == 0) {
            state[i] = 1;
            stack.push_back(i);
        }
    };
    if (n != 0) {
        for (std::uint64_t x = 0; x < W; ++x) {
            seed(x);
            seed((H - 1) * W + x);
        }
        for (std::uint64_t y = 0; y < H; ++y) {
            seed(y * W);
            seed(y * W + W - 1);
        }
    }
}

// The exterior's flood from its seeds, left off once `running` answers false: collect_enclosed_holes
// goes on with what is left.
void flood_exterior_while(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
                          const std::function<bool()>& running, EnclosedHoles& found) {
    flood_zero_bytes_by_row_runs_until(
        mask.data(), found.state.data(), W, W * H, found.stack, 1, [](std::uint64_t) {}, [&] { return !running(); });
}

void collect_enclosed_holes(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
                            std::uint64_t minimum, EnclosedHoles& found) {
    const std::uint64_t n = W * H;
    std::vector<std::uint8_t>& state = found.state;
    std::vector<std::uint64_t>& stack = found.stack;
    v5_flood(mask, W, H, state, stack, 1, [](std::uint64_t) {});
    // Whether none of the 32 pixels from i is open background (ink or exterior throughout).
    const auto closed_32 = [&](std::uint64_t i) {
        std::uint64_t zero_bytes = 0;
        for (std::uint64_t k = 0; k < 32; k += 8) {
            const std::uint64_t v = eight_bytes_at(mask.data() + i + k) | eight_bytes_at(state.data() + i + k);
            zero_bytes |= (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL;
        }
        return zero_bytes == 0;
    };
    for (std::uint64_t i = 0; i < n; ++i) {
        // Pixels of ink or of the exterior are passed 32, then eight at once.
        if (i + 32 <= n && closed_32(i)) {
            i += 31;
            continue;
        }
        if (i + 8 <= n && no_zero_byte(eight_bytes_at(mask.data() + i) | eight_bytes_at(state.data() + i))) {
            i += 7;
            continue;
        }
        if (mask[i] != 0 || state[i] != 0) continue;
        // The first enclosed pixel: until then the marks would all be zero.
        if (found.enclosed.empty()) found.enclosed.assign(n, 0);
        state[i] = 2;
        stack.push_back(i);
        std::vector<std::uint64_t> pixels;
        v5_flood(mask, W, H, state, stack, 2, [&](std::uint64_t j) {
            pixels.push_back(j);
            found.enclosed[j] = 1;
        });
        if (pixels.size() >= minimum) found.holes.push_back(std::move(pixels));
    }
    state = {};
    stack = {};
}

}  // namespace

HoleAreaThresholds hole_area_thresholds(double sx, double sy, double r) {
    return {v5_area_threshold(3.9269908169872414, r, sx, sy, 12), v5_area_threshold(6.911503837897546, r, sx, sy, 24)};
}

std::expected<NextGenFields, std::string> compute_nextgen_v5_fields(std::span<const std::uint8_t> mask,
                                                                    std::uint64_t W, std::uint64_t H, double sx,
                                                                    double sy, double r, double t,
                                                                    const NextGenCancel& cancel,
                                                                    std::size_t processors) {
    NextGenFields fields;
    V5WorkArray work;
    // The working array ends with the stage, and the colour stage after the placement then asks for
    // its Oklab plane of the same frame, three times the array's bytes: the array is taken in a kept
    // block of the plane's size, so that the plane's first third lies on the pages the array
    // faulted in instead of fresh ones (the rest of the block is not touched before the plane
    // writes it). Only when such a block is kept at all: otherwise the array alone is.
    static_assert(sizeof(Oklab) % sizeof(double) == 0);
    constexpr std::uint64_t kPlaneDoubles = sizeof(Oklab) / sizeof(double);
    std::uint64_t pixels = 0;
    std::uint64_t plane_bytes = 0;
    if (!__builtin_mul_overflow(W, H, &pixels) && !__builtin_mul_overflow(pixels, sizeof(Oklab), &plane_bytes) &&
        field_block_is_kept(static_cast<std::size_t>(plane_bytes))) {
        // A cancel answers before any memory is taken, and memory refused answers as the field's
        // own working arrays do.
        if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
        try {
            work.reserve(static_cast<std::size_t>(pixels * kPlaneDoubles));
        } catch (...) {
            return std::unexpected(nextgen_worker_failure(std::current_exception()));
        }
    }
    // The hole analysis reads the mask alone: it runs on this thread while the workers make the edge
    // field, its seeds beside the pass along the rows and the rest, which takes longer, beside the
    // pass along the columns, which takes longer too. The exterior's flood starts beside the rows as
    // well, for as long as they take, and what is left of it goes on beside the columns: the flood is
    // the same wherever it was left off.
    const HoleAreaThresholds areas = hole_area_thresholds(sx, sy, r);
    EnclosedHoles found;
    const BesideTheField hole_analysis{[&](const std::function<bool()>& rows_running) {
                                           seed_exterior(mask, W, H, found);
                                           flood_exterior_while(mask, W, H, rows_running, found);
                                       },
                                       [&] { collect_enclosed_holes(mask, W, H, areas.minimum, found); }};
    auto edge = v5_distance_field_with(mask, W, H, sx, sy, cancel, processors, work, hole_analysis);
    if (!edge) return std::unexpected(edge.error());
    fields.edge = std::move(*edge);

    try {
        const std::uint64_t n = W * H;
        const std::vector<std::uint8_t>& enclosed = found.enclosed;
        const std::vector<std::vector<std::uint64_t>>& holes = found.holes;
        if (holes.empty()) return fields;

        auto inscribed = v5_distance_field_with(enclosed, W, H, sx, sy, cancel, processors, work);
        if (!inscribed) return std::unexpected(inscribed.error());
        const auto narrow_limit = static_cast<float>(0.55 * r);
        const auto wide_limit = static_cast<float>(0.7 * r);
        std::vector<std::uint8_t> significant(n, 1);
        std::vector<std::uint8_t> wide(n, 1);
        for (const auto& hole : holes) {
            float m = 0.0F;
            for (const std::uint64_t i : hole) {
                const float v = (*inscribed)[i];
                if (!std::isnan(v) && v > m) m = v;
            }
            if (m < narrow_limit) continue;
            for (const std::uint64_t i : hole) significant[i] = 0;
            if (m >= wide_limit || hole.size() >= areas.wide) {
                for (const std::uint64_t i : hole) wide[i] = 0;
                ++fields.wide_holes;
            } else {
                ++fields.narrow_holes;
            }
        }
        if (fields.narrow_holes == 0 && fields.wide_holes == 0) return fields;
        auto hole_field = v5_distance_field_with(significant, W, H, sx, sy, cancel, processors, work);
        if (!hole_field) return std::unexpected(hole_field.error());
        const auto c1 = static_cast<float>(1.02 * r - t);
        const auto c2 = static_cast<float>(1.065 * r - t);
        FieldF32& fill = fields.fill_with_holes.emplace(n);
        const FieldF32& E = fields.edge;
        const FieldF32& A = *hole_field;
        if (fields.narrow_holes != 0 && fields.wide_holes != 0) {
            auto wide_field = v5_distance_field_with(wide, W, H, sx, sy, cancel, processors, work);
            if (!wide_field) return std::unexpected(wide_field.error());
            const FieldF32& B = *wide_field;
            for (std::uint64_t i = 0; i < n; ++i) {
                const float wide_term = B[i] - c2;
                const float hole_term = A[i] - c1;
                fill[i] = v5_min_skipping_nan(v5_min_skipping_nan(E[i], wide_term), hole_term);
            }
            fields.wide = std::move(*wide_field);
        } else if (fields.wide_holes != 0) {
            for (std::uint64_t i = 0; i < n; ++i) {
                const float hole_term = A[i] - c2;
                fill[i] = v5_min_skipping_nan(E[i], hole_term);
            }
            fields.wide = A;
        } else {
            for (std::uint64_t i = 0; i < n; ++i) {
                const float hole_term = A[i] - c1;
                fill[i] = v5_min_skipping_nan(E[i], hole_term);
            }
        }
        fields.hole = std::move(*hole_field);
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    return fields;
}

std::expected<NextGenFields, std::string> compute_nextgen_v5_fields(std::span<const std::uint8_t> mask,
                                                                    std::uint64_t W, std::uint64_t H, double sx,
                                                                    double sy, double r, double t,
                                                                    const NextGenCancel& cancel) {
    return compute_nextgen_v5_fields(mask, W, H, sx, sy, r, t, cancel, reported_processor_count());
}

}  // namespace corv
