/*
 * Evens out distances by nudging stones in small steps towards a spacing of one pitch from their
 * initial neighbours. The neighbour links are built once and stay fixed during the sweeps, while
 * positions and the cell grid change together after each accepted move. A trial must pass the
 * movement, frame, region, clearance and outline tests before its cost counts. Spacing is measured
 * before and after over the same links, then once more over freshly built ones. With extra spacing
 * requested no stone moves, but the report is still produced.
 */
#include "filled/neighbor_spacing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"
#include "common/scoped_workers.hpp"
#include "filled/neighbor_links.hpp"
#include "filled/spacing_metrics.hpp"
#include "common/elapsed_time.hpp"

namespace corv {
namespace {

// Infinity stands for no outline within the radius, so callers can compare without a separate
// case.
double outline_distance(const FillContext& context, double x, double y, double radius) {
    const BoundaryHit hit = nearest_segment_point_v3(context.region.segment_grid, x, y, radius);
    return hit.found ? hit.distance : std::numeric_limits<double>::infinity();
}

// The trial directions of one visit: the pull's angle and four offsets, in trial order.
constexpr std::array<double, 5> kTrialOffsets = {0.0, -std::numbers::pi / 6.0, std::numbers::pi / 6.0,
                                                 -std::numbers::pi / 2.0, std::numbers::pi / 2.0};

}  // namespace

std::uint8_t source_region_label(const SourceRegionPlane& plane, double width, double height, double x, double y) {
    const double rows = static_cast<double>(plane.height);
    const double cols = static_cast<double>(plane.width);
    const auto clamp_index = [](double v, std::uint64_t count) -> std::uint64_t {
        const double f = std::floor(v);
        // Written as a negated comparison because NaN fails every comparison. Converting NaN or a
        // negative value to an unsigned integer would be undefined.
        if (!(f >= 0.0)) return 0;  // also NaN
        const double last = static_cast<double>(count - 1);
        // Compared as doubles before the conversion, so huge values are clamped as well. With 50
        // columns over a width of 100, x = 100 gives 50 and is brought back to column 49. count
        // must be at least 1.
        return f >= last ? count - 1 : static_cast<std::uint64_t>(f);
    };
    const std::uint64_t r = clamp_index(y * rows / height, plane.height);
    const std::uint64_t c = clamp_index(x * cols / width, plane.width);
    return plane.bytes[r * plane.width + c];
}

std::expected<SpacedLayout, std::string> even_neighbor_spacing_v3(const std::vector<Stone>& stones,
                                                                  FillContext& context, std::size_t processors) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t n = stones.size();
    const double J = context.pitch;
    const double m = context.hole_radius;
    const double W = context.width;
    const double H = context.height;

    std::vector<PlanePoint> positions = stone_positions(stones);
    // Fixed reference for the movement limit, the region labels and the displacement report.
    const std::vector<PlanePoint> start = positions;
    std::vector<std::uint8_t> start_labels(n, 0);
    if (context.plane) {
        for (std::size_t i = 0; i < n; ++i) {
            start_labels[i] = source_region_label(*context.plane, W, H, start[i].x, start[i].y);
        }
    }
    auto start_links = build_neighbor_links_v3(positions, context, processors);
    if (!start_links) return std::unexpected(std::move(start_links.error()));
    std::vector<std::vector<std::uint64_t>> neighbors(n);
    for (const NeighborLink& link : *start_links) {
        // A link names each pair once, so it is entered on both sides to let either stone see the
        // other.
        neighbors[link.i].push_back(link.j);
        neighbors[link.j].push_back(link.i);
    }
    nlohmann::json report = nlohmann::json::object();
    report["before"] = measure_filled_spacing_v3(positions, context, *start_links);

    CellGrid grid = new_cell_grid(J, W, H, n);
    rebuild_cell_grid(grid, positions);
    std::vector<std::uint64_t> around;
    around.reserve(32);
    std::vector<bool> moved(n, false);
    std::uint64_t repositioned = 0;

