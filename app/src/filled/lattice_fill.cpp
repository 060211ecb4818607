/*
 * Turns a checked request into stone centres by running a fixed chain of stages over one stone
 * list and one shared context. The context carries the region, pitch, hole radius, cancel flag and
 * work counter, so lattice and gap scanning here and the later stages draw on the same budget.
 * Each stage starts from what the previous one left, and the first failure ends the run with its
 * message. Limits are tested before the region or any lattice is built, so refused input costs
 * little. Timing and trace snapshots are taken between stages and do not influence the layout.
 */
#include "filled/lattice_fill.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "common/physical_settings.hpp"
#include "common/int128.hpp"
#include "common/scoped_workers.hpp"
#include "filled/cell_grid.hpp"
#include "filled/neighbor_spacing.hpp"
#include "filled/overlap_separation.hpp"
#include "filled/pocket_repair.hpp"
#include "filled/relaxation.hpp"
#include "common/elapsed_time.hpp"

namespace corv {
namespace {

using Failure = std::unexpected<std::string>;

// NaN and infinities fail whatever the bounds are. low_open decides whether low itself passes,
// while high always passes.
bool in_range(double v, double low, bool low_open, double high) {
    return std::isfinite(v) && (low_open ? v > low : v >= low) && v <= high;
}

// Sizes are tested before any coordinate is visited, and the product is formed in 128 bits so it
// cannot wrap. With at least 3 points per ring the product limit bites before the ring limit: 1632
// triangles give 1632 * 4896 = 7,990,272 and pass, 1633 give 8,000,067 and fail. An empty list is
// accepted.
bool contours_acceptable(const std::vector<PlaneRing>& rings) {
    if (rings.size() > kFilledRingLimit) return false;
    std::uint64_t total = 0;
    for (const PlaneRing& ring : rings) total += ring.size();
    const u128 product = static_cast<u128>(rings.size()) * total;
    if (product > kFilledRingPointProductLimit || total > kFilledPointLimit) return false;
    for (const PlaneRing& ring : rings) {
        if (ring.size() < 3) return false;
        for (const PlanePoint& point : ring) {
            if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
            if (std::fabs(point.x) > kFilledCoordinateLimit || std::fabs(point.y) > kFilledCoordinateLimit) return false;
        }
    }
    return true;
}

// The byte count must equal width times height because source_region_label indexes the bytes by
// row and column without a bounds check. Zero sides are refused since that lookup also uses the
// side length minus one.
bool plane_acceptable(const SourceRegionPlane& plane) {
    if (plane.width == 0 || plane.height == 0) return false;
    const u128 pixels = static_cast<u128>(plane.width) * plane.height;
    if (pixels > kFilledPlanePixelLimit || pixels != plane.bytes.size()) return false;
    for (const std::uint8_t b : plane.bytes) {
        if (b > kFilledPlaneLabelLimit) return false;
    }
    return true;
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Both interval ends count as inside, and the intervals may come in any order. A row without
// intervals yields false.
bool within_any(const std::vector<std::pair<double, double>>& intervals, double x) {
    for (const auto& [a, b] : intervals) {
        if (a <= x && x <= b) return true;
    }
    return false;
}

}  // namespace

double minimum_filled_gap(double hole) {
    return minimum_stone_gap(hole);
}

bool any_stone_within(const std::vector<std::uint64_t>& indices, const std::vector<PlanePoint>& positions,
                      PlanePoint point, double t) {
    // t is already squared, so no root is taken. Each index must be valid in positions, which is
    // why grid and list have to grow together in the gap pass.
    for (const std::uint64_t i : indices) {
        const double dx = positions[i].x - point.x;
        const double dy = positions[i].y - point.y;
        if (dx * dx + dy * dy < t) return true;
    }
    return false;
}

std::expected<FilledResult, std::string> generate_filled_v3(const FilledRequest& request,
                                                            std::shared_ptr<std::atomic<bool>> cancel,
                                                            std::size_t processors, FilledRunStats* stats) {
    const auto started = std::chrono::steady_clock::now();
    if (request.contract_version != 1 || request.job_id >= kFilledJobIdLimit || request.kernel != kFilledKernel ||
        request.area != kFilledAreaTag || request.mask != kFilledMaskTag ||
        (request.method != "fill" && request.method != "silhouette")) {
        return Failure(kFilledContractRefused);
    }
    const double W = request.width;
    const double H = request.height;
    if (!in_range(W, 0.0, true, 600.0) || !in_range(H, 0.0, true, 600.0) ||
        !in_range(request.diameter, 0.0, true, 10.0) || !in_range(request.hole_extra, 0.0, false, 2.0) ||
        !in_range(request.gap, 0.0, false, 20.0) || !in_range(request.density, 0.0, true, 100.0) ||
        !in_range(request.space_x, 0.0, false, 100.0) || !in_range(request.space_y, 0.0, false, 100.0)) {
        return Failure(kFilledPhysicalRefused);
    }
    const double hole = request.diameter + request.hole_extra;
    // A gap that is too small is refused rather than raised, so the caller's numbers are either
    // used as given or not at all.
    if (minimum_filled_gap(hole) > request.gap) return Failure(kFilledSpacingRefused);
    // Stones per area fall with the square of the pitch, hence the root. A hole of 3 with a gap of
    // 1 has pitch 4 at density 100 and 4 / 0.5 = 8 at density 25, a quarter as many stones.
    const double p = (hole + request.gap) / std::sqrt(request.density / 100.0);
    const double sx = p + request.space_x;
    // Rows of an equilateral triangle lattice lie half the root of 3 pitches apart, about 3.464
    // for a pitch of 4. The extra spacing is added afterwards, so it does not scale with the
    // pitch.
    const double sy = (1.7320508075688772 * p) * 0.5 + request.space_y;
    if ((W / sx) * (H / sy) > kFilledCellLimit) return Failure(kFilledGridRefused);
    if (!contours_acceptable(request.contours)) return Failure(kFilledContoursRefused);
    if (request.plane && !plane_acceptable(*request.plane)) return Failure(kFilledPlaneRefused);
    const double r = hole * 0.5;
    // A density so tiny that dividing it by 100 gives zero makes p infinite. The cell estimate
    // above is then 0 and passes its limit, so this test is what stops it. A radius that
    // underflows to zero is caught here too.
    if (!positive_finite(p) || !positive_finite(sx) || !positive_finite(sy) || !positive_finite(r)) {
        return Failure(kFilledPitchRefused);
    }

    FillContext context;
    context.region = build_fill_region(request.contours, p, W, H);
    context.plane = request.plane;
    context.cancel = std::move(cancel);
    // Copies just the physical base part of the request. Later stages read width, height and the
    // extra spacing from the context, so this must happen before the first of them runs.
    static_cast<FramePhysical&>(context) = request;
    context.pitch = p;
    context.hole_radius = r;
    context.work = 0;

    FilledResult result;
    auto stage_start = std::chrono::steady_clock::now();
    // Appends to the caller's vectors without clearing them. After a failure they hold the stages
    // finished so far.
    const auto stage_done = [&] {
        if (stats == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        stats->stage_ms.push_back(std::chrono::duration<double, std::milli>(now - stage_start).count());
        stats->work = context.work;
        stats->stage_work.push_back(context.work);
        stage_start = now;
    };
    result.job_id = request.job_id;
    const auto record = [&](const char* name, std::vector<PlanePoint> points) {
        if (request.trace) result.trace.push_back({name, std::move(points)});
    };

    // The widened lattice: neighbours 1.012 pitches apart plus the extra spacing.
    const double cx = sx + (1.012 * p - p);
    // For a pitch of 4 without extra spacing the columns are 4.048 apart and the rows about 3.506,
    // which leaves the relaxation a little slack.
    const double cy = sy + ((1.012 * p - p) * 1.7320508075688772) * 0.5;
    std::vector<Stone> stones;
    std::uint64_t row = 0;
    // Centres keep one hole radius from every edge of the frame. If the height is below two radii
    // the loop never runs and the stone list stays empty.
    for (double y = r; y <= H - r; y += cy, ++row) {
        // Charged once per row in addition to once per point, so cancelling also works across rows
        // that hold no points.
        if (auto unit = count_filled_work(context); !unit) return Failure(std::move(unit.error()));
        const auto intervals = row_intervals(context.region, y);
        // Odd rows start half a column further in, which makes the lattice hexagonal.
        for (double x = (static_cast<double>(row % 2) * cx) * 0.5 + r; x <= W - r; x += cx) {
            if (auto unit = count_filled_work(context); !unit) return Failure(std::move(unit.error()));
            if (within_any(intervals, x)) {
                stones.push_back({x, y, x, y});
                // Tested after the push, so exactly kFilledSeedLimit seeds still pass.
                if (stones.size() > kFilledSeedLimit) return Failure(kFilledSeedsExceeded);
            }
            // Counts every lattice point tried, inside the area or not.
            ++result.candidate_tests;
        }
    }
    record("packing-seeds", stone_positions(stones));
    stage_done();

    if (auto relaxed = relax_filled_v3(stones, context, 55, processors); !relaxed) {
        return Failure(std::move(relaxed.error()));
    }
    stage_done();
    auto passes1 = separate_overlaps_v3(context, stones);
    if (!passes1) return Failure(std::move(passes1.error()));
    record("before-first-clear", stone_positions(stones));
    // The returned grid is kept because the gap pass looks up neighbours in it and adds its own
    // stones to it.
    CellGrid accepted = accept_candidates_v3(context, stones);
    record("after-first-clear", stone_positions(stones));
    stage_done();

    // Gap pass: half-pitch rows; a blocked position near the outline gets one chance just inside it.
    if (request.space_x == 0.0 && request.space_y == 0.0) {
        // Taken after acceptance, so that an index from the grid means the same stone in positions
        // and in stones.
        std::vector<PlanePoint> positions = stone_positions(stones);
        const double s = 1.012 * p;
        // The 0.0002 tolerance keeps rounding from rejecting a stone at exactly the lattice
        // distance. With a pitch of 4, s is 4.048 and a stone blocks only when closer than 4.0478.
        const double t = (s - 0.0002) * (s - 0.0002);
        std::vector<std::uint64_t> near;
        near.reserve(32);
        std::uint64_t j = 0;
        for (double y = r; y <= H - r; y += 0.5 * p, ++j) {
            const auto intervals = row_intervals(context.region, y);
            // Odd rows shift by a quarter pitch, half of this finer column step.
            for (double x = (static_cast<double>(j % 2) * p) * 0.25 + r; x <= W - r; x += 0.5 * p) {
                if (auto unit = count_filled_work(context); !unit) return Failure(std::move(unit.error()));
                if (within_any(intervals, x)) {
                    PlanePoint c{x, y};
                    query_cell_grid(accepted, x, y, s, near);
                    bool blocked = any_stone_within(near, positions, c, t);
                    if (blocked) {
                        const BoundaryHit hit = nearest_segment_point_v3(context.region.segment_grid, x, y, 2.0 * p);
                        // With a pitch of 4, a blocked point less than 4.22 from the outline is
                        // replaced by one 0.32 from the nearest outline point along its normal.
                        if (hit.found && 1.055 * p > hit.distance) {
                            c = {hit.x + hit.normal_x * p * 0.08, hit.y + hit.normal_y * p * 0.08};
                            blocked = false;
                        }
                    }
                    // A replaced point has passed none of the earlier tests, so frame margin, area
                    // and spacing are all checked for its new place. The neighbour list is queried
                    // again because the old one surrounds the old point.
                    if (!blocked && r <= c.x && c.x <= W - r && r <= c.y && c.y <= H - r &&
                        region_contains(context.region, c.x, c.y)) {
                        query_cell_grid(accepted, c.x, c.y, s, near);
                        if (!any_stone_within(near, positions, c, t)) {
                            // The index handed to the grid is the one the next push_back will
                            // occupy, so the insert must come first. From here on the new stone
                            // blocks later candidates of the same pass.
                            cell_grid_insert(accepted, positions.size(), c.x, c.y);
                            positions.push_back(c);
                            stones.push_back({c.x, c.y, c.x, c.y});
                            ++result.repair_added;
                        }
                    }
                }
                ++result.candidate_tests;
            }
        }
    }

    // Runs even when the gap pass was skipped, so a completed run always appends eight stage
    // entries in the same order.
    stage_done();  // the gap pass
    if (auto relaxed = relax_filled_v3(stones, context, 20, processors); !relaxed) {
        return Failure(std::move(relaxed.error()));
    }
    stage_done();
    auto passes2 = separate_overlaps_v3(context, stones);
    if (!passes2) return Failure(std::move(passes2.error()));
    record("before-final-clear", stone_positions(stones));
    // The returned grid is dropped: the spacing stage builds a new one from the positions.
    accept_candidates_v3(context, stones);
    record("after-final-clear", stone_positions(stones));
    stage_done();

    auto spaced = even_neighbor_spacing_v3(stones, context, processors);
    if (!spaced) return Failure(std::move(spaced.error()));
    record("uniform-cleanup", spaced->positions);
    stage_done();
    auto pocket = repair_pockets_v3(spaced->positions, context);
    if (!pocket) return Failure(std::move(pocket.error()));
    // Adds the pocket report to the spacing report, so both reach the caller as one cleanup
    // object.
    spaced->report["pocketRepair"] = std::move(*pocket);
    record("packed-final", spaced->positions);
    stage_done();
    // The seed limit allows twice as many stones as this one, so a run can pass seeding and still
    // be refused here.
    if (spaced->positions.size() > kFilledStoneLimit) return Failure(kFilledTooManyStones);

    result.points = std::move(spaced->positions);
    // 75 is the sum of the 55 and 20 given to the two relaxation calls and has to change with
    // them.
    result.relaxations = *passes1 + *passes2 + 75;
    result.cleanup = std::move(spaced->report);
    result.native_ms = elapsed_ms(started);
    return result;
}

std::expected<FilledResult, std::string> generate_filled_v3(const FilledRequest& request,
                                                            std::shared_ptr<std::atomic<bool>> cancel) {
    return generate_filled_v3(request, std::move(cancel), reported_processor_count());
}

}  // namespace corv
