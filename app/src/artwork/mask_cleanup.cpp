#include "artwork/mask_cleanup.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "contour/min_root_union.hpp"

#include "common/cpu_features.hpp"
#include "common/field_storage.hpp"
#include "common/simd_intrinsics.hpp"

namespace corv {

namespace {

// The unmetered routines never stop.
struct NoMeter {
    static bool tick() noexcept { return true; }
};

struct BudgetMeter {
    PreparationBudget& budget;
    std::string error;
    bool tick() {
        auto ticked = tick_preparation_budget(budget);
        if (ticked) [[likely]] return true;
        error = std::move(ticked.error());
        return false;
    }
};

bool shape_ok(std::size_t size, std::size_t width, std::size_t height) noexcept {
    std::size_t pixels = 0;
    return width >= 1 && height >= 1 && !__builtin_mul_overflow(width, height, &pixels) && pixels == size;
}

bool fits_u32(std::size_t pixels) noexcept { return pixels <= std::numeric_limits<std::uint32_t>::max(); }

constexpr std::size_t kBlock = kPreparationTickBlock;

// The ticks a breadth-first pass over `count` queue positions makes: one at 0, 1024, ...
std::size_t block_ticks(std::size_t count) { return (count + kBlock - 1) / kBlock; }

template <class Meter>
bool tick_times(Meter& meter, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) {
        if (!meter.tick()) return false;
    }
    return true;
}

// Horizontal runs of member pixels (foreground, or background) joined into 4-connected components
// with a union-find over runs. A component's root is its first run in scan order, which is where a
// pixel-order scan would first meet it.
template <class Index>
struct RunComponents : MinRootUnion<Index> {
    std::vector<Index> row_start;  // runs of row r: [row_start[r], row_start[r + 1])
    std::vector<Index> begin;      // first column of the run
    std::vector<Index> end;        // one past its last column

    std::size_t runs() const { return begin.size(); }
};

#if defined(__SSE2__)
// One bit per byte of row[c, c + 16) that is zero.
inline unsigned zero_bytes(const std::uint8_t* row, std::size_t c) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}
#endif

// The first column at or after c whose byte is not zero (width when none), sixteen bytes at a time
// where the row allows.
inline std::size_t skip_zero_bytes(const std::uint8_t* row, std::size_t c, std::size_t width) {
#if defined(__SSE2__)
    for (; c + 16 <= width; c += 16) {
        const unsigned set = ~zero_bytes(row, c) & 0xFFFFu;
        if (set != 0) return c + static_cast<std::size_t>(std::countr_zero(set));
    }
#endif
    while (c < width && row[c] == 0) ++c;
    return c;
}

// The first column at or after c whose byte is zero (width when none), sixteen bytes at a time.
inline std::size_t skip_set_bytes(const std::uint8_t* row, std::size_t c, std::size_t width) {
#if defined(__SSE2__)
    for (; c + 16 <= width; c += 16) {
        const unsigned zero = zero_bytes(row, c);
        if (zero != 0) return c + static_cast<std::size_t>(std::countr_zero(zero));
    }
#endif
    while (c < width && row[c] != 0) ++c;
    return c;
}

// Runs of two neighbouring rows touch when their column ranges overlap: the runs of the row before
// start at `previous_first`, those of this row at `first`.
template <class Index>
void unite_touching_runs(RunComponents<Index>& out, std::size_t previous_first, std::size_t first) {
    std::size_t i = previous_first;
    std::size_t j = first;
    const std::size_t i_end = first;
    const std::size_t j_end = out.runs();
    while (i < i_end && j < j_end) {
        if (out.begin[i] < out.end[j] && out.begin[j] < out.end[i]) out.unite(static_cast<Index>(i), static_cast<Index>(j));
        if (out.end[i] <= out.end[j]) {
            ++i;
        } else {
            ++j;
        }
    }
}

// Finds the runs of pixels whose foreground state equals `foreground`; `before_row(r)` runs before
// row r is scanned and may stop the scan by returning false.
template <class Index, class BeforeRow>
bool label_runs(const std::uint8_t* mask, std::size_t width, std::size_t height, bool foreground,
                RunComponents<Index>& out, BeforeRow before_row) {
    out.row_start.assign(height + 1, 0);
    std::size_t previous_first = 0;
    for (std::size_t r = 0; r < height; ++r) {
        if (!before_row(r)) return false;
        const std::uint8_t* row = mask + r * width;
        const std::size_t first = out.runs();
        out.row_start[r] = static_cast<Index>(first);
        std::size_t c = 0;
        while (c < width) {
            // Skip pixels that are not members, sixteen at a time where the row allows.
            c = foreground ? skip_zero_bytes(row, c, width) : skip_set_bytes(row, c, width);
            if (c == width) break;
            const std::size_t start = c;
            c = foreground ? skip_set_bytes(row, c, width) : skip_zero_bytes(row, c, width);
            out.begin.push_back(static_cast<Index>(start));
            out.end.push_back(static_cast<Index>(c));
            out.parent.push_back(static_cast<Index>(out.runs() - 1));
        }
        if (r > 0) unite_touching_runs(out, previous_first, first);
        previous_first = first;
    }
    out.row_start[height] = static_cast<Index>(out.runs());
    return true;
}

