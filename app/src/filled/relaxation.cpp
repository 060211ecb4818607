#include "filled/relaxation.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/safe_hypot.hpp"
#include "common/scoped_workers.hpp"
#include "filled/band_filing.hpp"

namespace corv {
namespace {

bool inside_margin(double x, double y, double r, double W, double H) {
    return r <= x && x <= W - r && r <= y && y <= H - r;  // NaN fails every comparison
}

}  // namespace

std::size_t relaxation_workers(std::size_t n, std::size_t processors) {
    std::size_t t = processors == 0 ? 1 : processors;
    t = std::min(t, kRelaxationMaxWorkers);
    t = std::min(t, n / kRelaxationStonesPerWorker + (n % kRelaxationStonesPerWorker != 0 ? 1 : 0));
    if (n < kRelaxationThreadedMinimum || t < 2) return 1;
    return t;
}

namespace {

// keep(k, dx, dy) when (u.x - v.x)^2 + (u.y - v.y)^2 is below the gate (a NaN difference fails).
template <class Keep>
inline void keep_within_gate(std::uint64_t k, const PlanePoint& u, const PlanePoint& v, double gate, Keep keep) {
    const double dx = u.x - v.x;
    const double dy = u.y - v.y;
    if (dx * dx + dy * dy < gate) keep(k, dx, dy);
}

// The linked filing's window, as query_cell_grid lists it.
struct WindowCandidates {
    const CellGrid& grid;
    const std::vector<PlanePoint>& snapshot;
    std::vector<std::uint64_t>& found;
    void find(const PlanePoint& u, double radius, double) { query_cell_grid(grid, u.x, u.y, radius, found); }
    std::size_t count() const { return found.size(); }
    template <class F>
    void each(F f) const {
        for (const std::uint64_t k : found) {
            if (f(k, snapshot[k])) return;
        }
    }
    // keep(k, dx, dy) for each candidate within the gate.
    template <class Keep>
    void gated(const PlanePoint& u, double gate, Keep keep) const {
        for (const std::uint64_t k : found) keep_within_gate(k, u, snapshot[k], gate, keep);
    }
};

// The same candidates from the cell-ordered filing, less the cells wholly beyond the reach: the
// candidates left out fail the neighbour gate and the outward one (the smaller), so every test, sum
// and break sees the same stones in the same order.
struct RunCandidates {
    const CellGrid& grid;
    const CellRuns& runs;
    std::vector<CellRun>& found;
    std::size_t listed = 0;
    void find(const PlanePoint& u, double radius, double reach) {
        cell_runs_near(grid, runs, u.x, u.y, radius, reach, found);
        listed = 0;
        for (const CellRun& run : found) listed += run.end - run.begin;
    }
    std::size_t count() const { return listed; }
    template <class F>
    void each(F f) const {
        const std::uint32_t* item = runs.item.data();
        const PlanePoint* point = runs.point.data();
        for (const CellRun& run : found) {
            for (std::uint32_t r = run.begin; r < run.end; ++r) {
                if (f(item[r], point[r])) return;
            }
        }
    }
    // As WindowCandidates::gated; two candidates at a time, x and y side by side, each lane the
    // scalar's differences, squares and sum (x^2 + y^2).
    template <class Keep>
    void gated(const PlanePoint& u, double gate, Keep keep) const {
        const std::uint32_t* item = runs.item.data();
        const PlanePoint* point = runs.point.data();
#if defined(__SSE2__)
        const __m128d centre = _mm_set_pd(u.y, u.x);
        const __m128d gates = _mm_set1_pd(gate);
#endif
        for (const CellRun& run : found) {
            std::uint32_t r = run.begin;
#if defined(__SSE2__)
            for (; r + 2 <= run.end; r += 2) {
                const __m128d d0 = _mm_sub_pd(centre, _mm_loadu_pd(&point[r].x));
                const __m128d d1 = _mm_sub_pd(centre, _mm_loadu_pd(&point[r + 1].x));
                const __m128d s0 = _mm_mul_pd(d0, d0);
                const __m128d s1 = _mm_mul_pd(d1, d1);
                const __m128d sums = _mm_add_pd(_mm_unpacklo_pd(s0, s1), _mm_unpackhi_pd(s0, s1));
                const int below = _mm_movemask_pd(_mm_cmplt_pd(sums, gates));
                if (below == 0) continue;
                if (below & 1) keep(item[r], _mm_cvtsd_f64(d0), _mm_cvtsd_f64(_mm_unpackhi_pd(d0, d0)));
                if (below & 2) keep(item[r + 1], _mm_cvtsd_f64(d1), _mm_cvtsd_f64(_mm_unpackhi_pd(d1, d1)));
            }
#endif
            for (; r < run.end; ++r) keep_within_gate(item[r], u, point[r], gate, keep);
        }
    }
};

// The proposal of stone j with its candidates from `candidates`: find(u, radius, reach) gathers them,
// each(f) hands f every candidate (index, snapshot position) in the filing's order until f says stop.
template <class Candidates>
std::expected<Stone, std::string> relax_stone_from(std::size_t j, const Stone& stone, const std::vector<Stone>& old_stones,
                                                   const std::vector<PlanePoint>& snapshot, const FillContext& context,
                                                   RelaxScratch& scratch, Candidates& candidates) {
    const double p = context.pitch;
    const double s = 1.012 * p;
    const double a = 1.8 * s;
    const double a_gate = (a + 1e-9) * (a + 1e-9);
    const double candidate_radius = 2.0 * p;
    const double outline_reach = 1.05 * p;
    const double outward_depth = 0.3 * p;
    const double outward_reach = 1.3 * p;
    const double outward_gate = (outward_reach + 1e-11) * (outward_reach + 1e-11);
    const double close_to_outline = 0.6 * p;
    const double largest_step = 0.2 * p;
    const bool home_rule = context.space_x != 0.0 || context.space_y != 0.0;
    const double r = context.hole_radius;
    const double W = context.width;
    const double H = context.height;

    const PlanePoint u = snapshot[j];
    candidates.find(u, candidate_radius, a + 1e-9);
    // The neighbours nearest first, each put in its place as it is found: the stable insertion sort
    // of the list in the order found, without a second pass. The scratch list only grows (to the
    // most candidates a stone has had); `count` of it are this stone's.
    if (scratch.neighbors.size() < candidates.count()) scratch.neighbors.resize(candidates.count());
    RelaxNeighbor* const list = scratch.neighbors.data();
    std::size_t count = 0;
    // The constants by value: the stores into the list may not alias them, so they stay in registers.
    // The gate fails for a NaN difference too (its sum is NaN), as the walk's NaN test did.
    candidates.gated(u, a_gate, [&count, list, a, j](std::uint64_t k, double dx, double dy) {
        if (k == j) return;
        const double d = safe_hypot(dx, dy);
        if (!(d < a)) return;
        std::size_t place = count++;
        while (place > 0 && d < list[place - 1].d) {
            list[place] = list[place - 1];
            --place;
        }
        list[place] = {k, dx, dy, d};
    });

    double fx = 0.0;
    double fy = 0.0;
    for (std::size_t place = 0; place < count; ++place) {
        const RelaxNeighbor& nb = list[place];
        const double ex = nb.dx / nb.d;
        const double ey = nb.dy / nb.d;
        if (nb.d > 1e-8 && nb.d < s) {
            const double push = 0.52 * (s - nb.d);
            fx = fx + push * ex;
            fy = fy + push * ey;
        } else if (place < 6) {
            double rest = s;
            if (home_rule) {
                const Stone& other = old_stones[nb.index];
                rest = safe_hypot(stone.home_x - other.home_x, stone.home_y - other.home_y);
            }
            if (std::isnan(rest)) continue;
            const double stretch = nb.d - rest;
            const double pull = 0.035 * (stretch > 0.0 ? stretch : 0.0);
            fx = fx - pull * ex;
            fy = fy - pull * ey;
        }
    }

    const BoundaryHit hit = nearest_segment_point_v3(context.region.segment_grid, u.x, u.y, candidate_radius);
    if (hit.found && hit.distance < outline_reach) {
        bool apply = true;
        candidates.each([&apply, u, hit, outward_gate, outward_depth, outward_reach, close_to_outline,
                         j](std::uint64_t k, const PlanePoint& at) {
            const double wx = at.x - u.x;
            const double wy = at.y - u.y;
            if (!(wx * wx + wy * wy <= outward_gate)) return false;
            if (k == j) return false;
            if (-(wx * hit.normal_x + wy * hit.normal_y) > outward_depth && safe_hypot(wx, wy) < outward_reach) {
                apply = hit.distance < close_to_outline;
                return true;
            }
            return false;
        });
        if (apply) {
            const double inset = 0.08 * p;
            fx = fx + 0.4 * (hit.x + inset * hit.normal_x - u.x);
            fy = fy + 0.4 * (hit.y + inset * hit.normal_y - u.y);
        }
    }

    if (!std::isfinite(fx) || !std::isfinite(fy)) return std::unexpected(std::string(kRelaxationNonFinite));

    const double L = safe_hypot(fx, fy);
    const double factor = L > largest_step ? largest_step / L : 1.0;
    double cx = u.x + factor * fx;
    double cy = u.y + factor * fy;
    cx = std::min(std::max(cx, r), W - r);
    cy = std::min(std::max(cy, r), H - r);

    if (hit.found && hit.distance < 2.0 * p && !region_contains(context.region, cx, cy)) {
        const BoundaryHit back = nearest_segment_point_v3(context.region.segment_grid, cx, cy, candidate_radius);
        if (back.found) {
            cx = back.x + 0.0003 * back.normal_x;
            cy = back.y + 0.0003 * back.normal_y;
        }
        if (!inside_margin(cx, cy, r, W, H) || !region_contains(context.region, cx, cy)) {
            cx = u.x;
            cy = u.y;
        }
    }
    return Stone{cx, cy, stone.home_x, stone.home_y};
}


// The first failure of stones [begin, end), computed in index order into proposals; the candidates
// from `runs` when the iteration filed them so, from the grid's lists otherwise.
std::optional<std::string> relax_range(std::size_t begin, std::size_t end, const std::vector<Stone>& old_stones,
                                       const std::vector<PlanePoint>& snapshot, const CellGrid& grid,
                                       const CellRuns* runs, const FillContext& context,
                                       std::vector<Stone>& proposals) {
    RelaxScratch scratch;
    scratch.candidates.reserve(64);
    scratch.neighbors.reserve(32);
    std::vector<CellRun> found;
    found.reserve(8);
    WindowCandidates window{grid, snapshot, scratch.candidates};
    for (std::size_t j = begin; j < end; ++j) {
        if ((j - begin) % kRelaxationCancelStride == 0 && filled_cancel_requested(context)) {
            return std::string(kFilledCancelled);
        }
        std::expected<Stone, std::string> proposal;
        if (runs != nullptr) {
            RunCandidates near{grid, *runs, found};
            proposal = relax_stone_from(j, old_stones[j], old_stones, snapshot, context, scratch, near);
        } else {
            proposal = relax_stone_from(j, old_stones[j], old_stones, snapshot, context, scratch, window);
        }
        if (!proposal) return std::move(proposal.error());
        proposals[j] = *proposal;
    }
    return std::nullopt;
}


}  // namespace

RelaxationBlocks::RelaxationBlocks(std::span<const ItemRange> ranges, std::size_t per_range) : cursors_(ranges.size()) {
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        cursors_[k].first = blocks_.size();
        for (const ItemRange& part : cut_into_ranges(ranges[k].end - ranges[k].begin, per_range)) {
            blocks_.push_back({ranges[k].begin + part.begin, ranges[k].begin + part.end});
        }
        cursors_[k].end = blocks_.size();
    }
    reset();
}

