#include "contour/component_labels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/scoped_workers.hpp"
#include "contour/min_root_union.hpp"

namespace corv {
namespace {

// Every component enclosed but those marked exposed; label 0 (the background) has no kind.
void set_component_kinds(LabelPlane& plane, const std::vector<std::uint8_t>& exposed) {
    plane.label_kind.assign(plane.label_pixels.size(), kComponentEnclosed);
    plane.label_kind[0] = 0;
    for (std::size_t k = 1; k < exposed.size(); ++k) {
        if (exposed[k] != 0) plane.label_kind[k] = kComponentExposed;
    }
}

// The plane of a mask without components, all of it zero; the component labels are unset when
// `labels_set` is false (the caller writes every one). With `kept` the counter planes come from kept
// cleared blocks, and every counter pixel the caller sets must be noted through their allocators.
LabelPlane empty_plane(std::uint64_t w, std::uint64_t h, bool labels_set = true, bool kept = false) {
    const std::uint64_t n = w * h;
    LabelPlane p;
    p.labels = labels_set ? PixelLabels(n, 0) : PixelLabels(n);
    p.label_pixels = {0};
    if (kept) {
        p.counter_mask = CounterBytes(n, RunClearedAllocator<std::uint8_t>(std::make_shared<WrittenRuns>()));
        p.counter_labels = CounterLabels(n, RunClearedAllocator<std::uint32_t>(std::make_shared<WrittenRuns>()));
    } else {
        p.counter_mask = CounterBytes(n);
        p.counter_labels = CounterLabels(n);
    }
    p.counter_pixels = {0};
    p.label_kind = {0};
    return p;
}

// Labels the pixels of `box`; the background floods run inside `grown` (the box grown by a pixel and
// clipped to the raster, or the whole raster), whose border pixels seed the outside.
LabelPlane label_in_box(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, PixelBox box,
                        PixelBox grown) {
    LabelPlane plane = empty_plane(w, h);
    auto fg = [&](std::uint64_t i) { return mask[i] != 0; };

    // Foreground components, 8-connected, by an explicit stack. Stack and frontier entries hold the
    // pixel's column and row packed in 32 bits each, so no entry is divided back into them.
    auto pack = [](std::uint64_t x, std::uint64_t y) { return (y << 32) | x; };
    std::vector<std::uint64_t> stack;
    for (std::uint64_t y = box.min_y; y <= box.max_y; ++y) {
        for (std::uint64_t x = box.min_x; x <= box.max_x; ++x) {
            const std::uint64_t start = y * w + x;
            if (!fg(start) || plane.labels[start] != 0) continue;
            plane.label_pixels.push_back(0);
            const auto label = static_cast<std::uint32_t>(plane.label_pixels.size() - 1);
            plane.labels[start] = label;
            stack.push_back(pack(x, y));
            std::uint64_t count = 0;
            while (!stack.empty()) {
                const std::uint64_t e = stack.back();
                stack.pop_back();
                ++count;
                const std::uint64_t py = e >> 32, px = e & 0xFFFFFFFFu;
                const std::uint64_t y0 = py > box.min_y ? py - 1 : py, y1 = py < box.max_y ? py + 1 : py;
                const std::uint64_t x0 = px > box.min_x ? px - 1 : px, x1 = px < box.max_x ? px + 1 : px;
                for (std::uint64_t ny = y0; ny <= y1; ++ny) {
                    for (std::uint64_t nx = x0; nx <= x1; ++nx) {
                        const std::uint64_t q = ny * w + nx;
                        if (fg(q) && plane.labels[q] == 0) {
                            plane.labels[q] = label;
                            stack.push_back(pack(nx, ny));
                        }
                    }
                }
            }
            plane.label_pixels[label] = count;
        }
    }

    // Background inside the grown box: 0 unvisited, 1 outside, 2 in a counter. Grown-box-local.
    const std::uint64_t gw = grown.max_x - grown.min_x + 1, gh = grown.max_y - grown.min_y + 1;
    PixelBytes state(gw * gh);
    auto local = [&](std::uint64_t x, std::uint64_t y) { return (y - grown.min_y) * gw + (x - grown.min_x); };
    // Breadth first, one frontier at a time: only the frontiers are held, not every reached pixel.
    std::vector<std::uint64_t> frontier, next;
    auto flood = [&](std::uint8_t mark, auto&& on_pixel) {
        while (!frontier.empty()) {
            next.clear();
            for (const std::uint64_t e : frontier) {
                const std::uint64_t py = e >> 32, px = e & 0xFFFFFFFFu;
                on_pixel(py * w + px);
                auto visit = [&](std::uint64_t nx, std::uint64_t ny) {
                    const std::uint64_t q = ny * w + nx;
                    std::uint8_t& s = state[local(nx, ny)];
                    if (s == 0 && !fg(q)) {
                        s = mark;
                        next.push_back(pack(nx, ny));
                    }
                };
                if (px > grown.min_x) visit(px - 1, py);
                if (px < grown.max_x) visit(px + 1, py);
                if (py > grown.min_y) visit(px, py - 1);
                if (py < grown.max_y) visit(px, py + 1);
            }
            frontier.swap(next);
        }
    };
    auto seed = [&](std::uint64_t x, std::uint64_t y) {
        const std::uint64_t q = y * w + x;
        std::uint8_t& s = state[local(x, y)];
        if (s == 0 && !fg(q)) {
            s = 1;
            frontier.push_back(pack(x, y));
        }
    };
    for (std::uint64_t x = grown.min_x; x <= grown.max_x; ++x) {
        seed(x, grown.min_y);
        seed(x, grown.max_y);
    }
    for (std::uint64_t y = grown.min_y; y <= grown.max_y; ++y) {
        seed(grown.min_x, y);
        seed(grown.max_x, y);
    }
    flood(1, [](std::uint64_t) {});

    // Counters: the background regions the outside flood did not reach.
    for (std::uint64_t y = box.min_y; y <= box.max_y; ++y) {
        for (std::uint64_t x = box.min_x; x <= box.max_x; ++x) {
            const std::uint64_t start = y * w + x;
            std::uint8_t& s = state[local(x, y)];
            if (fg(start) || s != 0) continue;
            plane.counter_pixels.push_back(0);
            const auto counter = static_cast<std::uint32_t>(plane.counter_pixels.size() - 1);
            s = 2;
            frontier.push_back(pack(x, y));
            std::uint64_t count = 0;
            flood(2, [&](std::uint64_t p) {
                plane.counter_mask[p] = 1;
                plane.counter_labels[p] = counter;
                ++count;
            });
            plane.counter_pixels[counter] = count;
        }
    }

    // Kinds: a component is exposed when a pixel of it lies on the raster's border or beside the outside.
    std::vector<std::uint8_t> exposed(plane.label_pixels.size(), 0);
    auto outside = [&](std::uint64_t x, std::uint64_t y) {
        return !fg(y * w + x) && state[local(x, y)] == 1;
    };
    for (std::uint64_t y = box.min_y; y <= box.max_y; ++y) {
        for (std::uint64_t x = box.min_x; x <= box.max_x; ++x) {
            const std::uint32_t label = plane.labels[y * w + x];
            if (label == 0 || exposed[label] != 0) continue;
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1 || outside(x - 1, y) || outside(x + 1, y) ||
                outside(x, y - 1) || outside(x, y + 1)) {
                exposed[label] = 1;
            }
        }
    }
    set_component_kinds(plane, exposed);
    return plane;
}

// Writes `value` to `count` labels from `at`, two at a time (the compiler leaves a plain fill of 32-bit
// values scalar).
void fill_labels(std::uint32_t* at, std::uint64_t count, std::uint32_t value) {
    const std::uint64_t two = value | (std::uint64_t{value} << 32);
    for (; count >= 2; count -= 2, at += 2) std::memcpy(at, &two, 8);
    if (count != 0) *at = value;
}

// Sets bits [first, last] of a row of 64-bit words.
void set_bits(std::uint64_t* row, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t a = first / 64, b = last / 64;
    const std::uint64_t head = ~std::uint64_t{0} << (first % 64);
    const std::uint64_t tail = ~std::uint64_t{0} >> (63 - last % 64);
    if (a == b) {
        row[a] |= head & tail;
        return;
    }
    row[a] |= head;
    for (std::uint64_t k = a + 1; k < b; ++k) row[k] = ~std::uint64_t{0};
    row[b] |= tail;
}

// Whether any of bits [first, last] of a row of 64-bit words is set.
bool any_bit(const std::uint64_t* row, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t a = first / 64, b = last / 64;
    const std::uint64_t head = ~std::uint64_t{0} << (first % 64);
    const std::uint64_t tail = ~std::uint64_t{0} >> (63 - last % 64);
    if (a == b) return (row[a] & head & tail) != 0;
    if ((row[a] & head) != 0) return true;
    for (std::uint64_t k = a + 1; k < b; ++k) {
        if (row[k] != 0) return true;
    }
    return (row[b] & tail) != 0;
}

// Maximal horizontal runs of equal pixels, their connected sets merged by union-find.
struct Run {
    std::uint32_t x0;  // first column
    std::uint32_t x1;  // last column
    std::uint32_t y;
};

using RunSets = MinRootUnion<std::uint32_t>;

// The first column in [x, end) whose byte is non-zero (`Want`) or zero (not `Want`), or `end`. Sixteen
// bytes are tested at once: with the vector unit by one compare with zero, else by finding the high
// bit of each non-zero byte by adding 0x7F to its low seven bits.
template <bool Want>
std::uint64_t next_column(const std::uint8_t* row, std::uint64_t x, std::uint64_t end) {
#if defined(__SSE2__)
    // Long stretches without the byte looked for (empty rows, wide strokes) are passed over
    // sixty-four bytes at a time: their bitwise or (none set) or their least byte (none clear).
    for (; x + 64 <= end; x += 64) {
        const __m128i* at = reinterpret_cast<const __m128i*>(row + x);
        const __m128i a = _mm_loadu_si128(at), b = _mm_loadu_si128(at + 1);
        const __m128i c = _mm_loadu_si128(at + 2), d = _mm_loadu_si128(at + 3);
        const __m128i folded = Want ? _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))
                                    : _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
        const auto zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_setzero_si128())));
        if (Want ? zero != 0xFFFFu : zero != 0) break;
    }
    for (; x + 16 <= end; x += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const auto zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
        const unsigned hit = Want ? ~zero & 0xFFFFu : zero;
        if (hit != 0) return x + static_cast<std::uint64_t>(std::countr_zero(hit));
    }
