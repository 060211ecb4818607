#include "filled/field_fill_seeds.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/exact_rounding.hpp"
#include "common/field_storage.hpp"
#include "common/scoped_workers.hpp"
#include "contour/min_root_union.hpp"
#include "filled/byte_runs.hpp"
#include "filled/field_fill_orderings.hpp"

namespace corv {

namespace {

// Rows a worker of a raster scan takes at the least.
constexpr std::size_t kRowsPerWorkerRange = 64;

// Pixels [begin, end) of one row, all ink, with background or the row's ends on either side.
struct InkRun {
    std::uint64_t begin;
    std::uint64_t end;
};

// Appends the ink runs of one row of the mask, left to right.
void append_ink_runs(const std::uint8_t* row, std::uint64_t W, std::vector<InkRun>& runs) {
    std::uint64_t x = 0;
    bool inside = false;
    std::uint64_t begin = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time: bit i of `ink` is pixel x + i; each bit of `changes` is a pixel
    // unlike the one before it, where a run begins or ends.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= W; x += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const unsigned ink = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) ^ 0xFFFFU;
        unsigned changes = (ink ^ ((ink << 1) | (inside ? 1U : 0U))) & 0xFFFFU;
        while (changes != 0) {
            const std::uint64_t at = x + static_cast<std::uint64_t>(__builtin_ctz(changes));
            changes &= changes - 1;
            if (!inside) {
                begin = at;
            } else {
                runs.push_back({begin, at});
            }
            inside = !inside;
        }
    }
#endif
    for (; x < W; ++x) {
        const bool ink = row[x] != 0;
        if (ink == inside) continue;
        if (ink) {
            begin = x;
        } else {
            runs.push_back({begin, x});
        }
        inside = ink;
    }
    if (inside) runs.push_back({begin, W});
}

// Joins every run of [above, above_end) with every run of [below, below_end) it shares a column
// with (the rows are next to each other): join(a, b) with a above, b below.
template <class Join>
void join_touching_runs(const InkRun* runs_above, std::uint32_t above, std::uint32_t above_end, const InkRun* runs_below,
                        std::uint32_t below, std::uint32_t below_end, Join join) {
    while (above < above_end && below < below_end) {
        const InkRun& a = runs_above[above];
        const InkRun& b = runs_below[below];
        if (a.begin < b.end && b.begin < a.end) join(above, below);
        // The run that ends first touches nothing further on.
        if (a.end <= b.end) {
            ++above;
        } else {
            ++below;
        }
    }
}

// The runs of one band of rows, and their components within the band, numbered from 0 by their
// first run in raster order.
struct BandRuns {
    std::vector<InkRun> runs;              // in raster order
    std::vector<std::uint32_t> row_first;  // per row of the band, and one more: the row's first run
    std::vector<std::uint32_t> component;  // per run
    std::uint32_t components = 0;
};

void find_band_runs(std::span<const std::uint8_t> mask, std::uint64_t W, ItemRange rows, BandRuns& band) {
    // Every set's root is its first run, the one of lowest index.
    MinRootUnion<std::uint32_t> sets;
    band.row_first.reserve(rows.end - rows.begin + 1);
    for (std::uint64_t y = rows.begin; y < rows.end; ++y) {
        const auto first = static_cast<std::uint32_t>(band.runs.size());
        band.row_first.push_back(first);
        append_ink_runs(mask.data() + y * W, W, band.runs);
        const auto end = static_cast<std::uint32_t>(band.runs.size());
        for (std::uint32_t r = first; r < end; ++r) sets.parent.push_back(r);
        if (y > rows.begin) {
            const std::uint32_t above = band.row_first[band.row_first.size() - 2];
            join_touching_runs(band.runs.data(), above, first, band.runs.data(), first, end,
                               [&](std::uint32_t a, std::uint32_t b) { sets.unite(a, b); });
        }
    }
    band.row_first.push_back(static_cast<std::uint32_t>(band.runs.size()));
    band.component.resize(band.runs.size());
    for (std::uint32_t r = 0; r < band.runs.size(); ++r) {
        const std::uint32_t root = sets.find(r);
        band.component[r] = root == r ? band.components++ : band.component[root];
    }
}

// The components of the mask by bands of rows, and the label of each band's components.
struct BandedComponents {
    std::vector<ItemRange> bands;
    std::vector<BandRuns> found;
    std::vector<std::uint32_t> first_component;  // of each band, in one numbering, and one more
    std::vector<std::uint32_t> label_of;         // per component of that numbering
    std::uint32_t labels = 0;

