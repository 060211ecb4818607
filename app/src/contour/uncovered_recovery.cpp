/*
 * Cuts skeleton branches into chains of uncovered pixels and lays stones along them.
 * run_recovery_c1c2 has collect_recovery_chains cut and sort the chains against the region grid as
 * it stands, takes positions on each from recovery_chain_samples and refines them into stones.
 * Every accepted stone enters both grids at once, so chains served earlier limit the later ones.
 * Ring numbers start at 0 in each call and are handed out per chain and per run. On a symmetric
 * region a sample gives a stone near the axis, a mirrored pair, a lone stone where the mirror
 * falls off the mask, or nothing.
 */
#include "contour/uncovered_recovery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/placed_groups_clearance.hpp"
#include "contour/recovery_candidates.hpp"

namespace corv {

// Clearances count from zero up, so the thinnest stretches qualify, and an isolated chain needs
// 0.65 of a cell against 0.45 in the first pass. Row and chain kind are written to each stone,
// which keeps the stones of the two passes apart.
RecoveryParams recovery_second_pass_params(std::int64_t fit_radius) {
    RecoveryParams params;
    params.min_clearance = 0;
    params.max_clearance = 1.05 * static_cast<double>(fit_radius);
    params.min_purity = kRecoverySecondPassA;
    params.attached_min_length = kRecoverySecondPassB;
    params.isolated_min_length = 0.65;
    params.fit_slack_pixels = kRecoverySecondPassUpper;
    params.row = -5;
    params.chain_kind = ChainKind::open_arc;
    params.trim_ends = true;
    return params;
}

// The lower clearance bound grows with the fit radius here, and run_recovery_c1c2 takes nine
// tenths of it as the floor for mirrored stones.
RecoveryParams recovery_first_pass_params(std::int64_t fit_radius) {
    RecoveryParams params;
    params.min_clearance = kRecoveryFirstPassA * static_cast<double>(fit_radius);
    params.max_clearance = 1.05 * static_cast<double>(fit_radius);
    params.min_purity = kRecoveryFirstPassB;
    params.attached_min_length = kRecoveryFirstPassUpper;
    params.isolated_min_length = 0.45;
    params.fit_slack_pixels = 2.0;
    params.row = -4;
    params.chain_kind = ChainKind::medial;
    params.trim_ends = false;
    return params;
}

namespace {

// Values fixed for a pass: px and py are frame units per raster pixel, and scale turns
// distance-field steps into frame units.
struct PassConstants {
    double px = 0;
    double py = 0;
    double scale = 0;
    std::uint64_t min_pixels = 0;
    std::uint64_t large_pixels = 0;
    u128 attach_sq = 0;
    double close_limit = 0;
    i128 cell_sq = 0;
};

PassConstants pass_constants(const RecoveryInputs& in) {
    PassConstants k;
    k.px = static_cast<double>(in.frame_w) / static_cast<double>(in.raster_w);
    k.py = static_cast<double>(in.frame_h) / static_cast<double>(in.raster_h);
    k.scale = static_cast<double>(in.frame_w) / static_cast<double>(2 * in.raster_w);
    const double r = static_cast<double>(in.r);
    const double area = k.px * k.py;
    // A frame area of about 0.22 r² as a pixel count, at least 4. With r = 100 and pixels of 10 by
    // 10 units this is 2199 / 100, so 22 pixels, and large_pixels becomes 69.
    k.min_pixels = std::max<std::uint64_t>(saturating_u64(std::round(0.21991148575128555 * r * r / area)), 4);
    k.large_pixels = std::max<std::uint64_t>(saturating_u64(std::round(0.6911503837897545 * r * r / area)), 10);
    const i128 ra = round_to_units(1.15 * static_cast<double>(in.cell));
    k.attach_sq = static_cast<u128>(ra * ra);
    // How far apart a branch's two ends may lie and still count as a loop. The pixel diagonal term
    // takes over on coarse rasters, where neighbouring centres can be more than a quarter cell
    // apart.
    k.close_limit = std::max(1.8 * std::hypot(k.px, k.py), 0.25 * static_cast<double>(in.cell));
    k.cell_sq = static_cast<i128>(in.cell) * in.cell;
    return k;
}

// Pixels are numbered row by row. With 10 units to a pixel, column 3 has its centre at x = 35.
UnitPoint pixel_centre(const RecoveryInputs& in, std::uint64_t pixel) {
    const std::uint64_t column = pixel % in.raster_w;
    const std::uint64_t row = pixel / in.raster_w;
    return {round_to_units(static_cast<double>(in.frame_w) * (static_cast<double>(column) + 0.5) /
                           static_cast<double>(in.raster_w)),
            round_to_units(static_cast<double>(in.frame_h) * (static_cast<double>(row) + 0.5) /
                           static_cast<double>(in.raster_h))};
}

// The field has 2 * raster_w + 1 nodes per row, so a pixel's centre is node (2 * column + 1, 2 *
// row + 1). It holds squared distances in half-pixel steps: a value of 36 with 10-unit pixels
// gives 5 * 6 = 30 units.
double pixel_clearance(const RecoveryInputs& in, const PassConstants& k, std::uint64_t pixel) {
    const std::uint64_t column = pixel % in.raster_w;
    const std::uint64_t row = pixel / in.raster_w;
    return k.scale * std::sqrt(static_cast<double>(in.distance[(2 * row + 1) * (2 * in.raster_w + 1) + 2 * column + 1]));
}

// The chain being walked.
struct OpenChain {
    std::vector<UnitPoint> points;
    double clearance_sum = 0;
    std::uint32_t label = 0;
    std::uint64_t start_pixel = 0;
    // Set when the chain begins or ends at a crowded pixel or at one with a clearance of at least
    // 0.92 r. Such a chain is judged as attached without a search for nearby stones.
    bool bounded = false;
};

// Measures the open chain, keeps or drops it, and resets the state. An empty chain returns before
// the reset, so a bounded flag raised ahead of the first point is still there when that point
// arrives.
void finish_recovery_chain(const RecoveryInputs& in, const PassConstants& k, const StoneGrid& region_grid,
                           std::span<const std::uint64_t> counters, OpenChain& open, bool closing,
                           std::vector<RecoveryChain>& chains) {
    if (open.points.empty()) return;
    const std::size_t n = open.points.size();
    RecoveryChain chain;
    chain.cumulative.reserve(n);
    double total = 0;
    double sum_x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            total += std::hypot(static_cast<double>(open.points[i].x) - static_cast<double>(open.points[i - 1].x),
                                static_cast<double>(open.points[i].y) - static_cast<double>(open.points[i - 1].y));
        }
        chain.cumulative.push_back(total);
        sum_x += static_cast<double>(open.points[i].x);
    }
    const double cell = static_cast<double>(in.cell);
    const std::uint64_t pixels = open.label < in.label_pixels.size() ? in.label_pixels[open.label] : 0;
    // A label outside the counters is treated as having no stones. A chain of an empty label can
    // count as attached only through the bounded flag.
    const bool label_empty = open.label >= counters.size() || counters[open.label] == 0;
    const UnitPoint first = open.points.front();
    const UnitPoint last = open.points.back();
    const bool attached = !label_empty && !open.bounded &&
                          (stone_grid_any_within(region_grid, first.x, first.y, 2, k.attach_sq) ||
                           stone_grid_any_within(region_grid, last.x, last.y, 2, k.attach_sq));
    bool keep = false;
    // This test comes first, so it drops even an attached chain. With a cell of 100, a chain 40
    // long gets past it only if its label has at least min_pixels pixels.
    if (pixels < k.min_pixels && total < 0.5 * cell) {
        keep = false;
    } else if (attached || open.bounded) {
        keep = total >= in.params.attached_min_length * cell;
        chain.attached = true;
    } else {
        // A large label saves its chain at any length, even a single point of length 0.
        keep = total >= in.params.isolated_min_length * cell || pixels >= k.large_pixels;
        chain.attached = false;
    }
    if (keep) {
        chain.length = total;
        chain.mean_clearance = open.clearance_sum / static_cast<double>(n);
        chain.mean_x = sum_x / static_cast<double>(n);
        chain.start_pixel = open.start_pixel;
        chain.label = open.label;
        // A loop gets at least three samples, so one shorter than 2.2 cells is treated as an open
        // chain instead.
        chain.closed_loop = n >= 6 && closing && total >= 2.2 * cell;
        chain.label_empty = label_empty;
        chain.points = std::move(open.points);
        chains.push_back(std::move(chain));
    }
    open = OpenChain{};
}

}  // namespace