void RelaxationBlocks::reset() noexcept {
    for (Cursor& cursor : cursors_) cursor.next.store(cursor.first, std::memory_order_relaxed);
}

bool RelaxationBlocks::take(std::size_t k, std::size_t& q) noexcept {
    const std::size_t count = cursors_.size();
    for (std::size_t step = 0; step < count; ++step) {
        Cursor& cursor = cursors_[(k + step) % count];
        // A range already taken up is only read, so the workers still on it keep its line.
        if (cursor.next.load(std::memory_order_relaxed) >= cursor.end) continue;
        const std::size_t at = cursor.next.fetch_add(1, std::memory_order_relaxed);
        if (at < cursor.end) {
            q = at;
            return true;
        }
    }
    return false;
}

void file_cell_runs_band(const std::vector<PlanePoint>& points, std::span<const std::int64_t> cells, CellRuns& runs,
                         const FilingBands& bands, std::size_t b) {
    const std::uint32_t first = bands.edges[b];
    const std::uint32_t end = bands.edges[b + 1];
    // The band's places follow the points of the bands before it; each cell is counted in its start,
    // which the walk back over the band's points brings down to the cell's first place, so that a
    // cell's items ascend.
    std::uint32_t* const start = runs.start.data();
    std::fill(start + first, start + end, 0U);
    count_band_points(bands, b, cells.data(), start);
    std::uint32_t running = places_below_band(bands, b);
    for (std::uint32_t c = first; c < end; ++c) {
        running += start[c];
        start[c] = running;
    }
    std::uint32_t* const item = runs.item.data();
    PlanePoint* const point = runs.point.data();
    place_band_points_back(bands, b, cells.data(), start, [&](std::uint32_t i, std::uint32_t at) {
        item[at] = i;
        point[at] = points[i];
    });
}

