/*
 * Judges a proposed stone position by a chain of gates that runs from the frame and the pixel
 * under the centre, through the stone grids and counter anchors, to the distance field and the
 * footprint. The first failed gate ends the evaluation with ok still false and with clearance and
 * purity at zero. The refinement reruns the whole chain at sixteen nearby points and keeps the
 * best passing result. Nothing is placed here; the caller gets a verdict and a position.
 */
#include "contour/recovery_candidates.hpp"

#include <algorithm>
#include <cmath>

#include "common/geometry_indexes.hpp"
#include "contour/placed_groups_clearance.hpp"

namespace corv {

namespace {

// Needs at least one cell. With 10 cells over a frame of 1000, v = -1 floors to q = -1 and gives
// cell 0, while v = 1000 gives q = 10 and is pulled back to cell 9.
std::uint64_t clamped_cell(std::int64_t v, std::uint64_t cells, std::int64_t frame) {
    const i128 q = floor_div(static_cast<i128>(v) * static_cast<i128>(cells), frame);
    if (q < 0) return 0;
    if (q >= static_cast<i128>(cells)) return cells - 1;
    return static_cast<std::uint64_t>(q);
}

}  // namespace

StoneFootprint build_stone_footprint(double r, double pixel_w, double pixel_h, std::uint64_t raster_w,
                                     std::uint64_t raster_h) {
    StoneFootprint fp{{}, pixel_w, pixel_h, raster_w, raster_h};
    const std::int64_t reach_y = saturating_to_i64(std::ceil(r / pixel_h));
    const std::int64_t reach_x = saturating_to_i64(std::ceil(r / pixel_w));
    for (std::int64_t dy = -reach_y; dy <= reach_y; ++dy) {
        for (std::int64_t dx = -reach_x; dx <= reach_x; ++dx) {
            const double ex = static_cast<double>(dx) * pixel_w;
            const double ey = static_cast<double>(dy) * pixel_h;
            // With r = 1.5 on 1 x 1 pixels the loops scan offsets -2 to 2 and keep nine: the
            // centre, its four neighbours and the four diagonals, since 2 <= 2.25 but 4 is not.
            if (ex * ex + ey * ey <= r * r) fp.offsets.emplace_back(dx, dy);
        }
    }
    // score_footprint_purity divides by the number of offsets, so the list must not be empty.
    if (fp.offsets.empty()) fp.offsets.emplace_back(0, 0);
    return fp;
}

double clearance_at_point(std::int64_t x, std::int64_t y, std::span<const std::uint32_t> distance,
                          std::uint64_t raster_w, std::uint64_t raster_h, std::int64_t frame_w, std::int64_t frame_h,
                          double scale) {
    const std::uint64_t c = clamped_cell(x, raster_w, frame_w);
    const std::uint64_t r = clamped_cell(y, raster_h, frame_h);
    // The distance values form a lattice of 2 * raster_w + 1 nodes per row, with pixel centres at
    // odd indices. For raster_w = 4, column 1 and row 0 give 1 * 9 + 2 + 1 = 12.
    const std::uint64_t node = (2 * r + 1) * (2 * raster_w + 1) + 2 * c + 1;
    return std::sqrt(static_cast<double>(distance[node])) * scale;
}

FootprintPurity score_footprint_purity(const StoneFootprint& footprint, std::int64_t x, std::int64_t y,
                                       std::span<const std::uint8_t> mask, std::span<const std::uint32_t> labels,
                                       std::uint32_t label) {
    // Subtracting 0.5 yields the index of the nearest pixel centre: with pixels 10 wide, x = 25
    // gives exactly 2, the pixel spanning 20 to 30.
    const std::int64_t cx = round_to_units(static_cast<double>(x) / footprint.pixel_w - 0.5);
    const std::int64_t cy = round_to_units(static_cast<double>(y) / footprint.pixel_h - 0.5);
    std::uint64_t same = 0;
    std::uint64_t foreground = 0;
    FootprintPurity purity;
    for (const auto& [dx, dy] : footprint.offsets) {
        const i128 col = static_cast<i128>(cx) + dx;
        const i128 row = static_cast<i128>(cy) + dy;
        if (col < 0 || row < 0 || col >= static_cast<i128>(footprint.raster_w) ||
            row >= static_cast<i128>(footprint.raster_h)) {
            // Offsets beyond the raster still count in the divisor n, so a footprint hanging over
            // the edge lowers both shares.
            continue;
        }
        const auto index = static_cast<std::uint64_t>(row) * footprint.raster_w + static_cast<std::uint64_t>(col);
        if (mask[index] == 0) continue;
        ++foreground;
        if (labels[index] == label) {
            ++same;
        } else {
            ++purity.other_count;
        }
    }
    const double n = static_cast<double>(footprint.offsets.size());
    purity.same_share = static_cast<double>(same) / n;
    purity.foreground_share = static_cast<double>(foreground) / n;
    return purity;
}

std::optional<std::uint64_t> pixel_under(std::int64_t x, std::int64_t y, std::uint64_t raster_w,
                                         std::uint64_t raster_h, std::int64_t frame_w, std::int64_t frame_h) {
    const i128 c = floor_div(static_cast<i128>(x) * static_cast<i128>(raster_w), frame_w);
    const i128 r = floor_div(static_cast<i128>(y) * static_cast<i128>(raster_h), frame_h);
    // Unlike clamped_cell, this rejects a point on the far edge: x = frame_w gives c = raster_w.
    if (c < 0 || r < 0 || c >= static_cast<i128>(raster_w) || r >= static_cast<i128>(raster_h)) return std::nullopt;
    return static_cast<std::uint64_t>(r) * raster_w + static_cast<std::uint64_t>(c);
}

RecoveryCandidate evaluate_recovery_candidate(const RecoveryContext& ctx, std::int64_t x, std::int64_t y) {
    RecoveryCandidate result{false, x, y, 0, 0};
    const std::int64_t r = ctx.fit_radius;
    const i128 xi = x, yi = y;
    if (xi < r || xi > static_cast<i128>(ctx.frame_w) - r || yi < r || yi > static_cast<i128>(ctx.frame_h) - r) {
        return result;
    }
    const auto pixel = pixel_under(x, y, ctx.raster_w, ctx.raster_h, ctx.frame_w, ctx.frame_h);
    if (!pixel || ctx.mask[*pixel] == 0 || ctx.labels[*pixel] != ctx.label) return result;
    if (stone_grid_any_crowding(*ctx.region_grid, x, y)) return result;
    if (!stone_grid_is_clear(*ctx.placement_grid, x, y, std::nullopt, std::nullopt)) return result;
    if (!is_clear_of_placed_groups(*ctx.groups, x, y, r)) return result;
    const double clearance = clearance_at_point(x, y, ctx.distance, ctx.raster_w, ctx.raster_h, ctx.frame_w,
                                                ctx.frame_h, ctx.clearance_scale);
    // Written as a negated >= so that a NaN is rejected too; the purity and fit gates below do the
    // same.
    if (!(clearance >= 0.95 * ctx.min_clearance)) return result;
    const double purity =
        score_footprint_purity(*ctx.footprint, x, y, ctx.mask, ctx.labels, ctx.label).same_share;
    if (!(purity >= ctx.min_purity)) return result;
    const double px = ctx.footprint->pixel_w;
    const double py = ctx.footprint->pixel_h;
    const double side = std::isnan(py) ? px : std::max(px, py);
    // The clearance may fall short of r by fit_slack_pixels times the longer pixel side: r =
    // 10000, a slack of 1.5 and a side of 2000 ask for 7000. The floor of 0 applies once the slack
    // exceeds r.
    if (!(clearance >= std::max(static_cast<double>(r) - ctx.fit_slack_pixels * side, 0.0))) return result;
    result.ok = true;
    result.clearance = clearance;
    result.purity = purity;
    return result;
}

RecoveryCandidate refine_recovery_candidate(const RecoveryContext& ctx, std::int64_t x, std::int64_t y) {
    RecoveryCandidate best = evaluate_recovery_candidate(ctx, x, y);
    const double px = ctx.footprint->pixel_w;
    const double sx = static_cast<double>(x);
    const double sy = static_cast<double>(y);
    for (const double d : {0.35 * px, 0.7 * px}) {
        // The factor makes diagonal steps as long as the axial ones. Steps start from the original
        // point, not from the best one so far.
        const double e = 0.7071 * d;
        const double steps[8][2] = {{d, 0}, {-d, 0}, {0, d}, {0, -d}, {e, e}, {-e, e}, {e, -e}, {-e, -e}};
        for (const auto& step : steps) {
            const RecoveryCandidate c =
                evaluate_recovery_candidate(ctx, round_to_units(sx + step[0]), round_to_units(sy + step[1]));
            if (!c.ok) continue;
            // Clearance decides when it gains more than 25 units (0.0025 mm); within 25 either
            // way, purity must gain more than 0.005. Against 5000 and 0.90, a probe with 5020 and
            // 0.91 wins and one with 5020 and 0.90 does not. A failing start yields to the first
            // passing probe.
            if (!best.ok || c.clearance > best.clearance + 25 ||
                (std::abs(c.clearance - best.clearance) <= 25 && c.purity > best.purity + 0.005)) {
                best = c;
            }
        }
    }
    return best;
}

}  // namespace corv