// The same from runs found before (foreground members only).
template <class Index, class BeforeRow>
bool label_given_runs(const ForegroundRuns& given, std::size_t height, RunComponents<Index>& out,
                      BeforeRow before_row) {
    out.row_start.assign(height + 1, 0);
    const std::size_t count = given.runs.size() / 2;
    out.begin.reserve(count);
    out.end.reserve(count);
    out.parent.reserve(count);
    std::size_t previous_first = 0;
    for (std::size_t r = 0; r < height; ++r) {
        if (!before_row(r)) return false;
        const std::size_t first = out.runs();
        out.row_start[r] = static_cast<Index>(first);
        for (std::size_t k = given.row_runs[r]; k < given.row_runs[r + 1]; k += 2) {
            out.begin.push_back(static_cast<Index>(given.runs[k]));
            out.end.push_back(static_cast<Index>(given.runs[k + 1]));
            out.parent.push_back(static_cast<Index>(out.runs() - 1));
        }
        if (r > 0) unite_touching_runs(out, previous_first, first);
        previous_first = first;
    }
    out.row_start[height] = static_cast<Index>(out.runs());
    return true;
}

// Background that no path from the border reaches becomes foreground; foreground bytes become 1.
// Ticks as a breadth-first search over the reached background would: once per 1,024 reached pixels.
template <class Index, class Meter>
bool fill_holes(std::uint8_t* mask, std::size_t width, std::size_t height, Meter& meter) {
    RunComponents<Index> runs;
    label_runs(mask, width, height, false, runs, [](std::size_t) { return true; });
    const std::size_t count = runs.runs();
    std::vector<std::uint8_t> open(count, 0);  // by root: reaches the border
    std::vector<Index> size(count, 0);
    for (std::size_t r = 0; r < height; ++r) {
        for (std::size_t i = runs.row_start[r]; i < runs.row_start[r + 1]; ++i) {
            const Index root = runs.find(static_cast<Index>(i));
            size[root] += runs.end[i] - runs.begin[i];
            if (r == 0 || r + 1 == height || runs.begin[i] == 0 || runs.end[i] == width) open[root] = 1;
        }
    }
    std::size_t reached = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (runs.parent[i] == i && open[i] != 0) reached += size[i];
    }
    if (!tick_times(meter, block_ticks(reached))) return false;
    for (std::size_t p = 0; p < width * height; ++p) mask[p] = mask[p] != 0 ? 1 : 0;
    for (std::size_t r = 0; r < height; ++r) {
        for (std::size_t i = runs.row_start[r]; i < runs.row_start[r + 1]; ++i) {
            if (open[runs.find(static_cast<Index>(i))] == 0) {
                std::memset(mask + r * width + runs.begin[i], 1, runs.end[i] - runs.begin[i]);
            }
        }
    }
    return true;
}

// Ticks as the pixel-order scan with a breadth-first search per component would: once per 1,024
// scanned pixels and once per 1,024 pixels of each component (at least once per component).
template <class Index, class Meter>
std::optional<std::size_t> remove_small(std::uint8_t* mask, std::size_t width, std::size_t height, double min_area,
                                        Meter& meter, ForegroundRuns* kept, const ForegroundRuns* given) {
    const std::size_t pixels = width * height;
    if (kept != nullptr) {
        kept->runs.clear();
        kept->row_runs.clear();
    }
    if (pixels == 0 || min_area <= 1) return 0;
    RunComponents<Index> runs;
    std::size_t next_tick = 0;
    auto before_row = [&](std::size_t r) {
        const std::size_t row_end = (r + 1) * width;
        for (; next_tick < row_end; next_tick += kBlock) {
            if (!meter.tick()) return false;
        }
        return true;
    };
    const bool scanned = given != nullptr ? label_given_runs(*given, height, runs, before_row)
                                          : label_runs(mask, width, height, true, runs, before_row);
    if (!scanned) return std::nullopt;
    const std::size_t count = runs.runs();
    std::vector<Index> size(count, 0);
    for (std::size_t i = 0; i < count; ++i) size[runs.find(static_cast<Index>(i))] += runs.end[i] - runs.begin[i];
    std::vector<std::uint8_t> small(count, 0);
    std::size_t removed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (runs.parent[i] != i) continue;
        if (!tick_times(meter, block_ticks(size[i]))) return std::nullopt;
        if (min_area > static_cast<double>(size[i])) {
            small[i] = 1;
            ++removed;
        }
    }
    if (kept != nullptr) {
        // Written by index into room for every run, then cut to the kept ones: appending each column
        // went through an out-of-line call.
        kept->runs.resize(2 * count);
        kept->row_runs.assign(height + 1, 0);
        std::size_t* out = kept->runs.data();
        std::size_t written = 0;
        for (std::size_t r = 0; r < height; ++r) {
            kept->row_runs[r] = written;
            for (std::size_t i = runs.row_start[r]; i < runs.row_start[r + 1]; ++i) {
                if (removed != 0 && small[runs.find(static_cast<Index>(i))] != 0) continue;
                out[written++] = runs.begin[i];
                out[written++] = runs.end[i];
            }
        }
        kept->runs.resize(written);
        kept->row_runs[height] = written;
    }
    if (removed == 0) return 0;
    for (std::size_t r = 0; r < height; ++r) {
        for (std::size_t i = runs.row_start[r]; i < runs.row_start[r + 1]; ++i) {
            if (small[runs.find(static_cast<Index>(i))] != 0) {
                std::memset(mask + r * width + runs.begin[i], 0, runs.end[i] - runs.begin[i]);
            }
        }
    }
    return removed;
}

constexpr double kDiagonal = 1.4142;

float diagonal_step(float v) { return static_cast<float>(static_cast<double>(v) + kDiagonal); }

