#include "filled/relaxation.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "common/safe_hypot.hpp"
#include "common/scoped_workers.hpp"

namespace corv {
namespace {

// The first failure of stones [begin, end), computed in index order into proposals.
std::optional<std::string> relax_range(std::size_t begin, std::size_t end, const std::vector<Stone>& old_stones,
                                       const std::vector<PlanePoint>& snapshot, const CellGrid& grid,
                                       const FillContext& context, std::vector<Stone>& proposals) {
    RelaxScratch scratch;
    scratch.candidates.reserve(64);
    scratch.neighbors.reserve(32);
    for (std::size_t j = begin; j < end; ++j) {
        if ((j - begin) % kRelaxationCancelStride == 0 && filled_cancel_requested(context)) {
            return std::string(kFilledCancelled);
        }
        auto proposal = relax_stone_v3(j, old_stones[j], old_stones, snapshot, grid, context, scratch);
        if (!proposal) return std::move(proposal.error());
        proposals[j] = *proposal;
    }
    return std::nullopt;
}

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

std::expected<Stone, std::string> relax_stone_v3(std::size_t j, const Stone& stone, const std::vector<Stone>& old_stones,
                                                 const std::vector<PlanePoint>& snapshot, const CellGrid& grid,
                                                 const FillContext& context, RelaxScratch& scratch) {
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
    query_cell_grid(grid, u.x, u.y, candidate_radius, scratch.candidates);
    scratch.neighbors.clear();
    for (const std::uint64_t k : scratch.candidates) {
        if (k == j) continue;
        const double dx = u.x - snapshot[k].x;
        const double dy = u.y - snapshot[k].y;
        if (std::isnan(dx) || std::isnan(dy)) continue;
        if (dx * dx + dy * dy >= a_gate) continue;
        const double d = safe_hypot(dx, dy);
        if (d < a) scratch.neighbors.push_back({k, dx, dy, d});
    }
    // A stable insertion sort: the lists are short, and it needs no buffer (std::stable_sort allocates).
    auto& list = scratch.neighbors;
    for (std::size_t i = 1; i < list.size(); ++i) {
        const RelaxNeighbor moving = list[i];
        std::size_t at = i;
        while (at > 0 && moving.d < list[at - 1].d) {
            list[at] = list[at - 1];
            --at;
        }
        list[at] = moving;
    }

    double fx = 0.0;
    double fy = 0.0;
    for (std::size_t place = 0; place < scratch.neighbors.size(); ++place) {
        const RelaxNeighbor& nb = scratch.neighbors[place];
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
        for (const std::uint64_t k : scratch.candidates) {
            if (k == j) continue;
            const double wx = snapshot[k].x - u.x;
            const double wy = snapshot[k].y - u.y;
            if (!(wx * wx + wy * wy <= outward_gate)) continue;
            if (-(wx * hit.normal_x + wy * hit.normal_y) > outward_depth && safe_hypot(wx, wy) < outward_reach) {
                apply = hit.distance < close_to_outline;
                break;
            }
        }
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

std::expected<void, std::string> relax_filled_v3(std::vector<Stone>& stones, FillContext& context,
                                                 std::uint64_t iterations, std::size_t processors) {
    const std::size_t n = stones.size();
    const std::size_t workers = relaxation_workers(n, processors);
    CellGrid grid = new_cell_grid(1.5 * context.pitch, context.width, context.height, n);
    std::vector<PlanePoint> snapshot;
    snapshot.reserve(n);
    std::vector<Stone> proposals(n);
    // Steps 1 and 2 of an iteration: the counters, then the snapshot and the grid.
    auto begin_iteration = [&]() -> std::optional<std::string> {
        ++context.work;
        if (filled_cancel_requested(context)) return std::string(kFilledCancelled);
        if (context.work > kFilledWorkBudget || context.work + n > kFilledWorkBudget) {
            return std::string(kFilledBudgetExceeded);
        }
        snapshot.clear();
        for (const Stone& stone : stones) snapshot.push_back({stone.x, stone.y});
        rebuild_cell_grid(grid, snapshot);
        return std::nullopt;
    };
    // With workers, the snapshot and the cells of the next iteration are the proposals' positions,
    // worked out by each worker for its own range once the range is done: the calling thread is left
    // with the filing alone between two iterations.
    std::vector<PlanePoint> next_snapshot;
    std::vector<std::int64_t> next_cells;
    bool next_ready = false;
    auto begin_threaded_iteration = [&]() -> std::optional<std::string> {
        if (!next_ready) return begin_iteration();
        ++context.work;
        if (filled_cancel_requested(context)) return std::string(kFilledCancelled);
        if (context.work > kFilledWorkBudget || context.work + n > kFilledWorkBudget) {
            return std::string(kFilledBudgetExceeded);
        }
        snapshot.swap(next_snapshot);
        rebuild_cell_grid(grid, snapshot, next_cells);
        return std::nullopt;
    };
    auto end_iteration = [&] {
        context.work += n;
        stones.swap(proposals);
    };
    if (workers < 2) {
        for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
            if (auto failure = begin_iteration()) return std::unexpected(std::move(*failure));
            if (auto failure = relax_range(0, n, stones, snapshot, grid, context, proposals)) {
                return std::unexpected(std::move(*failure));
            }
            end_iteration();
        }
        return {};
    }
    // One team of workers for every iteration, range k always on worker k: the iterations follow each
    // other closely, and waking a fresh set of threads for each cost as much as a fifth of one.
    const std::vector<ItemRange> ranges = cut_into_ranges(n, workers);
    next_snapshot.resize(n);
    next_cells.resize(n);
    std::vector<std::optional<std::string>> results(ranges.size());
    std::optional<std::string> failure;
    const FillContext& shared = context;
    try {
        run_scoped_rounds(
            ranges.size(),
            [&](std::size_t k) {
                results[k] = relax_range(ranges[k].begin, ranges[k].end, stones, snapshot, grid, shared, proposals);
                if (results[k]) return;
                for (std::size_t j = ranges[k].begin; j < ranges[k].end; ++j) {
                    next_snapshot[j] = {proposals[j].x, proposals[j].y};
                    next_cells[j] = cell_grid_dense_cell(grid, proposals[j].x, proposals[j].y);
                }
            },
            [&](const std::function<void()>& run_round) {
                for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
                    failure = begin_threaded_iteration();
                    if (failure) return;
                    run_round();
                    next_ready = true;
                    for (auto& result : results) {  // the first failure in range order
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
