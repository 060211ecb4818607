/*
 * Turns physical sizes and a raster size into the placement parameters, then offers the steps that
 * work from them: reading the fill field, testing the mask for mirror symmetry and laying a
 * hexagonal lattice of seeds. placement_params leaves the layout asymmetric; apply_mirror_symmetry
 * then moves the lattice origin, so it has to run before lay_hex_lattice. Row work is cut into
 * ranges whose partial results are joined afterwards, so the outcome does not depend on the number
 * of workers. Those ranges run through a caller's ParallelRun, or through scoped workers when it
 * is empty.
 */
#include "filled/field_fill_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/exact_rounding.hpp"
#include "common/physical_settings.hpp"
#include "common/scoped_workers.hpp"

namespace corv {

// A null flag means the run cannot be cancelled. The relaxed load is enough to see the request but
// orders no other data written by the cancelling thread.
bool nextgen_cancel_requested(const NextGenCancel& cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

std::string nextgen_worker_failure(const std::exception_ptr& failure) {
    return "Native NextGen V4 worker failed: " + worker_failure_text(failure);
}

std::size_t nextgen_worker_limit(std::size_t reported_processors) {
    return std::min(reported_processors == 0 ? std::size_t{1} : reported_processors, kNextGenMaxWorkers);
}

void run_in_parallel(const ParallelRun& run, std::size_t count, const std::function<void(std::size_t)>& body) {
    if (run) {
        run(count, body);
    } else {
        run_scoped_workers(count, body);
    }
}

// Not run_scoped_team: every call here is a round of the whole team (a call of fewer bodies waits
// until each member has looked in), a call of more bodies than members folds them onto the members
// instead of starting threads of its own, and a team of one is no team at all (one processor wakes
// nothing). The placement's short stages are timed with those rounds; run_scoped_team's rounds of
// their own width and its last round serve the contour analysis.
void run_on_kept_team(std::size_t team, const std::function<void(const ParallelRun& run)>& stages) {
    if (team <= 1) {
        // The empty run makes run_in_parallel fall back to scoped workers, so stages must accept
        // one.
        stages({});
        return;
    }
    // Shared by the whole team: set by the caller before a round and read by the members during
    // it. A body must therefore not start another run on the same team.
    std::size_t count = 0;
    const std::function<void(std::size_t)>* body = nullptr;
    const auto member = [&](std::size_t k) {
        // Member k takes every team-th body: with 4 members and 10 bodies, member 1 runs 1, 5 and
        // 9. A member whose number is not below count does nothing.
        for (std::size_t j = k; j < count; j += team) (*body)(j);
    };
    run_scoped_rounds(team, member, [&](const std::function<void()>& run_round) {
        const ParallelRun on_team = [&](std::size_t bodies, const std::function<void(std::size_t)>& each) {
            if (bodies == 0) return;
            count = bodies;
            body = &each;
            run_round();
        };
        stages(on_team);
    });
}

std::vector<ItemRange> nextgen_item_ranges(std::size_t n, std::size_t least, std::size_t workers) {
    // One range per `least` items, between one and the worker limit: 200 items with least 64 and 8
    // workers give 3 ranges. A least of 0 counts as 1.
    return cut_into_ranges(n, std::clamp<std::size_t>(n / std::max<std::size_t>(least, 1), 1, nextgen_worker_limit(workers)));
}

// The threshold runs from 0.3 r at detail 0 to r at detail 100, but is never less than 0.51 pixel.
// With r = 1 and detail 0, 10 pixels per unit give 0.3, while 1 pixel per unit gives 0.51.
double inset_threshold(double r, double s_min, double detail) {
    const double pixels = (0.3 + 0.7 * detail / 100.0) * r * s_min;
    return std::max(pixels, 0.51) / s_min;
}

PlacementParams placement_params(const PhysicalSettings& physical, std::uint64_t W, std::uint64_t H,
                                 double detail) {
    PlacementParams p;
    p.width = physical.width;
    p.height = physical.height;
    p.W = W;
    p.H = H;
    p.hole = physical.diameter + physical.hole_extra;
    p.r = p.hole * 0.5;
    p.min_gap = minimum_stone_gap(p.hole);
    p.g = effective_stone_gap(physical.gap, p.hole);
    // Density acts on area, so the pitch grows with its inverse root: 100 gives hole plus gap, 25
    // gives twice that.
    p.P = (p.hole + p.g) / std::sqrt(physical.density / 100.0);
    p.a = 1.012 * p.P;
    p.row_step = p.a * 1.7320508075688772 * 0.5;
    const double Wd = static_cast<double>(W);
    const double Hd = static_cast<double>(H);
    p.sx = p.width / Wd;
    p.sy = p.height / Hd;
    p.inv_sx = 1.0 / p.sx;
    p.inv_sy = 1.0 / p.sy;
    p.s_min = std::min(Wd / p.width, Hd / p.height);  // a NaN second term leaves the first
    p.t = inset_threshold(p.r, p.s_min, detail);
    p.symmetric = false;
    p.axis_x = 0.0;
    p.origin_x = p.r;
    return p;
}

// The comparisons are negated so that a NaN size also counts as degenerate. Three pixels per axis
// are the least that leave fill_field_gradient an inner pixel.
bool placement_is_degenerate(const PlacementParams& p) {
    if (p.W < 3 || p.H < 3) return true;
    if (!(p.width >= p.hole) || !(p.height >= p.hole)) return true;
    if (!(p.r > 0.0) || !std::isfinite(p.r)) return true;
    if (!(p.P > 0.0) || !std::isfinite(p.P)) return true;
    return false;
}

PixelCoord pixel_of(const PlacementParams& p, double x, double y) {
    // A point on the far edge divides to W or H, one past the last index, and is pulled back to
    // the last pixel.
    return {std::min(saturating_u64(x / p.sx), p.W - 1), std::min(saturating_u64(y / p.sy), p.H - 1)};
}

// Central difference at the nearest pixel centre, in fill per unit of length. W and H must be at
// least 3.
FillFieldGradient fill_field_gradient(std::span<const float> F, const PlacementParams& p, double x, double y) {
    const auto clamp_index = [](std::int64_t v, std::uint64_t last) {
        const auto hi = static_cast<std::int64_t>(last);
        // Keeps the index in 1 to W - 2 so that both neighbours exist; a point in the border pixel
        // takes the slope of the pixel next to it.
        return static_cast<std::uint64_t>(std::min(std::max(v, std::int64_t{1}), hi));
    };
    const std::uint64_t ix = clamp_index(round_to_i64(x / p.sx - 0.5), p.W - 2);
    const std::uint64_t iy = clamp_index(round_to_i64(y / p.sy - 0.5), p.H - 2);
    const std::uint64_t W = p.W;
    const double gx =
        (static_cast<double>(F[iy * W + ix + 1]) - static_cast<double>(F[iy * W + ix - 1])) / (2.0 * p.sx);
    const double gy =
        (static_cast<double>(F[(iy + 1) * W + ix]) - static_cast<double>(F[(iy - 1) * W + ix])) / (2.0 * p.sy);
    return {gx, gy};
}

FillFieldGradient unit_fill_normal(const FillFieldGradient& g) {
    const double length = std::hypot(g.gx, g.gy);
    // Flat or NaN gradients yield the zero vector, so callers must not count on unit length.
    if (length > 1e-8) return {g.gx / length, g.gy / length};
    return {0.0, 0.0};
}

SymmetryCount count_mirror_pairs(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
                                 std::size_t workers, const ParallelRun& run) {
    if (W == 0 || H == 0) return {};
    // Every second column is paired with its mirror. W = 4 compares 0 with 3 and 2 with 1; W = 5
    // compares 0 with 4, 2 with itself and 4 with 0, so odd widths count outer pairs twice in both
    // totals.
    const std::uint64_t pairs = (W + 1) / 2;
    // The sampled rows 0, 2, 4, ... in consecutive ranges on the workers; the counts are sums.
    const auto count_rows = [&](ItemRange range) {
        SymmetryCount count;
        for (std::uint64_t y = 2 * range.begin; y < 2 * range.end && y < H; y += 2) {
            const std::uint8_t* row = mask.data() + y * W;
            for (std::uint64_t k = 0; k < pairs; ++k) {
                // 2k <= W - 1 for every k < ceil(W / 2)
                const bool a = row[2 * k] != 0;
                const bool b = row[W - 1 - 2 * k] != 0;
                if (a || b) ++count.either;
                if (a && b) ++count.both;
            }
        }
        return count;
    };
    constexpr std::size_t kRowsPerWorkerRange = 64;
    const std::size_t sampled = static_cast<std::size_t>((H + 1) / 2);
    const std::vector<ItemRange> ranges = nextgen_item_ranges(sampled, kRowsPerWorkerRange, workers);
    if (ranges.size() <= 1) return count_rows(ItemRange{0, sampled});
    std::vector<SymmetryCount> counts(ranges.size());
    // Each range writes only its own slot, so no lock is needed.
    run_in_parallel(run, ranges.size(), [&](std::size_t k) { counts[k] = count_rows(ranges[k]); });
    SymmetryCount count;
    for (const SymmetryCount& c : counts) {
        count.either += c.either;
        count.both += c.both;
    }
    return count;
}

bool mask_is_mirror_symmetric(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
                              std::size_t workers, const ParallelRun& run) {
    const SymmetryCount c = count_mirror_pairs(mask, W, H, workers, run);
    // The minimum of 101 pairs prevents a verdict on too few samples and a division by zero. Of
    // 101 pairs, 95 matching pass and 94 fail.
    return c.either >= 101 && static_cast<double>(c.both) / static_cast<double>(c.either) >= 0.94;
}

void apply_mirror_symmetry(PlacementParams& p, bool symmetric) {
    p.symmetric = symmetric;
    if (symmetric) {
        p.axis_x = p.width * 0.5;
        // Steps back from the axis by whole pitches while staying at least r from the edge, so a
        // lattice column falls on the axis. Width 100, r 1 and a 10 give axis 50 and origin 10.
        p.origin_x = p.axis_x - p.a * std::floor((p.axis_x - p.r) / p.a);
    } else {
        p.axis_x = 0.0;
        p.origin_x = p.r;
    }
}

void lay_hex_lattice(const PlacementParams& p, std::span<const float> fill, SeedList& seeds, std::size_t workers,
                     const std::function<void()>& beside, const ParallelRun& run) {
    // The rows' heights are sums of the row step, one after another; the rows themselves are laid
    // in consecutive ranges on the workers, each into a list of its own, appended in order.
    std::vector<double> heights;
    // The small tolerance keeps a last row that rounding pushes just past the limit. row_step must
    // be positive or the loop would not end.
    for (double y = p.r; y <= p.height - p.r + 1e-9; y += p.row_step) heights.push_back(y);
    const auto lay_rows = [&](ItemRange range, SeedList& out) {
        for (std::size_t k = range.begin; k < range.end; ++k) {
            const double y = heights[k];
            // Odd rows shift by half a pitch; the start is then wrapped into r up to r + a so that
            // no column at the left edge is missed. Origin 10 with r 1 and a 10 starts odd rows at
            // 5, which still mirror about 50.
            double x = p.origin_x + (k % 2 == 1 ? p.a * 0.5 : 0.0);
            while (x >= p.r + p.a) x -= p.a;
            while (x < p.r) x += p.a;
            for (; x <= p.width - p.r + 1e-9; x += p.a) {
                if (sample_raster_bilinear(fill, p, x, y) >= p.t) out.push_back({x, y});
            }
        }
    };
    constexpr std::size_t kRowsPerWorkerRange = 16;
    const std::vector<ItemRange> ranges = nextgen_item_ranges(heights.size(), kRowsPerWorkerRange, workers);
    if (ranges.size() <= 1) {
        lay_rows(ItemRange{0, heights.size()}, seeds);
        if (beside) beside();
        return;
    }
    // With several ranges, seeds is still without the new rows while beside runs, unlike in the
    // single-range path, so beside must not rely on them.
    std::vector<SeedList> laid(ranges.size());
    if (run) {
        run(ranges.size(), [&](std::size_t k) { lay_rows(ranges[k], laid[k]); });
        if (beside) beside();
    } else {
        run_scoped_workers(ranges.size(), [&](std::size_t k) { lay_rows(ranges[k], laid[k]); }, beside);
    }
    for (const SeedList& rows : laid) seeds.insert(seeds.end(), rows.begin(), rows.end());
}

}  // namespace corv