#endif
    constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL, kHigh = 0x8080808080808080ULL;
    auto hits = [](std::uint64_t v) {
        const std::uint64_t set = (((v & kLow) + kLow) | v) & kHigh;
        return Want ? set : ~set & kHigh;
    };
    for (; x + 16 <= end; x += 16) {
        std::uint64_t v[2];
        std::memcpy(v, row + x, 16);
        const std::uint64_t a = hits(v[0]), b = hits(v[1]);
        if ((a | b) == 0) continue;
        return a != 0 ? x + static_cast<std::uint64_t>(std::countr_zero(a)) / 8
                      : x + 8 + static_cast<std::uint64_t>(std::countr_zero(b)) / 8;
    }
    while (x < end && (row[x] != 0) != Want) ++x;
    return x;
}

// The last column of the row of `w` bytes whose byte is non-zero; the row must hold one.
std::uint64_t last_nonzero_column(const std::uint8_t* row, std::uint64_t w) {
    constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL, kHigh = 0x8080808080808080ULL;
    auto set = [](std::uint64_t v) { return (((v & kLow) + kLow) | v) & kHigh; };
    std::uint64_t end = w;
    for (; end >= 16; end -= 16) {
        std::uint64_t v[2];
        std::memcpy(v, row + end - 16, 16);
        const std::uint64_t a = set(v[0]), b = set(v[1]);
        if (b != 0) return end - 8 + static_cast<std::uint64_t>(63 - std::countl_zero(b)) / 8;
        if (a != 0) return end - 16 + static_cast<std::uint64_t>(63 - std::countl_zero(a)) / 8;
    }
    while (row[end - 1] == 0) --end;
    return end - 1;
}

