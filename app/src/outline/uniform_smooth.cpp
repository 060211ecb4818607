/*
 * Lays evenly spaced stones around a closed ring and returns them as a loop route. The stone count
 * starts at what the pitch allows and falls until one of 24 starting phases fits among the placed
 * stones; the fitting phases of that count are scored by evenness and by closeness to placed
 * stones. The best one is then relaxed by sliding stones along the ring towards equal gaps. Trials
 * share one grid that is rolled back before each phase, and the relaxation works on a fresh grid.
 */
#include "outline/uniform_smooth.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <limits>

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/ring_arc.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

// The nearest placed stone (grid indices below `placed`) to any of the stones. Through the cells
// around each stone when they are at least a pitch wide, so that every placed stone closer than
// 1.25 pitch is met; by the full scan otherwise. Both give the same score.
double nearest_placed(OutlineRunContext& ctx, const ExactStoneGrid& grid, std::size_t placed,
                      std::span<const OutlinePoint> stones, double pitch) {
    // Stays infinite when nothing is met, which uniform_phase_score takes as no penalty.
    double best = INFINITY;
    std::uint64_t checks = 0;
    const double cell = static_cast<double>(grid.cell_size);
    // Cell sizes are in units of 0.0001 mm. For a 2 mm pitch the cell must be about 20000 units,
    // so a stone 1.25 pitch away is 25000 units off, at most two cells along either axis. Farther
    // stones may be missed, but they carry no penalty. A pitch that is not finite and positive
    // goes to the full scan.
    const bool by_cells = placed >= 32 && grid.stone_count() >= placed && std::isfinite(pitch) && pitch > 0 &&
                          grid.cell_size >= 16 && cell * 1.25 + 1e-8 >= 1.25 * pitch * 10000;
    if (by_cells) {
        const SharedGridBase* base = grid.base.get();
        for (const OutlinePoint& s : stones) {
            const Fixed4CellKey c = cell_key({fixed4(s.x), fixed4(s.y)}, grid.cell_size);
            for (int dx = -2; dx <= 2; ++dx) {
                for (int dy = -2; dy <= 2; ++dy) {
                    const Fixed4CellKey k{c.x + dx, c.y + dy};
                    const auto visit = [&](std::span<const std::size_t> list) {
                        for (const std::size_t j : list) {
                            // The grid also holds the trial's own stones, at indices from `placed`
                            // up; without this test each stone would find itself at distance 0.
                            if (j >= placed) continue;
                            ++checks;
                            best = std::min(best, point_distance(s, grid.point(j)));
                        }
                    };
                    // Base stones and the grid's own stones are filed separately, and the prefix
                    // can lie in either.
                    if (base != nullptr) visit(base->cell_stones(k));
                    visit(grid.cells.find(k));
                }
            }
        }
    } else {
        for (const OutlinePoint& s : stones) {
            for (std::size_t j = 0; j < placed; ++j) {
                ++checks;
                best = std::min(best, point_distance(s, grid.point(j)));
            }
        }
    }
    ctx.grid_profile.add(&TrialGridProfile::penalty_distance_checks, checks);
    return best;
}

}  // namespace

// The score is the standard deviation of the gaps over their mean, plus a small penalty for
// crowding; lower is better. Gaps 2.0, 2.2 and 1.8 give about 0.082. With pitch 2 and the nearest
// placed stone at 2.1, (2.5 - 2.1) * 0.02 adds 0.008.
double uniform_phase_score(std::span<const OutlinePoint> stones, double nearest, double pitch) {
    const std::size_t n = stones.size();
    double sum = 0;
    std::vector<double> gaps(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The modulo includes the gap from the last stone back to the first. Gaps are distances
        // between stones, so equal arc steps still give unequal gaps where the ring bends.
        gaps[i] = point_distance(stones[i], stones[(i + 1) % n]);
        sum += gaps[i];
    }
    const double mean = sum / static_cast<double>(n);
    double cv = 0;
    if (mean > 1e-9) {
        double var = 0;
        for (const double d : gaps) var += (d - mean) * (d - mean);
        cv = std::sqrt(var / static_cast<double>(n)) / mean;
    }
    if (nearest < 1.25 * pitch) return cv + (1.25 * pitch - nearest) * 0.02;
    return cv;
}

