/*
 * Builds the neighbour pairs of a layout by looking up each stone's surroundings in a cell grid
 * and dropping pairs that are too long, have a third stone between them or cross outside the area.
 * One routine handles a range of stones and serves both paths. A single thread runs it over all
 * stones and charges the shared work counter directly, while workers only read the context and
 * count for themselves. The caller then merges links and counts range by range and applies the
 * budget.
 */
#include "filled/neighbor_links.hpp"

#include <algorithm>
#include <optional>

#include "common/safe_hypot.hpp"
#include "common/scoped_workers.hpp"
#include "filled/relaxation.hpp"

namespace corv {
namespace {

// When failure is set, links is incomplete and the callers discard it.
struct RangeLinks {
    std::vector<NeighborLink> links;
    std::uint64_t counted = 0;
    std::optional<std::string> failure;
};

// Stones [begin, end). With `shared_work` the context's counter is charged at every candidate (the
// single-thread path); otherwise the range keeps its own count and looks at the flag every 1024.
RangeLinks links_of_range(std::size_t begin, std::size_t end, const std::vector<PlanePoint>& positions,
                          const CellGrid& grid, const FillContext& context, std::uint64_t* shared_work) {
    const double reach = 1.65 * context.pitch;
    // The slack makes this squared test slightly too generous, so rounding cannot drop a pair that
    // the exact length test below would keep.
    const double gate = (reach + 1e-9) * (reach + 1e-9);
    RangeLinks out;
    // In a hexagonal layout a stone has six neighbours and each link is stored once, which makes
    // about three links per stone.
    out.links.reserve(3 * (end - begin));
    std::vector<std::uint64_t> candidates;
    candidates.reserve(64);
    for (std::size_t i = begin; i < end; ++i) {
        const PlanePoint a = positions[i];
        query_cell_grid(grid, a.x, a.y, reach, candidates);
        for (const std::uint64_t j : candidates) {
            // Each pair is handled from its lower index only, so it is charged and stored once.
            // This also skips the stone itself.
            if (j <= i) continue;
            if (shared_work != nullptr) {
                ++*shared_work;
                if (filled_cancel_requested(context)) {
                    out.failure = kFilledCancelled;
                    return out;
                }
                if (*shared_work > kFilledWorkBudget) {
                    out.failure = kFilledBudgetExceeded;
                    return out;
                }
            } else {
                // Workers run side by side, so they must not touch the shared counter. They do not
                // test the budget either; that happens at the merge.
                ++out.counted;
                if (out.counted % kLinkCancelStride == 0 && filled_cancel_requested(context)) {
                    out.failure = kFilledCancelled;
                    return out;
                }
            }
            const PlanePoint b = positions[j];
            const double dx = b.x - a.x;
            const double dy = b.y - a.y;
            if (dx * dx + dy * dy > gate || (dx == 0.0 && dy == 0.0)) continue;
            const double length = safe_hypot(dx, dy);
            if (length > reach || length < 1e-8) continue;
            // A third stone blocks the link when it is nearer to both ends than the link is long,
            // less 0.0003. For stones 4 apart in a square, the diagonal of 5.657 is blocked by a
            // corner at distance 4 from both ends. In an even triangle 4 is not below 3.9997, so
            // all three sides stay linked.
            const double o = length - 0.0003;
            // A link shorter than 0.0003 makes o negative, and squaring that would give a positive
            // gate. Clamping at zero avoids it.
            const double lifted = std::max(o + 1e-9, 0.0);
            const double q = lifted * lifted;
            bool blocked = false;
            // The list around a is enough: a blocker must be closer to a than the link length,
            // which is at most reach. Lower indices matter here, so this loop does not skip them.
            for (const std::uint64_t k : candidates) {
                if (k == i || k == j) continue;
                const PlanePoint c = positions[k];
                const double ax = c.x - a.x, ay = c.y - a.y;
                const double bx = c.x - b.x, by = c.y - b.y;
                if (ax * ax + ay * ay > q || bx * bx + by * by > q) continue;
                if (safe_hypot(ax, ay) < o && safe_hypot(bx, by) < o) {
                    blocked = true;
                    break;
                }
            }
            if (blocked) continue;
            if (!region_contains(context.region, (a.x + b.x) * 0.5, (a.y + b.y) * 0.5)) continue;
            out.links.push_back({i, j});
        }
    }
    return out;
}

}  // namespace

std::expected<std::vector<NeighborLink>, std::string> build_neighbor_links_v3(const std::vector<PlanePoint>& positions,
                                                                              FillContext& context,
                                                                              std::size_t processors) {
    const std::size_t n = positions.size();
    CellGrid grid = new_cell_grid(context.pitch, context.width, context.height, n);
    rebuild_cell_grid(grid, positions);
    const std::size_t workers = relaxation_workers(n, processors);
    if (workers < 2) {
        // Passing the context's own counter makes the budget and the cancel flag take effect at
        // every candidate.
        RangeLinks all = links_of_range(0, n, positions, grid, context, &context.work);
        if (all.failure) return std::unexpected(std::move(*all.failure));
        return std::move(all.links);
    }
    const FillContext& shared = context;
    auto outcome = run_scoped_ranges<RangeLinks>(n, workers, [&](const ItemRange& range) {
        return links_of_range(range.begin, range.end, positions, grid, shared, nullptr);
    });
    if (!outcome) return std::unexpected("Native neighbour link worker failed: " + worker_failure_text(outcome.error()));
    std::vector<NeighborLink> merged;
    // Appending the parts in range order keeps the links sorted by i, as on the single thread. The
    // first failed part decides the message.
    for (RangeLinks& part : *outcome) {
        if (part.failure) return std::unexpected(std::move(*part.failure));
        context.work += part.counted;
        // Tested after each part, so the budget holds for the sum of all ranges and not just for
        // one of them.
        if (context.work > kFilledWorkBudget) return std::unexpected(std::string(kFilledBudgetExceeded));
        merged.insert(merged.end(), part.links.begin(), part.links.end());
    }
    return merged;
}

std::expected<std::vector<NeighborLink>, std::string> build_neighbor_links_v3(const std::vector<PlanePoint>& positions,
                                                                              FillContext& context) {
    return build_neighbor_links_v3(positions, context, reported_processor_count());
}

}  // namespace corv