// Background stays 0 through both passes (every candidate is at least 1), so the passes visit the
// foreground runs of each row only; a run's outer neighbours, background or the image's outside,
// enter its candidates as they are.
// Clones by instruction-set level, chosen when the program starts; the thread sanitizer gets one
// build (it would instrument the choosing function, which runs before its runtime is up), and so
// does a target without those levels.
#if defined(__SANITIZE_THREAD__) || !defined(__x86_64__)
#define CORV_CHAMFER_KERNEL
#elif defined(__clang__)
#define CORV_CHAMFER_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define CORV_CHAMFER_KERNEL \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), optimize("vect-cost-model=dynamic")))
#endif

// Foreground pixels start at their distance to just outside the image.
CORV_CHAMFER_KERNEL void initial_run(float* __restrict row, const float* __restrict column_edge, float row_edge,
                                     std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) row[c] = std::min(column_edge[c], row_edge);
}

// The diagonal candidate the neighbour row `near` offers the inner pixel c. The step is monotonic
// (a sum with a constant in double, then rounding to float), so the step of the smaller neighbour is
// the smaller of the two neighbours' steps: one step a pixel, formed where it is read.
inline float diagonal_candidate(const float* __restrict near, std::size_t c) {
    const float left = near[c - 1];
    const float right = near[c + 1];
    return diagonal_step(right < left ? right : left);
}

// The run [begin, end) of `row` against its finished neighbour row `near` (above in the forward
// pass, below in the backward one). Every candidate is defined in double precision from the stored
// floats; rounding to float is monotonic, so the float of the smallest candidate is the smallest of
// the candidates' floats, and near + 1 rounds the same in float as in double. Only the diagonal
// sum needs double.
CORV_CHAMFER_KERNEL void relax_run_from_row(float* __restrict row, const float* __restrict near, std::size_t width,
                                            std::size_t begin, std::size_t end) {
    std::size_t c = begin;
    if (c == 0) {
        row[0] = std::min(row[0], near[0] + 1.0f);
        if (width > 1) row[0] = std::min(row[0], diagonal_step(near[1]));
        c = 1;
    }
    const std::size_t inner_end = std::min(end, width - 1);
    for (; c < inner_end; ++c) {
        row[c] = std::min(std::min(row[c], near[c] + 1.0f), diagonal_candidate(near, c));
    }
    if (end == width && width > 1) {
        row[width - 1] = std::min(std::min(row[width - 1], near[width - 1] + 1.0f), diagonal_step(near[width - 2]));
    }
}

// The same for a run whose values are kept packed, `in` holding them column `begin` first: the copy
// back into the row and the relaxation in one walk, the values not stored in the row and read
// back.
CORV_CHAMFER_KERNEL void unpack_run_from_row(float* __restrict row, const float* __restrict in,
                                             const float* __restrict near, std::size_t width, std::size_t begin,
                                             std::size_t end) {
    std::size_t c = begin;
    if (c == 0) {
        row[0] = std::min(in[0], near[0] + 1.0f);
        if (width > 1) row[0] = std::min(row[0], diagonal_step(near[1]));
        c = 1;
    }
    const std::size_t inner_end = std::min(end, width - 1);
    for (; c < inner_end; ++c) {
        row[c] = std::min(std::min(in[c - begin], near[c] + 1.0f), diagonal_candidate(near, c));
    }
    if (end == width && width > 1) {
        row[width - 1] =
            std::min(std::min(in[width - 1 - begin], near[width - 1] + 1.0f), diagonal_step(near[width - 2]));
    }
}

// The forward pass's step of a run below row 0: initial_run and relax_run_from_row in one walk.
CORV_CHAMFER_KERNEL void start_run_from_row(float* __restrict row, const float* __restrict column_edge,
                                            float row_edge, const float* __restrict near, std::size_t width,
                                            std::size_t begin, std::size_t end) {
    std::size_t c = begin;
    if (c == 0) {
        row[0] = std::min(std::min(column_edge[0], row_edge), near[0] + 1.0f);
        if (width > 1) row[0] = std::min(row[0], diagonal_step(near[1]));
        c = 1;
    }
    const std::size_t inner_end = std::min(end, width - 1);
    for (; c < inner_end; ++c) {
        row[c] = std::min(std::min(std::min(column_edge[c], row_edge), near[c] + 1.0f), diagonal_candidate(near, c));
    }
    if (end == width && width > 1) {
        row[width - 1] = std::min(std::min(std::min(column_edge[width - 1], row_edge), near[width - 1] + 1.0f),
                                  diagonal_step(near[width - 2]));
    }
}

#if defined(__x86_64__)
// The in-row walks eight pixels a step where the processor has 256-bit registers. A step takes
// the smallest of each pixel and its left (right) neighbours plus their distance, by doubling
// shifts within the register, as a candidate for the walk's values; where every sum is exact it is
// the walk's result. Each candidate is checked against the walk's own rule, value by value from the
// finished pixel before the step (min(pixel, candidate of its neighbour + 1), in float as the walk
// adds): when every value passes, by induction every value is the walk's; otherwise the step is
// walked one pixel at a time.
template <int kFilled>
__attribute__((target("avx2"), always_inline)) inline __m256 shifted_in(__m256 v, __m256i lanes, __m256 fill) {
    return _mm256_blend_ps(_mm256_permutevar8x32_ps(v, lanes), fill, kFilled);
}