// Closes the open chain at unlabelled pixels, crowded pixels, clearances outside the range and
// label changes. Grid and counters are only read, so all chains are cut against the same placed
// stones.
std::optional<std::vector<RecoveryChain>> collect_recovery_chains(const RecoveryInputs& in,
                                                                  const StoneGrid& region_grid,
                                                                  std::span<const std::uint64_t> counters) {
    const PassConstants k = pass_constants(in);
    const double bound_clearance = 0.92 * static_cast<double>(in.r);
    std::vector<RecoveryChain> chains;
    OpenChain open;
    const auto finish = [&](bool closing) { finish_recovery_chain(in, k, region_grid, counters, open, closing, chains); };
    for (std::size_t b = 0; b < in.branches.size(); ++b) {
        if (b % 16 == 0 && cancel_requested(in.cancel)) return std::nullopt;
        const SkeletonBranch& branch = in.branches[b];
        if (branch.empty()) continue;
        bool closed = false;
        if (branch.size() >= 6) {
            const UnitPoint a = pixel_centre(in, branch.front());
            const UnitPoint z = pixel_centre(in, branch.back());
            closed = std::hypot(static_cast<double>(a.x) - static_cast<double>(z.x),
                                static_cast<double>(a.y) - static_cast<double>(z.y)) <= k.close_limit;
        }
        for (std::size_t i = 0; i < branch.size(); ++i) {
            const std::uint64_t pixel = branch[i];
            if (in.labels[pixel] == 0) {
                finish(false);
                continue;
            }
            const UnitPoint centre = pixel_centre(in, pixel);
            const double clearance = pixel_clearance(in, k, pixel);
            if (stone_grid_any_crowding(region_grid, centre.x, centre.y)) {
                // Raised before finish for the chain that ends here, and again after it, because
                // finish resets the state and the next chain starts from the same obstacle.
                open.bounded = true;
                finish(false);
                open.bounded = true;
                continue;
            }
            // The minimum is inside the range, the maximum outside. In the second pass with r =
            // 100, a clearance of 105 is cut out and, being above 92, bounds the chains on both
            // sides; 95 stays in the chain.
            if (clearance < in.params.min_clearance || clearance >= in.params.max_clearance) {
                const bool deep = clearance >= bound_clearance;
                if (deep) open.bounded = true;
                finish(false);
                if (deep) open.bounded = true;
                continue;
            }
            // A chain carries one label, which its stones, counters and purity tests then use.
            if (!open.points.empty() && open.label != in.labels[pixel]) finish(false);
            if (open.points.empty()) {
                open.label = in.labels[pixel];
                open.start_pixel = pixel;
                // After an unlabelled pixel or one of another label, no cut has raised the flag,
                // so the pixel before is tested for depth and crowding here.
                if (i > 0) {
                    const std::uint64_t before = branch[i - 1];
                    const UnitPoint prev = pixel_centre(in, before);
                    if (pixel_clearance(in, k, before) >= bound_clearance ||
                        stone_grid_any_crowding(region_grid, prev.x, prev.y)) {
                        open.bounded = true;
                    }
                }
            }
            open.points.push_back(centre);
            open.clearance_sum += clearance;
        }
        // The branch is a loop only if no pixel was cut out of it, hence the comparison of sizes.
        finish(closed && open.points.size() == branch.size());
    }
    // Chains of labels without stones come first, then the longer, the wider, and the lower start
    // pixel. This order decides which chain wins contested space.
    std::stable_sort(chains.begin(), chains.end(), [](const RecoveryChain& a, const RecoveryChain& b) {
        if (a.label_empty != b.label_empty) return a.label_empty;
        const std::uint64_t la = total_order_rank(a.length), lb = total_order_rank(b.length);
        if (la != lb) return la > lb;
        const std::uint64_t ca = total_order_rank(a.mean_clearance), cb = total_order_rank(b.mean_clearance);
        if (ca != cb) return ca > cb;
        return a.start_pixel < b.start_pixel;
    });
    return chains;
}