std::expected<Stone, std::string> relax_stone_v3(std::size_t j, const Stone& stone, const std::vector<Stone>& old_stones,
                                                 const std::vector<PlanePoint>& snapshot, const CellGrid& grid,
                                                 const FillContext& context, RelaxScratch& scratch) {
    WindowCandidates candidates{grid, snapshot, scratch.candidates};
    return relax_stone_from(j, stone, old_stones, snapshot, context, scratch, candidates);
}

std::expected<void, std::string> relax_filled_v3(std::vector<Stone>& stones, FillContext& context,
                                                 std::uint64_t iterations, std::size_t processors) {
    const std::size_t n = stones.size();
    const std::size_t workers = relaxation_workers(n, processors);
    CellGrid grid = new_cell_grid(1.5 * context.pitch, context.width, context.height, n);
    std::vector<PlanePoint> snapshot;
    snapshot.reserve(n);
    std::vector<Stone> proposals(n);
    // The filing of an iteration: cell after cell while every stone lies in the grid's dense block
    // (the candidates then come in runs of the snapshot's positions), the grid's lists otherwise.
    CellRuns cell_runs;
    const CellRuns* runs = nullptr;
    std::vector<std::int64_t> cells;
    const auto file = [&](std::span<const std::int64_t> known) {
        if (file_cell_runs(grid, snapshot, known, cell_runs)) {
            runs = &cell_runs;
        } else {
            runs = nullptr;
            rebuild_cell_grid(grid, snapshot, known);
        }
    };
    // Step 1 of an iteration: the counters.
    const auto count_iteration = [&]() -> std::optional<std::string> {
        ++context.work;
        if (filled_cancel_requested(context)) return std::string(kFilledCancelled);
        if (context.work > kFilledWorkBudget || context.work + n > kFilledWorkBudget) {
            return std::string(kFilledBudgetExceeded);
        }
        return std::nullopt;
    };
    // Steps 1 and 2 of an iteration: the counters, then the snapshot and the grid.
    auto begin_iteration = [&]() -> std::optional<std::string> {
        if (auto failure = count_iteration()) return failure;
        snapshot.clear();
        for (const Stone& stone : stones) snapshot.push_back({stone.x, stone.y});
        cells.resize(n);
        for (std::size_t i = 0; i < n; ++i) cells[i] = cell_grid_dense_cell(grid, snapshot[i].x, snapshot[i].y);
        file(cells);
        return std::nullopt;
    };
    // With workers, the snapshot and the cells of the next iteration are the proposals' positions,
    // worked out by each worker for its own range once the range is done.
    std::vector<PlanePoint> next_snapshot;
    std::vector<std::int64_t> next_cells;
    bool next_ready = false;
    auto end_iteration = [&] {
        context.work += n;
        stones.swap(proposals);
    };
    if (workers < 2) {
        for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
            if (auto failure = begin_iteration()) return std::unexpected(std::move(*failure));
            if (auto failure = relax_range(0, n, stones, snapshot, grid, runs, context, proposals)) {
                return std::unexpected(std::move(*failure));
            }
            end_iteration();
        }
        return {};
    }
    // One team of workers for every iteration, member k starting on range k: the iterations follow
    // each other closely, and waking a fresh set of threads for each cost as much as a fifth of one.
    const std::vector<ItemRange> ranges = cut_into_ranges(n, workers);
    // The ranges in blocks, each block a part of the banded filing: a worker that ends its range
    // early takes blocks left of another's, so that the slowest processor no longer sets the pace.
    RelaxationBlocks blocks(ranges, kRelaxationBlocksPerRange);
    const std::size_t parts = blocks.count();
    next_snapshot.resize(n);
    next_cells.resize(n);
    std::vector<std::optional<std::string>> results(parts);
    std::optional<std::string> failure;
    const FillContext& shared = context;
    // The filing between two iterations is shared out over the team as well, in bands of cells that
    // held about as many stones each in the filing before (any cut files the same): on the calling
    // thread it took a sixth of an iteration's wall, most of it waiting for the cells and positions
    // the workers had just written. Each block of stones lists them by band once it has moved them,
    // as a part of its own; one with a stone off the grid's dense block has the iteration filed on
    // the calling thread as before.
    const std::size_t team = ranges.size();
    const std::size_t cell_count = grid.columns * grid.rows;
    const bool banded = n <= std::numeric_limits<std::uint32_t>::max();
    FilingBands bands;
    std::vector<char> off_block(parts, 0);
    const auto share_bands = [&] {
        if (runs != nullptr) {
            share_filing_bands(std::span<const std::uint32_t>(cell_runs.start), team, parts, bands);
            return;
        }
        // Lists: no count of the cells' stones to go by.
        bands.edges.resize(team + 1);
        for (std::size_t b = 0; b <= team; ++b) bands.edges[b] = static_cast<std::uint32_t>(cell_count * b / team);
        bands.listed.resize(parts);
        bands.band_start.resize(parts);
        bands.band_of.resize(parts);
    };
    bool filing_round = false;
    const auto begin_threaded_iteration = [&](const std::function<void()>& run_round) -> std::optional<std::string> {
        if (!next_ready) {
            auto failure = begin_iteration();
            share_bands();
            return failure;
        }
        if (auto failure = count_iteration()) return failure;
        snapshot.swap(next_snapshot);
        if (!banded || std::any_of(off_block.begin(), off_block.end(), [](char off) { return off != 0; })) {
            file(next_cells);
        } else {
            cell_runs.start.resize(cell_count + 1);
            cell_runs.start[cell_count] = static_cast<std::uint32_t>(n);
            cell_runs.item.resize(n);
            cell_runs.point.resize(n);
            filing_round = true;
            run_round();
            filing_round = false;
            runs = &cell_runs;
        }
        share_bands();
        return std::nullopt;
    };
    try {
        run_scoped_rounds(
            ranges.size(),
            [&](std::size_t k) {
                if (filing_round) {
                    file_cell_runs_band(snapshot, next_cells, cell_runs, bands, k);
                    return;
                }
                std::size_t q = 0;
                while (blocks.take(k, q)) {
                    const ItemRange block = blocks.block(q);
                    results[q] = relax_range(block.begin, block.end, stones, snapshot, grid, runs, shared, proposals);
                    if (results[q]) continue;
                    bool off = false;
                    for (std::size_t j = block.begin; j < block.end; ++j) {
                        next_snapshot[j] = {proposals[j].x, proposals[j].y};
                        next_cells[j] = cell_grid_dense_cell(grid, proposals[j].x, proposals[j].y);
                        off = off || next_cells[j] < 0;
                    }
                    off_block[q] = off ? 1 : 0;
                    if (!off && banded) list_part_by_band(next_cells, block.begin, block.end, q, bands);
                }
            },
            [&](const std::function<void()>& run_round) {
                for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
                    failure = begin_threaded_iteration(run_round);
                    if (failure) return;
                    blocks.reset();
                    run_round();
                    next_ready = true;
                    for (auto& result : results) {  // the first failure in stone order
                        if (result) {
                            failure = std::move(result);
                            return;
                        }
                    }
                    end_iteration();
                }
            });
    } catch (...) {
        return std::unexpected("Native relaxation worker failed: " + worker_failure_text(std::current_exception()));
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

std::expected<void, std::string> relax_filled_v3(std::vector<Stone>& stones, FillContext& context,
                                                 std::uint64_t iterations) {
    return relax_filled_v3(stones, context, iterations, reported_processor_count());
}

}  // namespace corv