    // body(b) for every band: on the workers through `run` when there are several.
    void each_band(const ParallelRun& run, const std::function<void(std::size_t)>& body) const {
        if (bands.size() <= 1) {
            for (std::size_t b = 0; b < bands.size(); ++b) body(b);
        } else {
            run_in_parallel(run, bands.size(), body);
        }
    }
};

BandedComponents find_banded_components(std::span<const std::uint8_t> mask, const PlacementParams& params,
                                        const LabelWorkers& workers, const ParallelRun& run) {
    // The components are those of a flood through the four neighbours of each pixel: the runs of
    // ink of each row joined with the runs they touch in the row above, in consecutive bands of rows
    // on the workers, then the bands joined across their edges. A component's label is the place of
    // its first run in raster order among the components' first runs: the lowest band that holds a
    // part of it, then that part's first run in the band.
    BandedComponents out;
    out.bands = nextgen_item_ranges(params.H, workers.least_rows, workers.count);
    const std::vector<ItemRange>& bands = out.bands;
    std::vector<BandRuns>& found = out.found;
    found.resize(bands.size());
    out.each_band(run, [&](std::size_t b) { find_band_runs(mask, params.W, bands[b], found[b]); });
    std::vector<std::uint32_t>& first_component = out.first_component;
    first_component.assign(bands.size() + 1, 0);
    for (std::size_t b = 0; b < bands.size(); ++b) first_component[b + 1] = first_component[b] + found[b].components;
    MinRootUnion<std::uint32_t> sets;
    sets.parent.resize(first_component.back());
    for (std::uint32_t c = 0; c < sets.parent.size(); ++c) sets.parent[c] = c;
    for (std::size_t b = 1; b < bands.size(); ++b) {
        const BandRuns& above = found[b - 1];
        const BandRuns& below = found[b];
        const std::size_t last_row = above.row_first.size() - 2;
        join_touching_runs(above.runs.data(), above.row_first[last_row], above.row_first[last_row + 1],
                           below.runs.data(), below.row_first[0], below.row_first[1],
                           [&](std::uint32_t a, std::uint32_t c) {
                               sets.unite(first_component[b - 1] + above.component[a],
                                          first_component[b] + below.component[c]);
                           });
    }
    out.label_of.resize(sets.parent.size());
    for (std::uint32_t c = 0; c < sets.parent.size(); ++c) {
        const std::uint32_t root = sets.find(c);
        out.label_of[c] = root == c ? ++out.labels : out.label_of[root];
    }
    return out;
}

}  // namespace

std::uint32_t ComponentRuns::label_at(std::uint64_t x, std::uint64_t y) const {
    const auto first = runs.begin() + static_cast<std::ptrdiff_t>(row_first[y]);
    const auto end = runs.begin() + static_cast<std::ptrdiff_t>(row_first[y + 1]);
    // The last run of the row that begins at x or before it.
    const auto after = std::upper_bound(first, end, x, [](std::uint64_t at, const LabelledRun& r) { return at < r.begin; });
    if (after == first) return 0;
    const LabelledRun& r = *(after - 1);
    return x < r.end ? r.label : 0;
}

ComponentRuns label_mask_component_runs(std::span<const std::uint8_t> mask, const PlacementParams& params,
                                        const LabelWorkers& workers, const ParallelRun& run) {
    const BandedComponents banded = find_banded_components(mask, params, workers, run);
    ComponentRuns out;
    out.labels = banded.labels;
    std::vector<std::size_t> first_run(banded.bands.size() + 1, 0);  // of each band
    for (std::size_t b = 0; b < banded.bands.size(); ++b) first_run[b + 1] = first_run[b] + banded.found[b].runs.size();
    out.runs.resize(first_run.back());
    out.row_first.resize(params.H + 1);
    out.row_first[params.H] = first_run.back();
    banded.each_band(run, [&](std::size_t b) {
        const BandRuns& band = banded.found[b];
        const std::uint32_t* const label = banded.label_of.data() + banded.first_component[b];
        for (std::size_t row = 0; row + 1 < band.row_first.size(); ++row) {
            out.row_first[banded.bands[b].begin + row] = first_run[b] + band.row_first[row];
        }
        LabelledRun* const at = out.runs.data() + first_run[b];
        for (std::size_t r = 0; r < band.runs.size(); ++r) {
            at[r] = LabelledRun{band.runs[r].begin, band.runs[r].end, label[band.component[r]]};
        }
    });
    return out;
}

namespace {

// Coverage of `count` labels by the seeds, label_of_pixel(col, row) naming each seed's label.
template <class LabelOfPixel>
std::vector<std::uint8_t> mark_covered_with(std::size_t count, std::span<const SeedPoint> seeds,
                                            const PlacementParams& params, std::size_t workers, const ParallelRun& run,
                                            LabelOfPixel label_of_pixel) {
    const auto mark = [&](ItemRange range, std::vector<std::uint8_t>& covered) {
        covered.assign(count, 0);
        for (std::size_t k = range.begin; k < range.end; ++k) {
            const PixelCoord px = pixel_of(params, seeds[k].x, seeds[k].y);
            covered[label_of_pixel(px.col, px.row)] = 1;
        }
    };
    // A mark is the same whichever seed sets it: consecutive ranges of the seeds mark on their own.
    constexpr std::size_t kSeedsPerWorkerRange = 2'048;
    const std::vector<ItemRange> ranges = nextgen_item_ranges(seeds.size(), kSeedsPerWorkerRange, workers);
    std::vector<std::uint8_t> covered;
    if (ranges.size() <= 1) {
        mark(ItemRange{0, seeds.size()}, covered);
        return covered;
    }
    std::vector<std::vector<std::uint8_t>> marked(ranges.size());
    run_in_parallel(run, ranges.size(), [&](std::size_t k) { mark(ranges[k], marked[k]); });
    covered = std::move(marked[0]);
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        for (std::size_t label = 0; label < covered.size(); ++label) covered[label] |= marked[k][label];
    }
    return covered;
}

}  // namespace