// Returns at least one arc position between 0 and chain.length. Counts are rounded down, so an
// open chain's samples stand at least 1.025 cells apart along the arc.
std::vector<double> recovery_chain_samples(const RecoveryChain& chain, const RecoveryParams& params, std::int64_t r,
                                           std::int64_t cell_units) {
    const double cell = static_cast<double>(cell_units);
    const double total = chain.length;
    std::vector<double> samples;
    if (chain.closed_loop) {
        // With a cell of 100 and a loop of 450, 450 / 102 rounds down to 4, giving 0, 112.5, 225
        // and 337.5. The full length is left out because it meets the start again.
        const double wanted = std::floor(total / (1.02 * cell));
        const std::uint64_t m = wanted > 3 ? static_cast<std::uint64_t>(wanted) : 3;
        for (std::uint64_t i = 0; i < m; ++i) samples.push_back(static_cast<double>(i) * total / static_cast<double>(m));
        return samples;
    }
    if (total < 0.55 * cell) return {total / 2};
    // With r = 50, a cell of 100 and an unattached chain of 300, trim is min(10, 36) = 10, eff is
    // 280 and count is 2, so the samples are 10, 150 and 290.
    const double trim = params.trim_ends && total > 1.4 * cell && !chain.attached
                            ? std::min(0.2 * static_cast<double>(r), 0.12 * total)
                            : 0.0;
    const double eff = std::max(total - 2 * trim, 0.0);
    const double count = std::floor(eff / (1.025 * cell));
    // Also catches a NaN count, and keeps n from being zero in the division below.
    if (!(count >= 1)) return {total / 2};
    const auto n = static_cast<std::uint64_t>(count);
    for (std::uint64_t i = 0; i <= n; ++i) samples.push_back(trim + static_cast<double>(i) * eff / static_cast<double>(n));
    return samples;
}