// Runs of pixels with (mask != 0) == want over rows [y0, y1] and columns [x0, x1]; row_start[k] is
// the first run of row y0 + k (one more entry ends the list).
void collect_runs(std::span<const std::uint8_t> mask, std::uint64_t w, bool want, std::uint64_t x0, std::uint64_t x1,
                  std::uint64_t y0, std::uint64_t y1, std::vector<Run>& runs, std::vector<std::uint32_t>& row_start) {
    const std::uint64_t end = x1 + 1;
    for (std::uint64_t y = y0; y <= y1; ++y) {
        row_start.push_back(static_cast<std::uint32_t>(runs.size()));
        const std::uint8_t* row = mask.data() + y * w;
        std::uint64_t x = x0;
        while (x < end) {
            x = want ? next_column<true>(row, x, end) : next_column<false>(row, x, end);
            if (x == end) break;
            const std::uint64_t start = x;
            x = want ? next_column<false>(row, x, end) : next_column<true>(row, x, end);
            runs.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(x - 1),
                            static_cast<std::uint32_t>(y)});
        }
    }
    row_start.push_back(static_cast<std::uint32_t>(runs.size()));
}

// Unites every run of one row, [b, b_end), with the runs of the row above, [a, a_end), that touch it:
// sharing a column (`reach` 0, four-connected) or also diagonally (`reach` 1, eight-connected).
void join_to_row_above(const std::vector<Run>& runs, std::uint32_t a, std::uint32_t a_end, std::uint32_t b,
                       std::uint32_t b_end, std::uint32_t reach, RunSets& sets) {
    for (; b < b_end; ++b) {
        const std::uint64_t lo = runs[b].x0, hi = std::uint64_t{runs[b].x1} + reach;
        while (a < a_end && std::uint64_t{runs[a].x1} + reach < lo) ++a;
        for (std::uint32_t k = a; k < a_end && runs[k].x0 <= hi; ++k) sets.unite(k, b);
    }
}