std::vector<std::uint8_t> mark_covered_components(const ComponentRuns& components, std::span<const SeedPoint> seeds,
                                                  const PlacementParams& params, std::size_t workers,
                                                  const ParallelRun& run) {
    return mark_covered_with(std::size_t{components.labels} + 1, seeds, params, workers, run,
                             [&](std::uint64_t x, std::uint64_t y) { return components.label_at(x, y); });
}

std::vector<std::vector<std::uint64_t>> uncovered_deep_pixels(const ComponentRuns& components,
                                                              std::span<const std::uint8_t> covered,
                                                              std::span<const float> fill,
                                                              const PlacementParams& params) {
    std::vector<std::vector<std::uint64_t>> deep(std::size_t{components.labels} + 1);
    const auto t = static_cast<float>(params.t);
    for (std::uint64_t y = 0; y < params.H; ++y) {
        for (std::size_t r = components.row_first[y]; r < components.row_first[y + 1]; ++r) {
            const LabelledRun& run = components.runs[r];
            if (covered[run.label] != 0) continue;
            for (std::uint64_t j = y * params.W + run.begin; j < y * params.W + run.end; ++j) {
                if (fill[j] >= t) deep[run.label].push_back(j);
            }
        }
    }
    return deep;
}

namespace {

double v5_squared_distance(const SeedPoint& a, const SeedPoint& b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return dx * dx + dy * dy;
}

bool v5_clear_of_list(std::span<const SeedPoint> list, const SeedPoint& p, double squared_limit) {
    for (const SeedPoint& q : list) {
        if (v5_squared_distance(p, q) < squared_limit) return false;
    }
    return true;
}

// The number of the word's eight bytes that are not zero.
std::size_t set_bytes(std::uint64_t v) {
    const std::uint64_t low = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t high = ((v & low) + low) | v;  // each byte's top bit: the byte is not zero
    return static_cast<std::size_t>((((high >> 7) & 0x0101010101010101ULL) * 0x0101010101010101ULL) >> 56);
}

SeedPoint v5_centre_of_index(const PlacementParams& params, std::uint64_t i) {
    return pixel_centre(params, i % params.W, i / params.W);
}

}  // namespace

void rescue_uncovered_components(std::span<const std::vector<std::uint64_t>> deep, std::span<const std::uint8_t> covered,
                                 std::span<const float> fill, const PlacementParams& params, SeedList& seeds) {
    const double spacing = 0.98 * params.P;
    const double limit = spacing * spacing;
    std::vector<CellValueRecord> order;
    std::vector<SeedPoint> rescued;
    for (std::size_t label = 1; label < deep.size(); ++label) {
        if (covered[label] != 0 || deep[label].empty()) continue;
        order.clear();
        for (const std::uint64_t i : deep[label]) order.push_back({fill[i], i});
        sort_total_order_records(order);
        rescued.clear();
        for (const CellValueRecord& rec : order) {
            const SeedPoint c = v5_centre_of_index(params, rec.index);
            if (!inside_frame_band(params, c.x, c.y)) continue;
            if (!v5_clear_of_list(rescued, c, limit)) continue;
            rescued.push_back(c);
            seeds.push_back(c);
        }
    }
}

bool is_ridge_candidate(std::span<const float> fill, std::span<const float> edge, const PlacementParams& params,
                        std::uint64_t x, std::uint64_t y) {
    const std::uint64_t W = params.W;
    const std::uint64_t i = y * W + x;
    const float v = fill[i];
    if (!(v >= static_cast<float>(params.t))) return false;
    if (!(edge[i] <= static_cast<float>(1.45 * params.r))) return false;
    const float ceiling = v + 0.0001F;
    int lower = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const std::uint64_t j = (y + static_cast<std::uint64_t>(dy)) * W + (x + static_cast<std::uint64_t>(dx));
            if (fill[j] <= ceiling) ++lower;  // NaN does not count
        }
    }
    return lower >= 6;
}

void grid_point_is_clear(const PointGrid& grid, std::span<const SeedPoint> points, double x, double y,
                         double squared_limit, bool& clear) {
    const PointGridCell c = point_grid_cell(grid, x, y);
    const std::uint64_t cx0 = c.cx >= 2 ? c.cx - 2 : 0;
    const std::uint64_t cy0 = c.cy >= 2 ? c.cy - 2 : 0;
    const std::uint64_t cx1 = std::min(c.cx + 2, grid.columns - 1);
    const std::uint64_t cy1 = std::min(c.cy + 2, grid.rows - 1);
    const SeedPoint p{x, y};
    for (std::uint64_t cy = cy0; cy <= cy1; ++cy) {
        for (std::uint64_t cx = cx0; cx <= cx1; ++cx) {
            for (std::uint32_t j = grid.head[cx + cy * grid.columns]; j != kPointGridNone; j = grid.next[j]) {
                if (v5_squared_distance(p, points[j]) < squared_limit) {
                    clear = false;
                    return;
                }
            }
        }
    }
}