// One step of eight pixels [c, c + 8) from the finished pixel c - 1, whose value `carry` holds in
// every lane (and then holds that of pixel c + 7): the pixel is not read back from the store just
// made, which a load straddling it would wait for.
__attribute__((target("avx2"), always_inline)) inline void rightwards_step(float* row, std::size_t c, __m256& carry) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i by1 = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    const __m256i last = _mm256_set1_epi32(7);
    const __m256 x = _mm256_loadu_ps(row + c);
    // Nothing improves on its unchanged left neighbour: nothing changes.
    const __m256 before = _mm256_add_ps(shifted_in<0x01>(x, by1, carry), one);
    if (_mm256_movemask_ps(_mm256_cmp_ps(before, x, _CMP_LT_OQ)) == 0) {
        carry = _mm256_permutevar8x32_ps(x, last);
        return;
    }
    const __m256 none = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256i by2 = _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5);
    const __m256i by4 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3);
    __m256 y = x;
    y = _mm256_min_ps(_mm256_add_ps(shifted_in<0x01>(y, by1, none), one), y);
    y = _mm256_min_ps(_mm256_add_ps(shifted_in<0x03>(y, by2, none), _mm256_set1_ps(2.0f)), y);
    y = _mm256_min_ps(_mm256_add_ps(shifted_in<0x0F>(y, by4, none), _mm256_set1_ps(4.0f)), y);
    y = _mm256_min_ps(_mm256_add_ps(carry, _mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8)), y);
    const __m256 walked = _mm256_min_ps(_mm256_add_ps(shifted_in<0x01>(y, by1, carry), one), x);
    if (_mm256_movemask_ps(_mm256_cmp_ps(walked, y, _CMP_NEQ_UQ)) == 0) {
        _mm256_storeu_ps(row + c, y);
        carry = _mm256_permutevar8x32_ps(y, last);
        return;
    }
    float value = _mm256_cvtss_f32(carry);
    for (std::size_t k = c; k < c + 8; ++k) {
        value = std::min(row[k], value + 1.0f);
        row[k] = value;
    }
    carry = _mm256_set1_ps(value);
}

__attribute__((target("avx2"))) void relax_rightwards_wide(float* row, std::size_t begin, std::size_t end) {
    std::size_t c = begin;
    __m256 carry = _mm256_set1_ps(row[c - 1]);
    for (; c + 8 <= end; c += 8) rightwards_step(row, c, carry);
    if (c == end) return;
    // The last pixels as one more step ending at `end`: the walk leaves finished pixels as they are,
    // so walking some of them again changes nothing.
    if (end - begin >= 8) {
        carry = _mm256_set1_ps(row[end - 9]);
        rightwards_step(row, end - 8, carry);
        return;
    }
    float value = row[c - 1];
    for (; c < end; ++c) {
        value = std::min(row[c], value + 1.0f);
        row[c] = value;
    }
}

// One step of eight pixels [c - 8, c) from the finished pixel c, whose value `carry` holds in every
// lane (and then holds that of pixel c - 8).
__attribute__((target("avx2"), always_inline)) inline void leftwards_step(float* row, std::size_t c, __m256& carry) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i by1 = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    const __m256i first = _mm256_setzero_si256();
    float* block = row + c - 8;
    const __m256 x = _mm256_loadu_ps(block);
    const __m256 after = _mm256_add_ps(shifted_in<0x80>(x, by1, carry), one);
    if (_mm256_movemask_ps(_mm256_cmp_ps(after, x, _CMP_LT_OQ)) == 0) {
        carry = _mm256_permutevar8x32_ps(x, first);
        return;
    }
    const __m256 none = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256i by2 = _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 7, 7);
    const __m256i by4 = _mm256_setr_epi32(4, 5, 6, 7, 7, 7, 7, 7);
    __m256 y = x;
    y = _mm256_min_ps(_mm256_add_ps(shifted_in<0x80>(y, by1, none), one), y);
    y = _mm256_min_ps(_mm256_add_ps(shifted_in<0xC0>(y, by2, none), _mm256_set1_ps(2.0f)), y);
    y = _mm256_min_ps(_mm256_add_ps(shifted_in<0xF0>(y, by4, none), _mm256_set1_ps(4.0f)), y);
    y = _mm256_min_ps(_mm256_add_ps(carry, _mm256_setr_ps(8, 7, 6, 5, 4, 3, 2, 1)), y);
    const __m256 walked = _mm256_min_ps(_mm256_add_ps(shifted_in<0x80>(y, by1, carry), one), x);
    if (_mm256_movemask_ps(_mm256_cmp_ps(walked, y, _CMP_NEQ_UQ)) == 0) {
        _mm256_storeu_ps(block, y);
        carry = _mm256_permutevar8x32_ps(y, first);
        return;
    }
    float value = _mm256_cvtss_f32(carry);
    for (std::size_t k = c; k-- > c - 8;) {
        value = std::min(row[k], value + 1.0f);
        row[k] = value;
    }
    carry = _mm256_set1_ps(value);
}

__attribute__((target("avx2"))) void relax_leftwards_wide(float* row, std::size_t begin, std::size_t end) {
    std::size_t c = end;  // the pixels before c are still to do
    __m256 carry = _mm256_set1_ps(row[c]);
    for (; c >= begin + 8; c -= 8) leftwards_step(row, c, carry);
    if (c == begin) return;
    if (end - begin >= 8) {
        carry = _mm256_set1_ps(row[begin + 8]);
        leftwards_step(row, begin + 8, carry);
        return;
    }
    float value = row[c];
    for (; c > begin; --c) {
        value = std::min(row[c - 1], value + 1.0f);
        row[c - 1] = value;
    }
}

const bool kWideWalks = cpu_has_avx2();
#endif