// Joins every run with the runs of the row above that touch it, as join_to_row_above does.
void join_rows(const std::vector<Run>& runs, const std::vector<std::uint32_t>& row_start, std::uint32_t reach,
               RunSets& sets) {
    sets.parent.resize(runs.size());
    for (std::uint32_t k = 0; k < runs.size(); ++k) sets.parent[k] = k;
    for (std::size_t r = 1; r + 1 < row_start.size(); ++r) {
        join_to_row_above(runs, row_start[r - 1], row_start[r], row_start[r], row_start[r + 1], reach, sets);
    }
}

// The runs of pixels with (mask != 0) == want inside a box and their connected sets, joined across
// rows as join_rows does.
struct BoxRuns {
    std::vector<Run> runs;
    std::vector<std::uint32_t> row_start;
    RunSets sets;
};

// Appends the runs of a block of rows collected and joined on their own (row_start and sets local to
// them) after the rows already held, and joins its first row to the last row held; the list's
// closing entry is added once the last block is in. The sets keep their smallest member as root, so
// a set's root is the one a join of all the rows at once gives.
void append_block_runs(const BoxRuns& block, std::uint32_t reach, BoxRuns& out) {
    if (block.row_start.empty()) return;
    const auto offset = static_cast<std::uint32_t>(out.runs.size());
    const bool row_above = !out.row_start.empty();
    const std::uint32_t above = row_above ? out.row_start.back() : 0;
    out.runs.insert(out.runs.end(), block.runs.begin(), block.runs.end());
    const std::size_t at = out.sets.parent.size();
    out.sets.parent.resize(at + block.sets.parent.size());
    std::uint32_t* parent = out.sets.parent.data() + at;
    for (std::size_t k = 0; k < block.sets.parent.size(); ++k) parent[k] = block.sets.parent[k] + offset;
    for (std::size_t r = 0; r + 1 < block.row_start.size(); ++r) out.row_start.push_back(block.row_start[r] + offset);
    if (row_above) join_to_row_above(out.runs, above, offset, offset, offset + block.row_start[1], reach, out.sets);
}