void add_ridge_seeds(std::span<const float> fill, std::span<const float> edge, const PlacementParams& params,
                     SeedList& seeds, std::size_t workers, const ParallelRun& run) {
    const std::uint64_t W = params.W;
    const std::uint64_t H = params.H;
    if (W < 3 || H < 3) return;
    // Most pixels fail one of the test's first two conditions (a fill value of at least t, an edge
    // distance of at most 1.45 r): they are asked here first, row by row. The candidates are sorted
    // by a total order below, so consecutive ranges of the rows are scanned on the workers.
    const auto t = static_cast<float>(params.t);
    const auto edge_limit = static_cast<float>(1.45 * params.r);
    const auto scan_rows = [&](ItemRange range, std::vector<CellValueRecord>& candidates) {
        for (std::uint64_t y = 1 + range.begin; y < 1 + range.end; ++y) {
            const float* const fill_row = fill.data() + y * W;
            const float* const edge_row = edge.data() + y * W;
            std::uint64_t x = 1;
#if defined(__SSE2__)
            // Four pixels at a time: the same two ordered comparisons lane by lane (NaN fails both).
            const __m128 t4 = _mm_set1_ps(t);
            const __m128 edge4 = _mm_set1_ps(edge_limit);
            for (; x + 4 < W; x += 4) {
                const __m128 pass = _mm_and_ps(_mm_cmpge_ps(_mm_loadu_ps(fill_row + x), t4),
                                               _mm_cmple_ps(_mm_loadu_ps(edge_row + x), edge4));
                int lanes = _mm_movemask_ps(pass);
                while (lanes != 0) {
                    const std::uint64_t at = x + static_cast<std::uint64_t>(__builtin_ctz(static_cast<unsigned>(lanes)));
                    lanes &= lanes - 1;
                    if (is_ridge_candidate(fill, edge, params, at, y)) candidates.push_back({fill_row[at], y * W + at});
                }
            }
#endif
            for (; x + 1 < W; ++x) {
                if (!(fill_row[x] >= t) || !(edge_row[x] <= edge_limit)) continue;
                if (is_ridge_candidate(fill, edge, params, x, y)) candidates.push_back({fill_row[x], y * W + x});
            }
        }
    };
    std::vector<CellValueRecord> candidates;
    const std::vector<ItemRange> ranges = nextgen_item_ranges(H - 2, kRowsPerWorkerRange, workers);
    if (ranges.size() <= 1) {
        scan_rows(ItemRange{0, H - 2}, candidates);
    } else {
        std::vector<std::vector<CellValueRecord>> found(ranges.size());
        run_in_parallel(run, ranges.size(), [&](std::size_t k) { scan_rows(ranges[k], found[k]); });
        std::size_t total = 0;
        for (const std::vector<CellValueRecord>& f : found) total += f.size();
        candidates.reserve(total);
        for (const std::vector<CellValueRecord>& f : found) candidates.insert(candidates.end(), f.begin(), f.end());
    }
    sort_total_order_records(candidates);
    const double spacing = 0.96 * params.P;
    const double limit = spacing * spacing;
    // A candidate is clear of the seeds when none is closer than the spacing. A few candidates
    // look among the seeds themselves rather than through a grid of them all: the lattice lays its
    // rows from the top down, so the list begins with seeds in order of height, and of those only
    // the ones whose height lies within a margin of the candidate's can be that close (the margin
    // is far wider than the spacing); every seed after that prefix is asked. Each such look reads
    // a few lattice rows, so many candidates (thin strokes) ask a grid of the seeds instead, whose
    // 3 x 3 cells hold every seed that close: the same answers either way.
    constexpr std::size_t kCandidatesWithoutGrid = 64;
    std::optional<PointGrid> grid;
    if (candidates.size() > kCandidatesWithoutGrid) {
        grid.emplace(point_grid_cells_only(1.1 * params.P, params.width, params.height));
        fill_point_grid(*grid, seeds);
    }
    const auto clear_in_grid = [&](const SeedPoint& c) {
        const PointGridCell cell = point_grid_cell(*grid, c.x, c.y);
        const std::uint64_t cx0 = cell.cx >= 1 ? cell.cx - 1 : 0;
        const std::uint64_t cy0 = cell.cy >= 1 ? cell.cy - 1 : 0;
        const std::uint64_t cx1 = std::min(cell.cx + 1, grid->columns - 1);
        const std::uint64_t cy1 = std::min(cell.cy + 1, grid->rows - 1);
        for (std::uint64_t cy = cy0; cy <= cy1; ++cy) {
            for (std::uint64_t cx = cx0; cx <= cx1; ++cx) {
                for (std::uint32_t j = grid->head[cx + cy * grid->columns]; j != kPointGridNone; j = grid->next[j]) {
                    if (v5_squared_distance(c, seeds[j]) < limit) return false;
                }
            }
        }
        return true;
    };
    std::size_t by_height = 0;
    bool prefix_known = false;
    const auto clear_of_seeds = [&](const SeedPoint& c) {
        if (grid) return clear_in_grid(c);
        if (!prefix_known) {
            by_height = seeds.empty() ? 0 : 1;
            while (by_height < seeds.size() && seeds[by_height - 1].y <= seeds[by_height].y) ++by_height;
            prefix_known = true;
        }
        const double margin = spacing + params.P;
        const SeedPoint* const first = seeds.data();
        const SeedPoint* const prefix_end = first + by_height;
        const SeedPoint* s = std::lower_bound(first, prefix_end, c.y - margin,
                                              [](const SeedPoint& seed, double y) { return seed.y < y; });
        for (; s < prefix_end && s->y <= c.y + margin; ++s) {
            if (v5_squared_distance(c, *s) < limit) return false;
        }
        return v5_clear_of_list(std::span<const SeedPoint>(prefix_end, seeds.size() - by_height), c, limit);
    };
    std::vector<SeedPoint> ridge;
    for (const CellValueRecord& rec : candidates) {
        const SeedPoint c = v5_centre_of_index(params, rec.index);
        if (!inside_frame_band(params, c.x, c.y)) continue;
        if (!clear_of_seeds(c) || !v5_clear_of_list(ridge, c, limit)) continue;
        ridge.push_back(c);
    }
    seeds.insert(seeds.end(), ridge.begin(), ridge.end());
}