    // With extra spacing the wanted distances are no longer one pitch in every direction, and one
    // pitch is the target used below.
    const bool enabled = context.space_x == 0.0 && context.space_y == 0.0;
    const double steps[3] = {0.01 * J, 0.025 * J, 0.05 * J};
    const double clearance_gate = (J + 1e-11) * (J + 1e-11);
    const double movement_limit = 0.12 * J;
    if (enabled && n > 0) {
        for (int sweep = 0; sweep < kSpacingSweepLimit; ++sweep) {
            std::uint64_t moves = 0;
            // Moves take effect at once, so later stones in the same sweep already see them. The
            // result therefore depends on the index order.
            for (std::size_t i = 0; i < n; ++i) {
                if (auto unit = count_filled_work(context); !unit) return std::unexpected(std::move(unit.error()));
                const std::vector<std::uint64_t>& mine = neighbors[i];
                if (mine.empty()) continue;
                const PlanePoint pi = positions[i];
                bool qualifies = false;
                for (const std::uint64_t j : mine) {
                    // A stone is visited further only if some neighbour is more than 5 % too far
                    // away. Neighbours that are merely too close do not trigger a move.
                    if (safe_hypot(positions[j].x - pi.x, positions[j].y - pi.y) > 1.05 * J) {
                        qualifies = true;
                        break;
                    }
                }
                if (!qualifies) continue;
                double wx = 0.0, wy = 0.0, best_cost = 0.0;
                for (const std::uint64_t j : mine) {
                    const double dx = positions[j].x - pi.x;
                    const double dy = positions[j].y - pi.y;
                    const double d = safe_hypot(dx, dy);
                    // Each neighbour adds its direction times its error: it pulls when farther
                    // than J and pushes when closer. With J = 4, neighbours at 4.4 on the right
                    // and 4.0 on the left give a pull of 0.4 to the right.
                    wx += dx * (d - J) / d;
                    wy += dy * (d - J) / d;
                }
                if (safe_hypot(wx, wy) < 1e-8) continue;
                const double theta = std::atan2(wy, wx);
                // A pull that is not a number (a neighbour on top of the stone) has no direction.
                if (!std::isfinite(theta)) continue;
                const double own_outline = outline_distance(context, pi.x, pi.y, 2.0 * J);
                for (const std::uint64_t j : mine) {
                    const double d = safe_hypot(positions[j].x - pi.x, positions[j].y - pi.y);
                    // The cost of staying put is the mark that a trial has to beat.
                    best_cost += (d - J) * (d - J);
                }
                std::array<double, kTrialOffsets.size()> cosines{}, sines{};
                for (std::size_t k = 0; k < kTrialOffsets.size(); ++k) {
                    const double phi = theta + kTrialOffsets[k];
                    // Computed once per visit, since all three step lengths share the five
                    // directions.
                    auto c = exact_cos(phi);
                    auto s = exact_sin(phi);
                    if (!c) return std::unexpected(std::move(c.error()));
                    if (!s) return std::unexpected(std::move(s.error()));
                    cosines[k] = *c;
                    sines[k] = *s;
                }
                PlanePoint best = pi;
                // All steps start from pi and not from the best trial so far, so one visit moves a
                // stone by about 0.05 J at most.
                for (const double step : steps) {
                    for (std::size_t k = 0; k < kTrialOffsets.size(); ++k) {
                        // Rounded before the tests, so the point that is checked is exactly the
                        // point that is stored.
                        const PlanePoint c{round_to_4_decimals(pi.x + step * cosines[k]),
                                           round_to_4_decimals(pi.y + step * sines[k])};
                        // Measured from the starting place, so small moves cannot add up over the
                        // sweeps. For J = 4 the limit is 0.48.
                        if (!(safe_hypot(c.x - start[i].x, c.y - start[i].y) <= movement_limit)) continue;
                        if (!(m <= c.x && c.x <= W - m && m <= c.y && c.y <= H - m)) continue;
                        // A stone must keep the label of its starting place, so it cannot slip
                        // into another source region.
                        if (context.plane &&
                            source_region_label(*context.plane, W, H, c.x, c.y) != start_labels[i]) {
                            continue;
                        }
                        if (!region_contains(context.region, c.x, c.y)) continue;
                        query_cell_grid(grid, c.x, c.y, 1.1 * J, around);
                        bool crowded = false;
                        for (const std::uint64_t k2 : around) {
                            if (k2 == i) continue;
                            const double dx = positions[k2].x - c.x;
                            const double dy = positions[k2].y - c.y;
                            // Cheap squared filter with a little slack; the exact comparison
                            // follows only for stones near the limit.
                            if (dx * dx + dy * dy > clearance_gate) continue;
                            if (safe_hypot(dx, dy) < J) {
                                crowded = true;
                                break;
                            }
                        }
                        if (crowded) continue;
                        // A stone close to the outline may not drift inwards and open a gap there.
                        // With J = 4 this concerns stones nearer than 1.2, which may end at most
                        // 0.24 farther away in one visit.
                        if (own_outline < 0.3 * J &&
                            !(outline_distance(context, c.x, c.y, 2.0 * J) <= own_outline + 0.06 * J)) {
                            continue;
                        }
                        double cost = 0.0;
                        for (const std::uint64_t j : mine) {
                            const double d = safe_hypot(c.x - positions[j].x, c.y - positions[j].y);
                            cost += (d - J) * (d - J);
                        }
                        // The margin ignores gains that are only rounding noise. On a tie the
                        // earlier trial wins, which favours the shorter step and the straight
                        // direction.
                        if (best_cost - 1e-9 > cost) {
                            best = c;
                            best_cost = cost;
                        }
                    }
                }
                if (best.x != pi.x || best.y != pi.y) {
                    // Removal needs the old coordinates and insertion the new ones. If grid and
                    // positions disagreed, the clearance test would miss stones.
                    cell_grid_remove(grid, i, pi.x, pi.y);
                    positions[i] = best;
                    cell_grid_insert(grid, i, best.x, best.y);
                    // Counts stones and not moves, so one shifted in several sweeps adds one.
                    if (!moved[i]) {
                        moved[i] = true;
                        ++repositioned;
                    }
                    ++moves;
                }
            }
            // A sweep without moves leaves everything unchanged, so the next one would repeat the
            // same trials.
            if (moves == 0) break;
        }
    }