// The box's foreground runs and the grown box's background runs, collected and joined within blocks
// of the grown box's rows by a round of the team, then put together in row order, each block joined to
// the row above it: the lists and sets one scan and join of all the rows gives. False when the round
// failed.
bool collect_runs_in_blocks(std::span<const std::uint8_t> mask, std::uint64_t w, const PixelBox& box,
                            const PixelBox& grown, const TeamRound& team, std::size_t members, BoxRuns& ink,
                            BoxRuns& gaps) {
    const std::uint64_t rows = grown.max_y - grown.min_y + 1;
    // A few blocks a member, so that a member slowed by the machine's load leaves its share to others.
    FreeBlocks blocks(rows, (rows + 2 * members - 1) / (2 * members));
    std::vector<BoxRuns> ink_blocks(blocks.count()), gap_blocks(blocks.count());
    try {
        team(members, [&](std::size_t) {
            ItemRange range;
            while (blocks.take(range)) {
                const std::size_t k = blocks.index_of(range);
                const std::uint64_t y0 = grown.min_y + range.begin, y1 = grown.min_y + range.end - 1;
                BoxRuns& g = gap_blocks[k];
                collect_runs(mask, w, false, grown.min_x, grown.max_x, y0, y1, g.runs, g.row_start);
                join_rows(g.runs, g.row_start, 0, g.sets);
                const std::uint64_t i0 = std::max(y0, box.min_y), i1 = std::min(y1, box.max_y);
                if (i0 > i1) continue;
                BoxRuns& i = ink_blocks[k];
                collect_runs(mask, w, true, box.min_x, box.max_x, i0, i1, i.runs, i.row_start);
                join_rows(i.runs, i.row_start, 1, i.sets);
            }
        });
    } catch (...) {
        return false;
    }
    for (std::size_t k = 0; k < blocks.count(); ++k) {
        append_block_runs(ink_blocks[k], 1, ink);
        append_block_runs(gap_blocks[k], 0, gaps);
    }
    ink.row_start.push_back(static_cast<std::uint32_t>(ink.runs.size()));
    gaps.row_start.push_back(static_cast<std::uint32_t>(gaps.runs.size()));
    return true;
}

// Leaves every run's parent its set's root. A parent is never above its run, so one pass in run order
// meets each parent's root before the run itself.
void point_at_roots(RunSets& sets) {
    std::vector<std::uint32_t>& parent = sets.parent;
    for (std::size_t k = 0; k < parent.size(); ++k) parent[k] = parent[parent[k]];
}