// The in-row candidate, left to right: row[c] = min(row[c], row[c - 1] + 1) in order for c in
// [begin, end), begin >= 1. Where no pixel of a block improves on its unchanged left neighbour
// nothing changes, so blocks are tested whole first and walked one pixel at a time only while
// values improve.
void relax_rightwards(float* row, std::size_t begin, std::size_t end) {
#if defined(__x86_64__)
    if (kWideWalks) return relax_rightwards_wide(row, begin, end);
#endif
    constexpr std::size_t kRun = 16;
    std::size_t c = begin;
    while (c < end) {
        if (c + kRun <= end) {
            unsigned improves = 0;
            for (std::size_t k = 0; k < kRun; ++k) improves |= row[c + k - 1] + 1.0f < row[c + k] ? 1u : 0u;
            if (improves == 0) {
                c += kRun;
                continue;
            }
        }
        // Walk until a block boundary is passed with no improvement pending. The left value is
        // carried in a register rather than read back from the store just made.
        const std::size_t stop = std::min(end, c + kRun);
        bool improved = false;
        float left = row[c - 1];
        for (; c < stop || (improved && c < end); ++c) {
            const float candidate = left + 1.0f;
            const float current = row[c];
            improved = candidate < current;
            left = std::min(current, candidate);
            row[c] = left;
        }
    }
}

// The same from right to left: row[j] = min(row[j], row[j + 1] + 1) for j from end - 1 down to begin,
// end below the row's width.
void relax_leftwards(float* row, std::size_t begin, std::size_t end) {
#if defined(__x86_64__)
    if (kWideWalks) return relax_leftwards_wide(row, begin, end);
#endif
    constexpr std::size_t kRun = 16;
    std::size_t c = end;  // next pixel to update is c - 1
    while (c > begin) {
        if (c - begin >= kRun) {
            unsigned improves = 0;
            for (std::size_t k = 0; k < kRun; ++k) improves |= row[c - k] + 1.0f < row[c - k - 1] ? 1u : 0u;
            if (improves == 0) {
                c -= kRun;
                continue;
            }
        }
        const std::size_t stop = c - begin >= kRun ? c - kRun : begin;
        bool improved = false;
        float right = row[c];
        for (; c > stop || (improved && c > begin); --c) {
            const float candidate = right + 1.0f;
            const float current = row[c - 1];
            improved = candidate < current;
            right = std::min(current, candidate);
            row[c - 1] = right;
        }
    }
}

// Appends the [begin, end) columns of the foreground runs of one mask row.
template <class Index>
void append_foreground_runs(const std::uint8_t* row, std::size_t width, std::vector<Index>& out) {
    std::size_t c = 0;
    while (c < width) {
        c = skip_zero_bytes(row, c, width);
        if (c == width) break;
        const std::size_t start = c;
        c = skip_set_bytes(row, c, width);
        out.push_back(static_cast<Index>(start));
        out.push_back(static_cast<Index>(c));
    }
}

using MaskRuns = ForegroundRuns;

MaskRuns mask_runs(const std::uint8_t* mask, std::size_t width, std::size_t height) {
    MaskRuns out;
    out.row_runs.assign(height + 1, 0);
    for (std::size_t r = 0; r < height; ++r) {
        out.row_runs[r] = out.runs.size();
        append_foreground_runs(mask + r * width, width, out.runs);
    }
    out.row_runs[height] = out.runs.size();
    return out;
}

// The field's rows, added as the forward pass reaches them so that the field is written once rather
// than cleared first; the reservation keeps every row in place.
struct GrowingField {
    std::vector<float>& field;
    std::size_t width;
    float* rows(std::size_t height) {
        field.reserve(width * height);
        // A large image's field is 16 MB written at once; in huge pages its first writes fault
        // 512 times less often.
        advise_huge_pages(field.data(), width * height * sizeof(float));
        return field.data();
    }
    void open_row(std::size_t r, const MaskRuns&) { field.resize((r + 1) * width); }  // background: 0
    static constexpr bool kBackgroundCleared = true;
};

// Clears, in row r of a field whose background may hold any values, the background pixels the
// passes read: those within one column of a run of the row itself or of a neighbouring row.
void clear_read_background(float* row, std::size_t r, const MaskRuns& m, std::size_t width, std::size_t height) {
    auto clear_around = [&](std::size_t q) {
        for (std::size_t k = m.row_runs[q]; k < m.row_runs[q + 1]; k += 2) {
            const std::size_t begin = m.runs[k] > 0 ? m.runs[k] - 1 : 0;
            const std::size_t end = std::min(m.runs[k + 1] + 1, width);
            std::fill(row + begin, row + end, 0.0f);
        }
    };
    if (r > 0) clear_around(r - 1);
    if (r + 1 < height) clear_around(r + 1);
    for (std::size_t k = m.row_runs[r]; k < m.row_runs[r + 1]; k += 2) {
        if (m.runs[k] > 0) row[m.runs[k] - 1] = 0.0f;
        if (m.runs[k + 1] < width) row[m.runs[k + 1]] = 0.0f;
    }
}

// A field that is not kept, in a buffer of any values: of the background only the pixels the passes
// read are cleared.
struct ScratchField {
    float* data;
    std::size_t width;
    std::size_t height;
    float* rows(std::size_t) { return data; }
    void open_row(std::size_t r, const MaskRuns& m) { clear_read_background(data + r * width, r, m, width, height); }
    static constexpr bool kBackgroundCleared = false;
};