bool GapCandidateParts::empty() const {
    return std::all_of(parts.begin(), parts.end(), [](const GapCandidateList& part) { return part.empty(); });
}

std::size_t GapCandidateParts::size() const {
    std::size_t n = 0;
    for (const GapCandidateList& part : parts) n += part.size();
    return n;
}

GapCandidateParts collect_gap_candidate_parts(std::span<const std::uint8_t> mask, std::span<const float> fill,
                                              const PlacementParams& params, std::size_t workers,
                                              const ParallelRun& run) {
    std::int64_t stride = round_to_i64(0.24 * params.P * params.s_min);
    if (stride < 1) stride = 1;
    const auto s = static_cast<std::uint64_t>(stride);
    const std::uint64_t o = s / 2;
    // A pixel's centre and the frame band are one value and one condition per axis: worked out once
    // per column, and once per row (a row outside the band is skipped whole).
    std::vector<double> column_centre;
    std::vector<std::uint64_t> band_columns;
    for (std::uint64_t x = o; x < params.W; x += s) {
        const double cx = pixel_centre(params, x, 0).x;
        if (params.r <= cx && cx <= params.width - params.r) {
            band_columns.push_back(x);
            column_centre.push_back(cx);
        }
    }
    GapCandidateParts out;
    GapCandidateList& candidates = out.parts.emplace_back();
    if (s == 1 && !band_columns.empty()) {
        // With a stride of one pixel the band's columns are one run of every row: the rows' set mask
        // pixels are counted first (eight at a time), so that the list is sized once and written in
        // place, and then the run is scanned with background passed eight pixels at a time.
        const std::uint64_t x0 = band_columns.front();
        const std::uint64_t x1 = band_columns.back() + 1;
        std::vector<std::uint64_t> band_rows;
        for (std::uint64_t y = 0; y < params.H; ++y) {
            const double cy = pixel_centre(params, 0, y).y;
            if (params.r <= cy && cy <= params.height - params.r) band_rows.push_back(y);
        }
        // Consecutive ranges of the rows on the workers, each into a list of its own, the parts in
        // the rows' order.
        const auto scan_rows = [&](ItemRange range, GapCandidateList& found) {
            std::size_t set = 0;
            for (std::size_t k = range.begin; k < range.end; ++k) {
                const std::uint8_t* const mask_row = mask.data() + band_rows[k] * params.W;
                std::uint64_t x = x0;
                for (; x + 8 <= x1; x += 8) set += set_bytes(eight_bytes_at(mask_row + x));
                for (; x < x1; ++x) set += mask_row[x] != 0;
            }
            found.resize(set);
            SeedPoint* out = found.data();
            for (std::size_t k = range.begin; k < range.end; ++k) {
                const std::uint64_t y = band_rows[k];
                const double cy = pixel_centre(params, 0, y).y;
                const std::uint8_t* const mask_row = mask.data() + y * params.W;
                const float* const fill_row = fill.data() + y * params.W;
                const double* const centre = column_centre.data() - x0;
                for (std::uint64_t x = x0; x < x1;) {
                    if (mask_row[x] == 0) {
                        ++x;
                        while (x + 8 <= x1 && eight_bytes_at(mask_row + x) == 0) x += 8;
                        continue;
                    }
                    if (fill_row[x] >= params.t) *out++ = {centre[x], cy};
                    ++x;
                }
            }
            found.resize(static_cast<std::size_t>(out - found.data()));
        };
        const std::vector<ItemRange> ranges = nextgen_item_ranges(band_rows.size(), kRowsPerWorkerRange, workers);
        if (ranges.size() <= 1) {
            scan_rows(ItemRange{0, band_rows.size()}, candidates);
            return out;
        }
        out.parts.resize(ranges.size());
        run_in_parallel(run, ranges.size(), [&](std::size_t k) { scan_rows(ranges[k], out.parts[k]); });
        return out;
    }
    for (std::uint64_t y = o; y < params.H; y += s) {
        const double cy = pixel_centre(params, 0, y).y;
        if (!(params.r <= cy && cy <= params.height - params.r)) continue;
        const std::uint8_t* const mask_row = mask.data() + y * params.W;
        const float* const fill_row = fill.data() + y * params.W;
        for (std::size_t k = 0; k < band_columns.size(); ++k) {
            const std::uint64_t x = band_columns[k];
            if (mask_row[x] == 0) {
                // With a stride of one pixel the band's columns are one run of the row: background
                // is passed eight pixels at a time.
                if (s == 1) {
                    while (k + 9 <= band_columns.size() && eight_bytes_at(mask_row + band_columns[k] + 1) == 0) k += 8;
                }
                continue;
            }
            if (!(fill_row[x] >= params.t)) continue;
            candidates.push_back({column_centre[k], cy});
        }
    }
    return out;
}