// The same plane as label_in_box, from the runs of each row: the pixels are read a few times in
// order instead of flooded one by one. With a team (`members` of them, at least two) the rows are
// scanned and joined for runs and the labels written in blocks of rows on its rounds; the sets are
// numbered here, in the one order every form shares.
LabelPlane label_runs_in_box(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, PixelBox box,
                             PixelBox grown, const TeamRound* team = nullptr, std::size_t members = 1) {
    LabelPlane plane = empty_plane(w, h, false, true);
    const auto mask_runs = plane.counter_mask.get_allocator();
    const auto label_runs = plane.counter_labels.get_allocator();

    BoxRuns ink_runs, gap_runs;
    if (team == nullptr || !collect_runs_in_blocks(mask, w, box, grown, *team, members, ink_runs, gap_runs)) {
        ink_runs = BoxRuns{};
        gap_runs = BoxRuns{};
        collect_runs(mask, w, true, box.min_x, box.max_x, box.min_y, box.max_y, ink_runs.runs, ink_runs.row_start);
        collect_runs(mask, w, false, grown.min_x, grown.max_x, grown.min_y, grown.max_y, gap_runs.runs,
                     gap_runs.row_start);
        join_rows(ink_runs.runs, ink_runs.row_start, 1, ink_runs.sets);
        join_rows(gap_runs.runs, gap_runs.row_start, 0, gap_runs.sets);
    }

    point_at_roots(ink_runs.sets);
    point_at_roots(gap_runs.sets);

    // Foreground components: labels in raster order of each component's first run.
    auto& [ink, ink_rows, ink_sets] = ink_runs;
    std::vector<std::uint32_t> label_of(ink.size(), 0);
    std::vector<std::uint32_t> run_label(ink.size(), 0);
    for (std::uint32_t k = 0; k < ink.size(); ++k) {
        const std::uint32_t root = ink_sets.parent[k];
        if (label_of[root] == 0) {
            plane.label_pixels.push_back(0);
            label_of[root] = static_cast<std::uint32_t>(plane.label_pixels.size() - 1);
        }
        const std::uint32_t label = label_of[root];
        run_label[k] = label;
        const Run& r = ink[k];
        plane.label_pixels[label] += r.x1 - r.x0 + 1;
    }

    // Background of the grown box, four-connected: sets touching its border are outside, the others
    // counters, numbered in raster order of their first run.
    auto& [gaps, gap_rows, gap_sets] = gap_runs;
    std::vector<std::uint8_t> outside(gaps.size(), 0);
    for (std::uint32_t k = 0; k < gaps.size(); ++k) {
        const Run& r = gaps[k];
        if (r.y == grown.min_y || r.y == grown.max_y || r.x0 == grown.min_x || r.x1 == grown.max_x) {
            outside[gap_sets.parent[k]] = 1;
        }
    }
    // Each background run's counter, 0 for the outside's runs. The counter planes' allocators note
    // their written runs here, in run order.
    std::vector<std::uint32_t> counter_of(gaps.size(), 0);
    std::vector<std::uint32_t> run_counter(gaps.size(), 0);
    for (std::uint32_t k = 0; k < gaps.size(); ++k) {
        const std::uint32_t root = gap_sets.parent[k];
        if (outside[root] != 0) continue;
        const Run& r = gaps[k];
        const std::uint64_t length = r.x1 - r.x0 + 1;
        if (counter_of[root] == 0) {
            plane.counter_pixels.push_back(0);
            counter_of[root] = static_cast<std::uint32_t>(plane.counter_pixels.size() - 1);
        }
        run_counter[k] = counter_of[root];
        plane.counter_pixels[run_counter[k]] += length;
        mask_runs.note_written(r.y * w + r.x0, length);
        label_runs.note_written(r.y * w + r.x0, length);
    }
    // The outside's pixels as bits, a row of words per row of the grown box: an eighth of a byte
    // plane to clear and write, and a run's neighbours above and below are read a word at a time.
    const std::uint64_t gw = grown.max_x - grown.min_x + 1, gh = grown.max_y - grown.min_y + 1;
    const std::uint64_t row_words = (gw + 63) / 64;
    std::vector<std::uint64_t> outside_bits(row_words * gh, 0);

    // Every label is written once: the rows outside the box and the gaps between runs as 0. The
    // outside's bits and the counters' pixels are written with the rows.
    std::uint32_t* labels = plane.labels.data();
    auto write_rows = [&](std::uint64_t y0, std::uint64_t y1) {
        for (std::uint64_t y = y0; y < y1; ++y) {
            if (y >= grown.min_y && y <= grown.max_y) {
                std::uint64_t* bits = outside_bits.data() + (y - grown.min_y) * row_words;
                for (std::uint32_t k = gap_rows[y - grown.min_y]; k < gap_rows[y - grown.min_y + 1]; ++k) {
                    const Run& r = gaps[k];
                    if (run_counter[k] == 0) {
                        set_bits(bits, r.x0 - grown.min_x, r.x1 - grown.min_x);
                        continue;
                    }
                    const std::uint64_t at = y * w + r.x0, length = r.x1 - r.x0 + 1;
                    std::fill_n(plane.counter_mask.data() + at, length, 1);
                    fill_labels(plane.counter_labels.data() + at, length, run_counter[k]);
                }
            }
            std::uint32_t* row = labels + y * w;
            if (y < box.min_y || y > box.max_y) {
                std::fill_n(row, w, 0u);
                continue;
            }
            std::uint64_t x = 0;
            for (std::uint32_t k = ink_rows[y - box.min_y]; k < ink_rows[y - box.min_y + 1]; ++k) {
                const Run& r = ink[k];
                std::fill_n(row + x, r.x0 - x, 0u);
                fill_labels(row + r.x0, r.x1 - r.x0 + 1, run_label[k]);
                x = std::uint64_t{r.x1} + 1;
            }
            std::fill_n(row + x, w - x, 0u);
        }
    };
    bool written = false;
    if (team != nullptr) {
        const std::size_t writers = std::min<std::size_t>(members, h);
        FreeBlocks blocks(h, (h + 2 * writers - 1) / (2 * writers));
        try {
            (*team)(writers, [&](std::size_t) {
                ItemRange range;
                while (blocks.take(range)) write_rows(range.begin, range.end);
            });
            written = true;
        } catch (...) {
        }
    }
    if (!written) {
        // A round that failed may have written some of the rows already; writing them again changes none.
        write_rows(0, h);
    }

    // Kinds: a component is exposed when a pixel of it lies on the raster's border or beside the outside.
    std::vector<std::uint8_t> exposed(plane.label_pixels.size(), 0);
    auto outside_row = [&](std::uint64_t y) { return outside_bits.data() + (y - grown.min_y) * row_words; };
    auto outside_at = [&](std::uint64_t x, std::uint64_t y) {
        const std::uint64_t at = x - grown.min_x;
        return ((outside_row(y)[at / 64] >> (at % 64)) & 1) != 0;
    };
    for (std::uint32_t k = 0; k < ink.size(); ++k) {
        const Run& r = ink[k];
        const std::uint32_t label = run_label[k];
        if (exposed[label] != 0) continue;
        bool open = r.y == 0 || r.y == h - 1 || r.x0 == 0 || r.x1 == w - 1;
        open = open || outside_at(r.x0 - 1, r.y) || outside_at(r.x1 + 1, r.y);
        open = open || any_bit(outside_row(r.y - 1), r.x0 - grown.min_x, r.x1 - grown.min_x) ||
               any_bit(outside_row(r.y + 1), r.x0 - grown.min_x, r.x1 - grown.min_x);
        if (open) exposed[label] = 1;
    }
    set_component_kinds(plane, exposed);
    return plane;
}