std::optional<std::vector<OutlinePoint>> uniform_smooth_stones(OutlineRunContext& ctx, RingView ring,
                                                               std::span<const double> cumulative, double length,
                                                               const UniformSmoothFrame& frame,
                                                               std::span<const OutlinePoint> placed) {
    if (cumulative.empty() || ring.empty()) return std::nullopt;
    const double L = length;
    const double p = frame.pitch;
    // Start offset: the sample farthest from the centroid, the first of equals.
    double cx = 0;
    double cy = 0;
    for (const OutlinePoint& q : ring) {
        cx += q.x;
        cy += q.y;
    }
    // This is the mean of the ring's points, so densely sampled stretches weigh more.
    cx /= static_cast<double>(ring.size());
    cy /= static_cast<double>(ring.size());
    double s0 = 0;
    double far = -INFINITY;
    for (int k = 0; k < 96; ++k) {
        const double s = L * k / 96;
        const OutlinePoint q = point_at_ring_length(ring, cumulative, s);
        const double d = (q.x - cx) * (q.x - cx) + (q.y - cy) * (q.y - cy);
        if (d > far) {
            far = d;
            s0 = s;
        }
    }
    const double quotient = std::floor(L / p);
    std::size_t count = 3;
    // Clamped before the cast, since converting a double beyond the integer's range is undefined.
    // A NaN quotient fails the comparison and leaves 3.
    if (quotient > 3) count = quotient >= 1e15 ? static_cast<std::size_t>(1e15) : static_cast<std::size_t>(quotient);

    TrialGrid trial = shared_trial_grid(placed, frame.width, frame.height, frame.hole_diameter, p);
    const std::size_t k0 = placed.size();

    std::vector<double> best_positions;
    std::vector<OutlinePoint> best_points;
    for (;; --count) {
        const double spacing = L / static_cast<double>(count);
        // Fewer stones only widen the spacing, so the search ends here. With L = 47 and p = 4 the
        // counts 11, 10 and 9 are tried; 8 would need 5.875, above the limit of 5.52.
        if (spacing > 1.38 * p) return std::nullopt;
        double best_score = INFINITY;
        bool found = false;
        std::vector<double> positions(count);
        std::vector<OutlinePoint> points(count);
        for (int j = 0; j < 24; ++j) {
            // Shifting by a whole spacing gives the same set of positions, so 24 steps within one
            // spacing cover the choices. The first phase puts a stone on the start offset itself.
            const double phase = wrap_arc(j * spacing / 24 + s0, L);
            // Also clears the stones left by a phase that failed halfway.
            ExactStoneGrid& grid = reset_trial_grid(ctx, trial);
            bool ok = true;
            for (std::size_t k = 0; k < count; ++k) {
                const double s = wrap_arc(static_cast<double>(k) * spacing + phase, L);
                const OutlinePoint q = round_point_fixed4(point_at_ring_length(ring, cumulative, s));
                // Tests against the placed stones and those this phase has already inserted.
                if (!can_place_fixed4(grid, q.x, q.y)) {
                    ok = false;
                    break;
                }
                insert_stone_fixed4(grid, q.x, q.y);
                positions[k] = s;
                points[k] = q;
            }
            if (!ok) continue;
            const double score = uniform_phase_score(points, nearest_placed(ctx, grid, k0, points, p), p);
            if (!found || score < best_score) {  // the earliest of equal scores stays
                best_score = score;
                best_positions = positions;
                best_points = points;
                found = true;
            }
        }
        // The largest count with a fitting phase wins, even if a smaller count would score better.
        if (found) break;
        if (count <= 3) return std::nullopt;
    }

    // The trial grid holds the last phase tried, not the best one. The best stones go in untested,
    // having passed in this order over the same prefix.
    ExactStoneGrid grid = shared_prefix_grid(ctx, frame.width, frame.height, frame.hole_diameter, p, placed);
    const std::size_t n = best_points.size();
    for (const OutlinePoint& q : best_points) insert_stone_fixed4(grid, q.x, q.y);
    const std::size_t base = grid.stone_count() - n;
    for (int pass = 0; pass < 20; ++pass) {
        bool moved = false;
        for (std::size_t i = 0; i < n; ++i) {
            const OutlinePoint cur = grid.point(base + i);
            const double d_prev = point_distance(cur, grid.point(base + (i + n - 1) % n));
            const double d_next = point_distance(grid.point(base + (i + 1) % n), cur);
            // A stone moves towards its wider gap: with 4.0 behind and 4.4 ahead it slides 0.14
            // forward. Moves take effect at once, so the next stone measures from the new place.
            const double shift = (d_next - d_prev) * 0.35;
            // Gap differences below about 0.023 are left alone, which lets the passes come to
            // rest.
            if (std::fabs(shift) < 0.008) continue;
            const double s = wrap_arc(best_positions[i] + shift, L);
            const OutlinePoint q = round_point_fixed4(point_at_ring_length(ring, cumulative, s));
            if (move_stone_fixed4(grid, base + i, q.x, q.y, &ctx.grid_profile)) {
                // The arc position follows only a move that was made, so that it keeps describing
                // the stone in the grid.
                best_positions[i] = s;
                moved = true;
            }
        }
        if (!moved) break;
    }
    std::vector<OutlinePoint> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(grid.point(base + i));
    return out;
}

std::optional<RouteRecord> solve_uniform_smooth(OutlineRunContext& ctx, RingView ring, std::span<const double> cumulative,
                                                double length, const UniformSmoothFrame& frame,
                                                std::span<const OutlinePoint> placed, std::string_view label) {
    std::optional<std::vector<OutlinePoint>> stones = uniform_smooth_stones(ctx, ring, cumulative, length, frame, placed);
    if (!stones) return std::nullopt;
    RouteRecord r;
    // Read before the move below takes the vector's contents.
    const std::size_t n = stones->size();
    r.points = std::move(*stones);
    // The last edge runs back to stone 0. There are at least three stones, so no edge joins a
    // stone to itself.
    for (std::size_t i = 0; i < n; ++i) r.edges.emplace_back(i, (i + 1) % n);
    r.topologyType = "closed_loop";
    r.source = std::string(label);
    r.meta = nlohmann::json::object();
    r.meta["selectedRoute"] = "uniform_smooth_24";
    r.meta["pinnedTips"] = std::uint64_t{0};
    r.meta["twinForks"] = std::uint64_t{0};
    r.meta["medialActivated"] = false;
    r.perimeterCount = n;
    return r;
}

}  // namespace corv