    // Uses the starting links again, so before and after compare the same pairs. The final
    // neighbourhood needs new links because moves can change who is adjacent.
    report["after"] = measure_filled_spacing_v3(positions, context, *start_links);
    auto final_links = build_neighbor_links_v3(positions, context, processors);
    if (!final_links) return std::unexpected(std::move(final_links.error()));
    report["finalNeighborhood"] = measure_filled_spacing_v3(positions, context, *final_links);
    double max_displacement = 0.0;
    std::uint64_t crossings = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = safe_hypot(positions[i].x - start[i].x, positions[i].y - start[i].y);
        if (d > max_displacement) max_displacement = d;  // NaN never compares greater
        if (context.plane &&
            source_region_label(*context.plane, W, H, positions[i].x, positions[i].y) != start_labels[i]) {
            ++crossings;
        }
    }
    report["objective"] = kSpacingObjective;
    report["inserted"] = std::uint64_t{0};
    report["repositioned"] = repositioned;
    report["enabled"] = enabled;
    // JSON has no form for NaN or infinity, so such values are written as null.
    report["movementLimit"] = finite_or_null(movement_limit);
    report["maxDisplacement"] = finite_or_null(max_displacement);
    report["regionCrossings"] = crossings;
    report["cleanupMs"] = finite_or_null(elapsed_ms(started));
    return SpacedLayout{std::move(positions), std::move(report)};
}

std::expected<SpacedLayout, std::string> even_neighbor_spacing_v3(const std::vector<Stone>& stones,
                                                                  FillContext& context) {
    return even_neighbor_spacing_v3(stones, context, reported_processor_count());
}

}  // namespace corv