// The smallest box holding every nonzero byte of rows [y0, y1) of the mask; none without foreground.
std::optional<PixelBox> rows_box(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t y0,
                                 std::uint64_t y1) {
    std::optional<PixelBox> box;
    for (std::uint64_t y = y0; y < y1 && w > 0; ++y) {
        const std::uint8_t* row = mask.data() + y * w;
        const std::uint64_t first = next_column<true>(row, 0, w);
        if (first == w) continue;
        const std::uint64_t last = last_nonzero_column(row, w);
        if (!box) {
            box = PixelBox{first, last, y, y};
        } else {
            box->min_x = std::min(box->min_x, first);
            box->max_x = std::max(box->max_x, last);
            box->max_y = y;
        }
    }
    return box;
}

// The box grown by a pixel on every side and clipped to the w x h raster: the background floods
// reach, whose border pixels seed the outside.
PixelBox grown_box(const PixelBox& box, std::uint64_t w, std::uint64_t h) {
    return PixelBox{box.min_x > 0 ? box.min_x - 1 : 0, std::min(box.max_x + 1, w - 1),
                    box.min_y > 0 ? box.min_y - 1 : 0, std::min(box.max_y + 1, h - 1)};
}

}  // namespace

std::optional<PixelBox> foreground_box(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h) {
    return rows_box(mask, w, 0, h);
}

std::optional<PixelBox> foreground_box(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                                       const TeamRound& team, unsigned workers) {
    const std::size_t members = std::min<std::size_t>({workers, kMaxItemWorkers, h});
    if (members < 2 || w == 0) return foreground_box(mask, w, h);
    // A few blocks a member, so that a member slowed by the machine's load leaves its share to others.
    FreeBlocks blocks(h, (h + 2 * members - 1) / (2 * members));
    std::vector<std::optional<PixelBox>> block_boxes(blocks.count());
    try {
        team(members, [&](std::size_t) {
            ItemRange range;
            while (blocks.take(range)) block_boxes[blocks.index_of(range)] = rows_box(mask, w, range.begin, range.end);
        });
    } catch (...) {
        return foreground_box(mask, w, h);
    }
    // Joined in row order: the first block with foreground gives the top row, the last the bottom one.
    std::optional<PixelBox> box;
    for (const std::optional<PixelBox>& b : block_boxes) {
        if (!b) continue;
        if (!box) {
            box = b;
        } else {
            box->min_x = std::min(box->min_x, b->min_x);
            box->max_x = std::max(box->max_x, b->max_x);
            box->max_y = b->max_y;
        }
    }
    return box;
}

LabelPlane label_components(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) return empty_plane(w, h);
    return label_components(mask, w, h, foreground_box(mask, w, h));
}

LabelPlane label_components(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                            const std::optional<PixelBox>& box) {
    if (w == 0 || h == 0 || !box) return empty_plane(w, h);
    const PixelBox grown = grown_box(*box, w, h);
    return label_runs_in_box(mask, w, h, *box, grown);
}

LabelPlane label_components(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                            const std::optional<PixelBox>& box, const TeamRound& team, unsigned workers) {
    if (w == 0 || h == 0 || !box) return empty_plane(w, h);
    const PixelBox grown = grown_box(*box, w, h);
    const std::size_t members = std::min<std::size_t>({workers, kMaxItemWorkers, grown.max_y - grown.min_y + 1});
    if (members < 2) return label_runs_in_box(mask, w, h, *box, grown);
    return label_runs_in_box(mask, w, h, *box, grown, &team, members);
}

LabelPlane label_components_whole_raster(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) return empty_plane(w, h);
    const bool any = std::any_of(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(w * h),
                                 [](std::uint8_t b) { return b != 0; });
    if (!any) return empty_plane(w, h);
    const PixelBox whole{0, w - 1, 0, h - 1};
    return label_in_box(mask, w, h, whole, whole);
}

}  // namespace corv