GapCandidateList collect_gap_candidates(std::span<const std::uint8_t> mask, std::span<const float> fill,
                                        const PlacementParams& params, std::size_t workers, const ParallelRun& run) {
    GapCandidateParts found = collect_gap_candidate_parts(mask, fill, params, workers, run);
    if (found.parts.size() == 1) return std::move(found.parts.front());
    // Each part copied to its place.
    std::vector<std::size_t> place(found.parts.size() + 1, 0);
    for (std::size_t k = 0; k < found.parts.size(); ++k) place[k + 1] = place[k] + found.parts[k].size();
    GapCandidateList candidates(place.back());
    run_in_parallel(run, found.parts.size(), [&](std::size_t k) {
        std::copy(found.parts[k].begin(), found.parts[k].end(),
                  candidates.begin() + static_cast<std::ptrdiff_t>(place[k]));
    });
    return candidates;
}

namespace {

// Running distances of the candidates to the nearest seed of the grid (5 x 5 cells; 1e18 when none).
// Only a candidate at least the limit from every seed ever becomes active, and only an active
// candidate's distance is read again, so only the active ones are kept, with their positions: the
// walk of any other stops at the first seed closer than the limit.
// The limit is under one cell, so a seed that close lies in the candidate's block, and any seed found
// that close answers for the candidate: the one that stopped the last walk is tried first (the scan
// moves a pixel at a time), then the next ones of those that answered along the row before (the
// same seeds cover the next row, in the same order), and only then the block is walked. The seeds
// are filed by cell, so the block is five runs of memory, walked from the candidate's own row of
// cells outwards, each run from its right end: the first seed found close then reaches furthest
// along the row.
// Which seed answers for a candidate that does not become active is of no account, so consecutive
// ranges of the candidates are worked on workers, each from a fresh start: the active ones and their
// distances are the same for any cut.
// The active candidates in candidate order, each with its running distance (a placement's hundreds
// of thousands of candidates leave a few active, most often none).
struct ActiveCandidates {
    std::vector<SeedPoint> at;
    std::vector<double> distance;
};

// The seeds filed by cell, by the first range that walks a block (most ranges need them at their
// first candidate, and a filing costs about as much as a range's answers), or beforehand on every
// worker.
class SeedFiling {
public:
    SeedFiling(const PointGrid& grid, std::span<const SeedPoint> seeds, FiledPoints* storage)
        : grid_(grid), seeds_(seeds), filed_(storage != nullptr ? *storage : own_) {}
    const FiledPoints& filed() {
        std::call_once(once_, [this] { file_points(grid_, seeds_, filed_); });
        return filed_;
    }
    // The same filing in bands of cells on `team` workers, as the relaxation files its seeds (any
    // cut files the same): one worker filing a placement's seeds alone held up the others.
    void file_together(std::size_t team, const ParallelRun& run) {
        std::call_once(once_, [&] {
            const std::vector<ItemRange> parts = cut_into_ranges(seeds_.size(), team);
            FilingBands bands;
            sample_filing_bands(grid_, seeds_, team, parts.size(), bands);
            filed_.cell.resize(seeds_.size());
            run_in_parallel(run, parts.size(), [&](std::size_t k) {
                point_grid_cells(grid_, seeds_, parts[k].begin, parts[k].end, filed_.cell);
                list_part_by_band(filed_.cell, parts[k].begin, parts[k].end, k, bands);
            });
            size_filing(grid_, seeds_.size(), filed_);
            run_in_parallel(run, team, [&](std::size_t b) { file_band(seeds_, filed_, bands, b); });
        });
    }

private:
    const PointGrid& grid_;
    std::span<const SeedPoint> seeds_;
    FiledPoints own_;
    FiledPoints& filed_;
    std::once_flag once_;
};

// The distances of the candidates of one range; `active` gets those at least the limit from every
// seed, in order.
void v5_initial_distances_of(std::span<const SeedPoint> candidates, ItemRange range, const PointGrid& grid,
                             std::span<const SeedPoint> seeds, double squared_limit, SeedFiling& filing,
                             ActiveCandidates& active) {
    const std::uint32_t* start = nullptr;
    const SeedPoint* position = nullptr;
    const std::uint32_t* index_of = nullptr;
    const SeedPoint* const seed = seeds.data();
    const std::size_t seed_count = seeds.size();
    // No seed yet: a NaN stopper is never closer than the limit. The first seed is tried after it (the
    // lattice starts in the corner where the scan starts).
    SeedPoint stopper{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    std::size_t stopper_index = std::numeric_limits<std::size_t>::max();  // its place in the seed list
    std::vector<std::uint32_t> row_before, row_now;  // the seeds that answered, in order
    std::size_t next_before = 0;
    double row_y = 0.0;
    const SeedPoint* const candidate = candidates.data();
    const std::size_t n = range.end;
    std::size_t c = range.begin;
    while (c < n) {
        // The candidates the last stopping seed answers for, one after another.
        while (c < n) {
            if (!(v5_squared_distance(candidate[c], stopper) < squared_limit)) break;
            ++c;
        }
        if (c == n) break;
        const SeedPoint p = candidate[c];
        if (p.y != row_y || c == range.begin) {
            row_y = p.y;
            std::swap(row_before, row_now);
            row_now.clear();
            next_before = 0;
        }
        // The lattice lays each of its rows out left to right, so the seed after the stopper in the
        // list is most often the one that covers the row further on.
        if (stopper_index + 1 < seed_count) {  // none yet: + 1 wraps to the first seed
            if (v5_squared_distance(p, seed[stopper_index + 1]) < squared_limit) {
                stopper = seed[++stopper_index];
                row_now.push_back(static_cast<std::uint32_t>(stopper_index));
                ++c;
                continue;
            }
        }
        bool answered = false;
        for (std::size_t k = next_before; k < row_before.size() && k < next_before + 2; ++k) {
            if (v5_squared_distance(p, seed[row_before[k]]) < squared_limit) {
                stopper_index = row_before[k];
                stopper = seed[stopper_index];
                row_now.push_back(row_before[k]);
                next_before = k + 1;
                answered = true;
                break;
            }
        }
        if (answered) {
            ++c;
            continue;
        }
        if (start == nullptr) {
            const FiledPoints& filed = filing.filed();
            start = filed.start.data();
            position = filed.position.data();
            index_of = filed.index.data();
        }
        const PointGridCell cell = point_grid_cell(grid, p.x, p.y);
        const std::uint64_t cx0 = cell.cx >= 2 ? cell.cx - 2 : 0;
        const std::uint64_t cx1 = std::min(cell.cx + 2, grid.columns - 1);
        double best = 1e18;
        bool stopped = false;
        for (const int dy : {0, -1, 1, -2, 2}) {
            if ((dy < 0 && cell.cy < static_cast<std::uint64_t>(-dy)) ||
                cell.cy + static_cast<std::uint64_t>(static_cast<std::int64_t>(dy)) >= grid.rows) {
                continue;
            }
            const std::uint64_t row = (cell.cy + static_cast<std::uint64_t>(static_cast<std::int64_t>(dy))) * grid.columns;
            const std::uint32_t from = start[row + cx0];
            for (std::uint32_t at = start[row + cx1 + 1]; at-- > from;) {
                const double d = v5_squared_distance(p, position[at]);
                if (d < squared_limit) {
                    best = d;
                    stopper = position[at];
                    stopper_index = index_of[at];
                    stopped = true;
                    break;
                }
                best = d < best ? d : best;
            }
            if (stopped) break;
        }
        if (stopped) {
            row_now.push_back(static_cast<std::uint32_t>(stopper_index));
        } else if (best >= squared_limit) {
            active.at.push_back(p);
            active.distance.push_back(best);
        }
        ++c;
    }
}

// The candidates still at least the limit from every seed and their distances, over candidates in
// parts (one list as the parts laid end to end). The ranges are cut over the whole of them; a range
// works each part's share of it on its own, from a fresh start.
ActiveCandidates v5_initial_distances(std::span<const std::span<const SeedPoint>> parts, const PointGrid& grid,
                                      std::span<const SeedPoint> seeds, double squared_limit,
                                      const FillWorkers& workers, const ParallelRun& run) {
    std::size_t n = 0;
    for (const std::span<const SeedPoint> part : parts) n += part.size();
    SeedFiling filing(grid, seeds, workers.filing);
    const auto distances_of = [&](ItemRange range, ActiveCandidates& found) {
        std::size_t first = 0;  // the part's first candidate in the whole
        for (const std::span<const SeedPoint> part : parts) {
            if (first >= range.end) break;
            const std::size_t from = std::max(range.begin, first);
            const std::size_t to = std::min(range.end, first + part.size());
            if (from < to) {
                v5_initial_distances_of(part, ItemRange{from - first, to - first}, grid, seeds, squared_limit, filing,
                                        found);
            }
            first += part.size();
        }
    };
    ActiveCandidates active;
    const std::vector<ItemRange> ranges = nextgen_item_ranges(n, workers.least_candidates, workers.count);
    if (ranges.size() <= 1) {
        distances_of(ItemRange{0, n}, active);
        return active;
    }
    if (seeds.size() >= workers.least_seeds_filed_together) filing.file_together(ranges.size(), run);
    std::vector<ActiveCandidates> found(ranges.size());
    run_in_parallel(run, ranges.size(), [&](std::size_t k) { distances_of(ranges[k], found[k]); });
    for (const ActiveCandidates& range_active : found) {
        active.at.insert(active.at.end(), range_active.at.begin(), range_active.at.end());
        active.distance.insert(active.distance.end(), range_active.distance.begin(), range_active.distance.end());
    }
    return active;
}

// The active candidate with the largest distance; the later one on equal distance.
std::size_t v5_farthest(const ActiveCandidates& active) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < active.distance.size(); ++k) {
        if (active.distance[k] >= active.distance[best]) best = k;
    }
    return best;
}