// The crossed cells between the finished row `row` and the finished row below it (null below the
// last row), with `bits` the level bits of the row below; leaves the bits of `row` in `bits`.
// Only the runs are tested: background and the outside lie below the level. Every corner of a
// crossed cell lies within one column of a run of its own row or of the other row (one corner
// reaches the level), where the background is cleared, so the samples are read as they are.
void record_crossings(const float* row, const float* below, const std::size_t* runs, std::size_t run_count,
                      std::size_t width, float at_least, std::vector<std::uint64_t>& bits,
                      std::vector<std::uint64_t>& scratch, LevelCrossings& crossings, std::size_t pair) {
    std::fill(scratch.begin(), scratch.end(), std::uint64_t{0});
    for (std::size_t k = 0; k < run_count; k += 2) level_run_bits(row, width, at_least, runs[k], runs[k + 1], scratch.data());
    crossings.begin[pair] = crossings.cells.size();
    if (crossings.complete) {
        append_level_cells(row, scratch.data(), below, bits.data(), width, crossings.cells);
        if (crossings.cells.size() > crossings.limit) {
            crossings.complete = false;
            crossings.cells = {};
        }
    }
    crossings.end[pair] = crossings.cells.size();
    bits.swap(scratch);
}

template <class Field, class Meter>
bool chamfer(const std::uint8_t* mask, std::size_t width, std::size_t height, Field& field, Meter& meter,
             LevelCrossings* crossings) {
    float* d = field.rows(height);
    std::vector<float> column_edge(width);
    for (std::size_t c = 0; c < width; ++c) column_edge[c] = static_cast<float>(std::min(c + 1, width - c));
    // The runs of every row, found once for both passes.
    const MaskRuns found = mask_runs(mask, width, height);
    const std::vector<std::size_t>& runs = found.runs;
    const std::vector<std::size_t>& row_runs = found.row_runs;
    // The forward pass reads only finished rows above, so each row is initialised right before its
    // forward pass while the row above is still in cache; the ticks are those of the two passes.
    for (std::size_t r = 0; r < height; ++r) {
        if (!meter.tick() || !meter.tick()) return false;
        const float row_edge = static_cast<float>(std::min(r + 1, height - r));
        field.open_row(r, found);
        float* row = d + r * width;
        for (std::size_t k = row_runs[r]; k < row_runs[r + 1]; k += 2) {
            const std::size_t begin = runs[k];
            const std::size_t end = runs[k + 1];
            if (r > 0) {
                start_run_from_row(row, column_edge.data(), row_edge, row - width, width, begin, end);
            } else {
                initial_run(row, column_edge.data(), row_edge, begin, end);
            }
            relax_rightwards(row, std::max<std::size_t>(begin, 1), end);
        }
    }
    // The level bits of the row below the one being finished (the outside below the last row).
    const float at_least = crossings != nullptr ? least_float_at_or_above(crossings->level) : 0.0f;
    std::vector<std::uint64_t> bits(crossings != nullptr ? level_row_words(width) : 0, 0);
    std::vector<std::uint64_t> scratch(bits.size(), 0);
    for (std::size_t r = height; r-- > 0;) {
        if (!meter.tick()) return false;
        float* row = d + r * width;
        // The backward pass meets each row again long after the forward pass wrote it: ask for the
        // next row's runs while this one is worked.
        if (r > 0) {
            const float* next = row - width;
            for (std::size_t k = row_runs[r - 1]; k < row_runs[r]; k += 2) {
                for (std::size_t c = runs[k]; c < runs[k + 1]; c += 16) __builtin_prefetch(next + c, 1);
                __builtin_prefetch(next + runs[k + 1] - 1, 1);
            }
        }
        for (std::size_t k = row_runs[r + 1]; k > row_runs[r]; k -= 2) {
            const std::size_t begin = runs[k - 2];
            const std::size_t end = runs[k - 1];
            if (r + 1 < height) relax_run_from_row(row, row + width, width, begin, end);
            relax_leftwards(row, begin, std::min(end, width - 1));
        }
        if (crossings != nullptr) {
            const bool last = r + 1 == height;
            record_crossings(row, last ? nullptr : row + width, runs.data() + row_runs[r], row_runs[r + 1] - row_runs[r],
                             width, at_least, bits, scratch, *crossings, r + 1);
        }
    }
    if (crossings != nullptr) {
        // The pair above the first row: the outside over row 0.
        crossings->begin[0] = crossings->cells.size();
        if (crossings->complete) {
            std::fill(scratch.begin(), scratch.end(), std::uint64_t{0});
            append_level_cells(nullptr, scratch.data(), d, bits.data(), width, crossings->cells);
            if (crossings->cells.size() > crossings->limit) {
                crossings->complete = false;
                crossings->cells = {};
            }
        }
        crossings->end[0] = crossings->cells.size();
    }
    if (!Field::kBackgroundCleared && (crossings == nullptr || !crossings->complete)) {
        // No record to trace from: the tracer reads the field itself, so all of it is set.
        for (std::size_t r = 0; r < height; ++r) {
            float* row = d + r * width;
            std::size_t c = 0;
            for (std::size_t k = row_runs[r]; k < row_runs[r + 1]; k += 2) {
                std::fill(row + c, row + runs[k], 0.0f);
                c = runs[k + 1];
            }
            std::fill(row + c, row + width, 0.0f);
        }
    }
    return true;
}