// The outcome is incomplete only on cancellation; finding no chains is a completed pass with
// nothing added. Stones laid before a cancellation stay in the grids, counters and vector.
RecoveryOutcome run_recovery_c1c2(const RecoveryInputs& in, StoneGrid& placement_grid, StoneGrid& region_grid,
                                  std::span<std::uint64_t> counters, std::vector<ResearchStone>& stones) {
    const std::optional<std::vector<RecoveryChain>> collected = collect_recovery_chains(in, region_grid, counters);
    if (!collected) return {false, 0};
    const std::vector<RecoveryChain>& chains = *collected;
    if (chains.empty()) return {true, 0};
    const PassConstants k = pass_constants(in);
    const StoneFootprint footprint =
        build_stone_footprint(static_cast<double>(in.r), k.px, k.py, in.raster_w, in.raster_h);
    const RecoveryParams& params = in.params;
    const std::int64_t r = in.r;
    std::uint64_t added = 0;
    std::uint64_t current = 0;

    const auto kind_of = [&](std::uint32_t label) -> std::uint8_t {
        return label < in.label_kind.size() ? in.label_kind[label] : 0;
    };
    // Both grids must hold the stone before the next candidate is tested, since the spacing tests
    // read them. A label beyond the counters gets its stone but is not counted.
    const auto insert = [&](UnitPoint q, std::uint32_t label, std::uint64_t ring) {
        stone_grid_insert(placement_grid, q.x, q.y);
        stone_grid_insert(region_grid, q.x, q.y);
        if (label < counters.size()) counters[label] += 1;
        stones.push_back(ResearchStone{q.x, q.y, ring, params.row, label, in.region, kind_of(label), params.chain_kind});
        ++added;
    };
    const auto in_frame = [&](UnitPoint q) {
        return q.x >= r && static_cast<i128>(q.x) <= static_cast<i128>(in.frame_w) - r && q.y >= r &&
               static_cast<i128>(q.y) <= static_cast<i128>(in.frame_h) - r;
    };
    const auto free_of_stones = [&](UnitPoint q) {
        return !stone_grid_any_crowding(region_grid, q.x, q.y) &&
               stone_grid_is_clear(placement_grid, q.x, q.y, std::nullopt, std::nullopt) &&
               is_clear_of_placed_groups(*in.groups, q.x, q.y, r);
    };

    for (std::size_t ci = 0; ci < chains.size(); ++ci) {
        if (ci % 16 == 0 && cancel_requested(in.cancel)) return {false, 0};
        const RecoveryChain& chain = chains[ci];
        // Two ring numbers are set aside per chain, one for each side of the axis: the first chain
        // holds 0 and 1, the second starts at 2 if no run broke.
        std::uint64_t next = current + 2;
        std::uint64_t mirror = current + 1;
        bool has_prev = false;
        UnitPoint prev{};
        // A link of at least a cell that leaves the corridor starts a new run.
        const auto breaks_run = [&](UnitPoint q) {
            // The chain's first stone and links shorter than a cell pass without a corridor
            // lookup.
            return has_prev && squared_distance(q, prev) >= k.cell_sq &&
                   !corridor_connects(*in.corridor, prev.x, prev.y, q.x, q.y);
        };
        const auto place_single = [&](UnitPoint q) {
            if (breaks_run(q)) {
                current = next;
                next = next + 1;
            }
            insert(q, chain.label, current);
            has_prev = true;
            prev = q;
        };
        RecoveryContext ctx;
        ctx.fit_radius = r;
        ctx.frame_w = in.frame_w;
        ctx.frame_h = in.frame_h;
        ctx.mask = in.mask;
        ctx.labels = in.labels;
        ctx.raster_w = in.raster_w;
        ctx.raster_h = in.raster_h;
        ctx.label = chain.label;
        // These point at the live grids, so a refinement works against the stones inserted just
        // before it.
        ctx.region_grid = &region_grid;
        ctx.placement_grid = &placement_grid;
        ctx.groups = in.groups;
        ctx.distance = in.distance;
        ctx.clearance_scale = k.scale;
        ctx.min_clearance = params.min_clearance;
        ctx.min_purity = params.min_purity;
        ctx.fit_slack_pixels = params.fit_slack_pixels;
        ctx.footprint = &footprint;

        const std::vector<double> samples = recovery_chain_samples(chain, params, r, in.cell);
        if (!in.symmetric) {
            for (const double s : samples) {
                const UnitPoint p = point_at_length(chain.points, chain.cumulative, s);
                const RecoveryCandidate q = refine_recovery_candidate(ctx, p.x, p.y);
                if (q.ok) place_single({q.x, q.y});
            }
            current = next;
            continue;
        }
        const double cell = static_cast<double>(in.cell);
        const UnitPoint middle = point_at_length(chain.points, chain.cumulative, chain.length / 2);
        // Mirror stones of a chain served earlier on the left can already fill a chain on the
        // right, which is then skipped whole. Its ring numbers are still used up.
        if (chain.mean_x > static_cast<double>(in.axis_x) + 0.55 * cell &&
            stone_grid_any_crowding(region_grid, middle.x, middle.y)) {
            current = next;
            continue;
        }
        const std::int64_t half_cell = in.cell / 2;
        const std::int64_t axis_slack = saturating_to_i64(std::ceil(0.8 * k.px));
        for (const double s : samples) {
            const UnitPoint p = point_at_length(chain.points, chain.cumulative, s);
            const i128 off = static_cast<i128>(p.x) - in.axis_x;
            // This close to the axis a mirrored pair would stand less than a cell apart, so a
            // single stone is tried. With a cell of 100, a sample 40 units off would give a pair
            // 80 apart.
            if ((off < 0 ? -off : off) < half_cell) {
                const RecoveryCandidate q = refine_recovery_candidate(ctx, p.x, p.y);
                const i128 q_off = static_cast<i128>(q.x) - in.axis_x;
                if (q.ok && (q_off < 0 ? -q_off : q_off) <= axis_slack) {
                    place_single({q.x, q.y});
                    continue;
                }
                // Refinement failed or drifted off the axis, so the sample is moved straight onto
                // it at its own height. This point has not been refined, hence the full set of
                // tests here.
                const UnitPoint a{in.axis_x, p.y};
                const auto pixel = pixel_under(a.x, a.y, in.raster_w, in.raster_h, in.frame_w, in.frame_h);
                if (!pixel || in.mask[*pixel] == 0 || in.labels[*pixel] != chain.label || !in_frame(a) ||
                    !free_of_stones(a) ||
                    !(score_footprint_purity(footprint, a.x, a.y, in.mask, in.labels, chain.label).same_share >=
                      params.min_purity)) {
                    continue;
                }
                place_single(a);
                continue;
            }
            const RecoveryCandidate qc = refine_recovery_candidate(ctx, p.x, p.y);
            if (!qc.ok) continue;
            const UnitPoint q{qc.x, qc.y};
            // With axis_x = 500, q.x = 380 gives m.x = 620 and a gap of 240.
            const UnitPoint m{2 * in.axis_x - q.x, q.y};
            const auto m_pixel = pixel_under(m.x, m.y, in.raster_w, in.raster_h, in.frame_w, in.frame_h);
            // Only a mirror off the mask leaves q to stand alone. Past this point a failed test
            // drops both stones.
            if (!m_pixel || in.mask[*m_pixel] == 0) {
                place_single(q);
                continue;
            }
            const i128 gap = static_cast<i128>(q.x) - m.x;
            // Refinement can pull q towards the axis after the half-cell test, so the pair's own
            // spacing is checked again.
            if (gap * gap < k.cell_sq) continue;
            const std::uint32_t lm = in.labels[*m_pixel];
            if (!in_frame(m) || lm == 0 || !free_of_stones(m)) continue;
            // The mirror was not refined, so its clearance and purity are measured here, against
            // slightly lower limits than the pass sets. Purity is taken for the mirror's own
            // label, which may differ from the chain's.
            if (!(clearance_at_point(m.x, m.y, in.distance, in.raster_w, in.raster_h, in.frame_w, in.frame_h,
                                     k.scale) >= 0.9 * params.min_clearance)) {
                continue;
            }
            if (!(score_footprint_purity(footprint, m.x, m.y, in.mask, in.labels, lm).same_share >=
                  0.92 * params.min_purity)) {
                continue;
            }
            // Only q's side is tested, and the mirror changes ring with it. From rings 0 and 1
            // with next at 2, a break moves the pair to 2 and 3 and leaves next at 4.
            if (breaks_run(q)) {
                current = next;
                mirror = next + 1;
                next = next + 2;
            }
            insert(q, chain.label, current);
            insert(m, lm, mirror);
            has_prev = true;
            prev = q;
        }
        current = next;
    }
    return {true, added};
}

}  // namespace corv