// Lowers the distances against p and keeps, in order, the candidates still at least the limit away.
void v5_lower_and_filter(ActiveCandidates& active, const SeedPoint& p, double squared_limit) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < active.at.size(); ++k) {
        const double d = v5_squared_distance(active.at[k], p);
        const double lowered = d < active.distance[k] ? d : active.distance[k];
        if (lowered >= squared_limit) {
            active.at[kept] = active.at[k];
            active.distance[kept] = lowered;
            ++kept;
        }
    }
    active.at.resize(kept);
    active.distance.resize(kept);
}

void fill_first_over(std::span<const std::span<const SeedPoint>> parts, const PlacementParams& params,
                     SeedList& seeds, const FillWorkers& workers, const ParallelRun& run) {
    // The distances file the seeds by the grid's cells themselves; its lists are not needed.
    const PointGrid grid = point_grid_cells_only(1.1 * params.P, params.width, params.height);
    const double spacing = 0.88 * params.P;
    const double limit = spacing * spacing;
    ActiveCandidates active = v5_initial_distances(parts, grid, seeds, limit, workers, run);
    for (int added = 0; added < 800 && !active.at.empty(); ++added) {
        const SeedPoint chosen = active.at[v5_farthest(active)];
        seeds.push_back(chosen);
        v5_lower_and_filter(active, chosen, limit);
    }
}