// The crossings of a field that is not kept, with the same passes and ticks as chamfer(): the
// forward pass keeps only its values of the runs, packed run after run into `packed` (the
// background is never stored), and the backward pass rebuilds each row from them in one of two row
// buffers, which hold the only finished rows it reads. So the field's memory is one stream of the
// foreground written forwards and read backwards, rather than rows of the whole image.
template <class Meter>
bool packed_chamfer_crossings(std::size_t width, std::size_t height, const MaskRuns& found,
                              float* packed, Meter& meter, LevelCrossings& crossings) {
    const std::vector<std::size_t>& runs = found.runs;
    const std::vector<std::size_t>& row_runs = found.row_runs;
    std::vector<float> column_edge(width);
    for (std::size_t c = 0; c < width; ++c) column_edge[c] = static_cast<float>(std::min(c + 1, width - c));
    // Where each row's packed values start.
    std::vector<std::size_t> row_offset(height + 1, 0);
    for (std::size_t r = 0; r < height; ++r) {
        std::size_t count = 0;
        for (std::size_t k = row_runs[r]; k < row_runs[r + 1]; k += 2) count += runs[k + 1] - runs[k];
        row_offset[r + 1] = row_offset[r] + count;
    }
    // Two rows of the image: the one being worked and the finished one before it in the pass. Each
    // is 0 but on the runs of the row it holds, so what the passes read of the background is 0 as
    // it must be; a buffer taking another row clears the runs of the row it held.
    std::vector<float> buffers(2 * width, 0.0f);
    std::size_t held[2] = {height, height};  // none
    auto buffer = [&](std::size_t r) { return buffers.data() + (r & 1) * width; };
    auto take = [&](std::size_t r) {
        float* row = buffer(r);
        std::size_t& before = held[r & 1];
        if (before != r && before != height) {
            for (std::size_t k = row_runs[before]; k < row_runs[before + 1]; k += 2) {
                std::fill(row + runs[k], row + runs[k + 1], 0.0f);
            }
        }
        before = r;
        return row;
    };
    for (std::size_t r = 0; r < height; ++r) {
        if (!meter.tick() || !meter.tick()) return false;
        const float row_edge = static_cast<float>(std::min(r + 1, height - r));
        float* row = take(r);
        float* out = packed + row_offset[r];
        for (std::size_t k = row_runs[r]; k < row_runs[r + 1]; k += 2) {
            const std::size_t begin = runs[k];
            const std::size_t end = runs[k + 1];
            if (r > 0) {
                start_run_from_row(row, column_edge.data(), row_edge, buffer(r - 1), width, begin, end);
            } else {
                initial_run(row, column_edge.data(), row_edge, begin, end);
            }
            relax_rightwards(row, std::max<std::size_t>(begin, 1), end);
        }
        // Stored once the row is done: relaxing a later run of the row never changes an earlier one.
        for (std::size_t k = row_runs[r]; k < row_runs[r + 1]; k += 2) {
            out = std::copy(row + runs[k], row + runs[k + 1], out);
        }
    }
    const float at_least = least_float_at_or_above(crossings.level);
    std::vector<std::uint64_t> bits(level_row_words(width), 0);
    std::vector<std::uint64_t> scratch(bits.size(), 0);
    for (std::size_t r = height; r-- > 0;) {
        if (!meter.tick()) return false;
        if (r > 0) {
            for (std::size_t at = row_offset[r - 1]; at < row_offset[r]; at += 16) __builtin_prefetch(packed + at);
        }
        float* row = take(r);
        const bool last = r + 1 == height;
        const float* below = last ? nullptr : buffer(r + 1);
        // Each run comes back from the packed stream taking its candidates from the row below.
        const float* in = packed + row_offset[r];
        for (std::size_t k = row_runs[r]; k < row_runs[r + 1]; k += 2) {
            const std::size_t begin = runs[k];
            const std::size_t end = runs[k + 1];
            if (last) {
                std::copy(in, in + (end - begin), row + begin);
            } else {
                unpack_run_from_row(row, in, below, width, begin, end);
            }
            in += end - begin;
        }
        for (std::size_t k = row_runs[r + 1]; k > row_runs[r]; k -= 2) {
            relax_leftwards(row, runs[k - 2], std::min(runs[k - 1], width - 1));
        }
        record_crossings(row, below, runs.data() + row_runs[r], row_runs[r + 1] - row_runs[r], width, at_least, bits,
                         scratch, crossings, r + 1);
    }
    // The pair above the first row: the outside over row 0.
    crossings.begin[0] = crossings.cells.size();
    if (crossings.complete) {
        std::fill(scratch.begin(), scratch.end(), std::uint64_t{0});
        append_level_cells(nullptr, scratch.data(), buffer(0), bits.data(), width, crossings.cells);
        if (crossings.cells.size() > crossings.limit) {
            crossings.complete = false;
            crossings.cells = {};
        }
    }
    crossings.end[0] = crossings.cells.size();
    return true;
}

// Resets `crossings` to an empty, incomplete record, and readies it for a field of `width` x `height`
// when its level is above 0 (null otherwise).
LevelCrossings* ready_crossings(LevelCrossings* crossings, std::size_t width, std::size_t height) {
    if (crossings == nullptr) return nullptr;
    crossings->complete = false;
    crossings->cells.clear();
    crossings->begin.clear();
    crossings->end.clear();
    if (!(crossings->level > 0)) return nullptr;
    crossings->complete = true;
    crossings->begin.assign(height + 1, 0);
    crossings->end.assign(height + 1, 0);
    // Recording stops after the row pair that first passes the limit, which adds a cell a column at
    // most; a field never has more pairs than its rows and the outside's.
    const std::size_t pair_cells = width + 1;
    const std::size_t pairs_cells = (height + 1) * pair_cells;
    const std::size_t most = crossings->limit >= pairs_cells ? pairs_cells : crossings->limit + pair_cells;
    crossings->cells.reserve(most);
    return crossings;
}

template <class Meter>
bool run_fill(std::span<std::uint8_t> mask, std::size_t width, std::size_t height, Meter& meter) {
    if (!shape_ok(mask.size(), width, height)) return true;
    return fits_u32(mask.size()) ? fill_holes<std::uint32_t>(mask.data(), width, height, meter)
                                 : fill_holes<std::size_t>(mask.data(), width, height, meter);
}

template <class Meter>
std::optional<std::size_t> run_remove(std::span<std::uint8_t> mask, std::size_t width, std::size_t height,
                                      double min_area, Meter& meter, ForegroundRuns* kept = nullptr,
                                      const ForegroundRuns* given = nullptr) {
    if (!shape_ok(mask.size(), width, height)) {
        if (kept != nullptr) *kept = {};
        return 0;
    }
    if (given != nullptr && given->row_runs.size() != height + 1) given = nullptr;
    return fits_u32(mask.size()) ? remove_small<std::uint32_t>(mask.data(), width, height, min_area, meter, kept, given)
                                 : remove_small<std::size_t>(mask.data(), width, height, min_area, meter, kept, given);
}

template <class Meter>
std::optional<std::vector<float>> run_chamfer(std::span<const std::uint8_t> mask, std::size_t width,
                                              std::size_t height, Meter& meter, std::vector<float> storage = {},
                                              LevelCrossings* crossings = nullptr) {
    if (!shape_ok(mask.size(), width, height)) {
        ready_crossings(crossings, 0, 0);
        if (crossings != nullptr) crossings->complete = false;
        return std::vector<float>{};
    }
    LevelCrossings* recorded = ready_crossings(crossings, width, height);
    std::vector<float> distance = std::move(storage);
    distance.clear();
    GrowingField field{distance, width};
    if (!chamfer(mask.data(), width, height, field, meter, recorded)) {
        if (recorded != nullptr) recorded->complete = false;
        return std::nullopt;
    }
    return distance;
}

}  // namespace

void fill_mask_holes(std::span<std::uint8_t> mask, std::size_t width, std::size_t height) {
    NoMeter meter;
    run_fill(mask, width, height, meter);
}

std::size_t remove_small_mask_components(std::span<std::uint8_t> mask, std::size_t width, std::size_t height,
                                         double min_area) {
    NoMeter meter;
    return *run_remove(mask, width, height, min_area, meter);
}

std::vector<float> mask_chamfer_distance(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height) {
    NoMeter meter;
    return std::move(*run_chamfer(mask, width, height, meter));
}

std::expected<void, std::string> fill_mask_holes(std::span<std::uint8_t> mask, std::size_t width,
                                                 std::size_t height, PreparationBudget& budget) {
    BudgetMeter meter{budget, {}};
    if (!run_fill(mask, width, height, meter)) return std::unexpected(std::move(meter.error));
    return {};
}

std::expected<std::size_t, std::string> remove_small_mask_components(std::span<std::uint8_t> mask,
                                                                     std::size_t width, std::size_t height,
                                                                     double min_area, PreparationBudget& budget,
                                                                     ForegroundRuns* kept, const ForegroundRuns* given) {
    BudgetMeter meter{budget, {}};
    auto removed = run_remove(mask, width, height, min_area, meter, kept, given);
    if (!removed) {
        if (kept != nullptr) *kept = {};
        return std::unexpected(std::move(meter.error));
    }
    return *removed;
}

std::expected<std::vector<float>, std::string> mask_chamfer_distance(std::span<const std::uint8_t> mask,
                                                                     std::size_t width, std::size_t height,
                                                                     PreparationBudget& budget,
                                                                     std::vector<float> storage,
                                                                     LevelCrossings* crossings) {
    BudgetMeter meter{budget, {}};
    auto distance = run_chamfer(mask, width, height, meter, std::move(storage), crossings);
    if (!distance) return std::unexpected(std::move(meter.error));
    return std::move(*distance);
}

std::expected<void, std::string> mask_chamfer_crossings(std::span<const std::uint8_t> mask, std::size_t width,
                                                        std::size_t height, PreparationBudget& budget,
                                                        std::span<float> scratch, LevelCrossings& crossings,
                                                        const ForegroundRuns* runs) {
    if (!shape_ok(mask.size(), width, height) || scratch.size() != mask.size()) {
        ready_crossings(&crossings, 0, 0);
        crossings.complete = false;
        return {};
    }
    LevelCrossings* recorded = ready_crossings(&crossings, width, height);
    BudgetMeter meter{budget, {}};
    if (recorded != nullptr) {
        MaskRuns own;
        const bool given = runs != nullptr && runs->row_runs.size() == height + 1;
        if (!given) own = mask_runs(mask.data(), width, height);
        const MaskRuns& found = given ? *runs : own;
        if (!packed_chamfer_crossings(width, height, found, scratch.data(), meter, crossings)) {
            crossings.complete = false;
            return std::unexpected(std::move(meter.error));
        }
        if (crossings.complete) return {};
        // Too many crossings to keep: the tracer reads the field itself. The passes run again,
        // whole this time, without the ticks they have already made.
        NoMeter again;
        ScratchField field{scratch.data(), width, height};
        chamfer(mask.data(), width, height, field, again, static_cast<LevelCrossings*>(nullptr));
        return {};
    }
    ScratchField field{scratch.data(), width, height};
    if (!chamfer(mask.data(), width, height, field, meter, recorded)) {
        crossings.complete = false;
        return std::unexpected(std::move(meter.error));
    }
    return {};
}

}  // namespace corv