void fill_second_over(std::span<const std::span<const SeedPoint>> parts, std::span<const float> fill,
                      const PlacementParams& params, SeedList& seeds, const FillWorkers& workers,
                      const ParallelRun& run) {
    PointGrid grid = point_grid_cells_only(1.1 * params.P, params.width, params.height);
    // The grid keeps the seeds of the start (indices below their count); the seeds added here are seen
    // through the candidate distances and the pass list. Only the mirror test reads its lists (the
    // distances file the seeds by its cells themselves), and most designs' mirrors fail the tests
    // before it: the lists, heads and all, are made at the first mirror that reaches it.
    const std::size_t start_seeds = seeds.size();
    bool grid_filled = false;
    const double spacing = 1.006 * params.P;
    const double limit = spacing * spacing;
    ActiveCandidates active = v5_initial_distances(parts, grid, seeds, limit, workers, run);
    std::vector<SeedPoint> pass;
    for (int step = 0; step < 600 && !active.at.empty(); ++step) {
        const SeedPoint c = active.at[v5_farthest(active)];
        SeedPoint to_add[2] = {c, c};
        int count = 1;
        if (params.symmetric) {
            const SeedPoint m{2.0 * params.axis_x - c.x, c.y};
            if (std::fabs(m.x - c.x) >= spacing && inside_frame_band(params, m.x, m.y) &&
                sample_raster_bilinear(fill, params, m.x, m.y) >= params.t) {
                if (!grid_filled) {
                    fill_point_grid(grid, std::span<const SeedPoint>(seeds.data(), start_seeds));
                    grid_filled = true;
                }
                bool clear = true;
                grid_point_is_clear(grid, seeds, m.x, m.y, limit, clear);
                if (clear && v5_clear_of_list(pass, m, limit)) to_add[count++] = m;
            }
        }
        for (int k = 0; k < count; ++k) {
            seeds.push_back(to_add[k]);
            pass.push_back(to_add[k]);
            v5_lower_and_filter(active, to_add[k], limit);
        }
    }
}

std::vector<std::span<const SeedPoint>> part_views(const GapCandidateParts& candidates) {
    return std::vector<std::span<const SeedPoint>>(candidates.parts.begin(), candidates.parts.end());
}

}  // namespace

void farthest_point_fill_first(std::span<const SeedPoint> candidates, const PlacementParams& params, SeedList& seeds,
                               const FillWorkers& workers, const ParallelRun& run) {
    if (candidates.empty()) return;
    fill_first_over(std::span<const std::span<const SeedPoint>>(&candidates, 1), params, seeds, workers, run);
}

void farthest_point_fill_first(const GapCandidateParts& candidates, const PlacementParams& params, SeedList& seeds,
                               const FillWorkers& workers, const ParallelRun& run) {
    if (candidates.empty()) return;
    fill_first_over(part_views(candidates), params, seeds, workers, run);
}

void farthest_point_fill_second(std::span<const SeedPoint> candidates, std::span<const float> fill,
                                const PlacementParams& params, SeedList& seeds, const FillWorkers& workers,
                                const ParallelRun& run) {
    if (candidates.empty()) return;
    fill_second_over(std::span<const std::span<const SeedPoint>>(&candidates, 1), fill, params, seeds, workers, run);
}

void farthest_point_fill_second(const GapCandidateParts& candidates, std::span<const float> fill,
                                const PlacementParams& params, SeedList& seeds, const FillWorkers& workers,
                                const ParallelRun& run) {
    if (candidates.empty()) return;
    fill_second_over(part_views(candidates), fill, params, seeds, workers, run);
}

}  // namespace corv
