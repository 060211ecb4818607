/*
 * Proposes stone centres along the skeleton of a mask, in two stages that can run apart. The first
 * stage reads the mask: it thins it, traces the branches, labels the components and builds a
 * guard, stopping early once a step leaves nothing to do. The second walks each branch, gathers
 * consecutive accepted pixels of one component into a run, and hands the run over for even spacing
 * whenever it breaks. Distances to existing centres go through one nearness interface, answered by
 * a uniform grid that is filed either at once or at the first question. The guard must be built
 * before the walk, which otherwise proposes no centres.
 */
#include "filled/skeleton_recovery.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <utility>

#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "contour/component_labels.hpp"
#include "contour/contour_units.hpp"
#include "contour/placed_groups_clearance.hpp"
#include "contour/skeleton_graph.hpp"
#include "contour/thinning.hpp"

namespace corv {
namespace {

// A grid side never exceeds this many cells, however small the pitch.
constexpr double kRecoveryMaxGridCells = 2048.0;
// Cells are this many pitches wide; the widest question asked is 1.15 P, so the 3 x 3 cells around
// a point hold every centre that can answer it, with room for rounding.
constexpr double kRecoveryGridCellPitches = 1.2;

// A null signal means the work cannot be cancelled. Relaxed order is enough because the flag is
// read for its own value alone and orders no other data.
bool recovery_cancelled(CancelSignal cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

// Keeps a hole of radius r wholly inside the frame, with touching the edge allowed. A NaN
// coordinate fails every comparison and is refused, and a frame narrower than 2r admits no point.
bool recovery_inside_band(const RecoveryInput& in, double x, double y) {
    return in.r <= x && x <= in.width - in.r && in.r <= y && y <= in.height - in.r;
}

// The centres' grid, filed at the first question: a walk whose branch pixels all lie outside the
// components asks none, and tens of thousands of placed centres are then never filed.
class CentreGridOnDemand final : public CentreNearness {
public:
    // Only records the arguments. The centres are held as a span, so their storage must outlive
    // this object, and it must not change before or after the grid is filed.
    CentreGridOnDemand(std::span<const SeedPoint> centres, double width, double height, double reach)
        : centres_(centres), width_(width), height_(height), reach_(reach) {}
    // The first call pays for filing the grid and later calls reuse it. Although const, it writes
    // grid_ without a lock, so one object must not take its first question from two threads at
    // once.
    bool any_within(double x, double y, double limit_sq) const override {
        if (!grid_) grid_.emplace(centres_, width_, height_, reach_);
        return grid_->any_within(x, y, limit_sq);
    }

private:
    std::span<const SeedPoint> centres_;
    double width_;
    double height_;
    double reach_;
    mutable std::optional<SeedCentreGrid> grid_;
};

}  // namespace

// Files the centres by cell with a counting sort, so that a cell's centres lie side by side in
// members_. The cell side is never below `reach`, which is what lets 3 x 3 cells answer any
// question up to that distance.
SeedCentreGrid::SeedCentreGrid(std::span<const SeedPoint> centres, double width, double height, double reach)
    : centres_(centres) {
    double cell = reach;
    // A wide frame enlarges the cell rather than the grid: with reach 1.2 and width 5000, 5000 /
    // 2048 gives cells of about 2.44. Larger cells hold more centres but never miss one.
    if (!(width / kRecoveryMaxGridCells <= cell)) cell = std::max(cell, width / kRecoveryMaxGridCells);
    if (!(height / kRecoveryMaxGridCells <= cell)) cell = std::max(cell, height / kRecoveryMaxGridCells);
    // This also catches a NaN cell, for which the comparison is false. With reach_sq_ at -1 every
    // non-negative limit exceeds it, so any_within never touches the unfilled starts_.
    if (!(cell > 0.0) || !std::isfinite(cell)) {
        // No usable cell: every question scans all centres.
        reach_sq_ = -1.0;
        return;
    }
    // Questions up to `reach` are answered from the 3 x 3 cells around the point.
    reach_sq_ = reach * reach;
    inverse_cell_ = 1.0 / cell;
    // Rounds up so that a partial last cell is counted: an extent of 10 with cells of 1.2 gives
    // 8.33, so 9. The range test comes before the cast because converting a NaN or out-of-range
    // double to an integer is undefined; such extents get a single cell.
    const auto cells_over = [&](double extent) {
        const double n = std::ceil(extent * inverse_cell_);
        return n >= 1.0 && n < kRecoveryMaxGridCells + 2.0 ? static_cast<std::uint64_t>(n) : std::uint64_t{1};
    };
    columns_ = cells_over(width);
    rows_ = cells_over(height);
    std::vector<std::size_t> counts(columns_ * rows_ + 1, 0);
    // Each centre's cell, worked out once for the count and the filing.
    std::vector<std::size_t> cell_of(centres_.size());
    // Counts go one place to the right of their cell, so that the running sum leaves each cell's
    // start at its own index. For centres in cells 0, 2, 0 of three cells, counts become 0, 2, 0,
    // 1 and then 0, 2, 2, 3.
    for (std::size_t i = 0; i < centres_.size(); ++i) {
        cell_of[i] = row_of(centres_[i].y) * columns_ + column_of(centres_[i].x);
        ++counts[cell_of[i] + 1];
    }
    for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    // The copy must be taken before the filing below, which uses counts as write positions and
    // moves each one on to the end of its cell.
    starts_ = counts;
    members_.resize(centres_.size());
    for (std::size_t i = 0; i < centres_.size(); ++i) members_[counts[cell_of[i]]++] = centres_[i];
}

// Clamps to the grid, so a centre outside the frame is filed in a border cell. Clamping never
// moves two columns further apart, so points within `reach` of each other stay in neighbouring
// cells even there. The negated test sends NaN to column 0 before any cast.
std::uint64_t SeedCentreGrid::column_of(double x) const {
    const double c = std::floor(x * inverse_cell_);
    if (!(c > 0.0)) return 0;
    return c >= static_cast<double>(columns_ - 1) ? columns_ - 1 : static_cast<std::uint64_t>(c);
}

std::uint64_t SeedCentreGrid::row_of(double y) const {
    const double c = std::floor(y * inverse_cell_);
    if (!(c > 0.0)) return 0;
    return c >= static_cast<double>(rows_ - 1) ? rows_ - 1 : static_cast<std::uint64_t>(c);
}

bool SeedCentreGrid::any_within(double x, double y, double limit_sq) const {
    const auto near = [&](const SeedPoint& p) {
        const double dx = x - p.x;
        const double dy = y - p.y;
        return dx * dx + dy * dy <= limit_sq;
    };
    // The negated comparison sends a NaN limit to the full scan as well, along with limits beyond
    // the reach and points that have no usable cell.
    if (!(limit_sq <= reach_sq_) || !std::isfinite(x) || !std::isfinite(y)) {
        return std::any_of(centres_.begin(), centres_.end(), near);
    }
    const std::uint64_t cx = column_of(x);
    const std::uint64_t cy = row_of(y);
    // The lower bounds are tested for zero first because the indices are unsigned and 0 - 1 would
    // wrap round.
    const std::uint64_t c0 = cx == 0 ? 0 : cx - 1, c1 = std::min(cx + 1, columns_ - 1);
    const std::uint64_t r0 = cy == 0 ? 0 : cy - 1, r1 = std::min(cy + 1, rows_ - 1);
    for (std::uint64_t row = r0; row <= r1; ++row) {
        // Neighbouring cells of a row are consecutive in members_, so one range covers up to three
        // of them. The extra last entry of starts_ keeps c1 + 1 valid in the last cell of the last
        // row.
        const std::size_t from = starts_[row * columns_ + c0];
        const std::size_t to = starts_[row * columns_ + c1 + 1];
        for (std::size_t i = from; i < to; ++i) {
            if (near(members_[i])) return true;
        }
    }
    return false;
}

// Tests every offset of a box that just covers the disc, comparing real distances so that unequal
// pixel sides are respected. With r = 1 and both sides 0.5 the box runs from -2 to 2 and 13
// offsets fit.
std::vector<std::pair<std::int64_t, std::int64_t>> footprint_offsets(double r, double sx, double sy) {
    std::vector<std::pair<std::int64_t, std::int64_t>> offsets;
    const std::int64_t ky = saturating_to_i64(std::ceil(r / sy));
    const std::int64_t kx = saturating_to_i64(std::ceil(r / sx));
    const double r_sq = r * r;
    for (std::int64_t dy = -ky; dy <= ky; ++dy) {
        for (std::int64_t dx = -kx; dx <= kx; ++dx) {
            const double ex = static_cast<double>(dx) * sx;
            const double ey = static_cast<double>(dy) * sy;
            if (ex * ex + ey * ey <= r_sq) offsets.emplace_back(dx, dy);
        }
    }
    // footprint_fill_ratio divides by the number of offsets, so the list must never be empty.
    if (offsets.empty()) offsets.emplace_back(0, 0);
    return offsets;
}

double footprint_fill_ratio(std::span<const std::pair<std::int64_t, std::int64_t>> footprint,
                            std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, double sx,
                            double sy, double x, double y) {
    // Pixel c has its centre at (c + 0.5) * sx, so half a pixel is taken off before rounding: x =
    // 2.5 * sx gives column 2. The 128-bit type leaves room to add an offset to a very large index
    // without overflow.
    const i128 cx = round_to_units(x / sx - 0.5);
    const i128 cy = round_to_units(y / sy - 0.5);
    std::uint64_t on = 0;
    for (const auto& [dx, dy] : footprint) {
        const i128 col = cx + dx;
        const i128 row = cy + dy;
        if (col < 0 || row < 0 || col >= static_cast<i128>(w) || row >= static_cast<i128>(h)) continue;
        if (mask[static_cast<std::uint64_t>(row) * w + static_cast<std::uint64_t>(col)] != 0) ++on;
    }
    // With 13 offsets, 3 on the mask give 0.23, just under the default minimum of 0.24, while 4
    // give 0.31 and pass.
    return static_cast<double>(on) / static_cast<double>(footprint.size());
}

// Measures the run, drops it if it is too short, then tests evenly spaced points along it one by
// one. The run is empty on every return, so the caller can start the next one in the same vector.
void place_along_skeleton_run(const RunPlacement& placement, std::vector<RunSample>& run,
                              std::vector<SeedPoint>& out) {
    if (run.empty()) return;
    const RecoveryInput& in = *placement.input;
    const RecoverySettings& settings = in.settings;
    const double p = in.pitch;
    const std::size_t n = run.size();

    // arc[k] is the distance along the samples from the first to sample k. It never decreases,
    // which the binary search below relies on.
    std::vector<double> arc(n, 0.0);
    for (std::size_t k = 1; k < n; ++k) {
        arc[k] = arc[k - 1] + std::hypot(run[k].x - run[k - 1].x, run[k].y - run[k - 1].y);
    }
    const double length = arc[n - 1];

    const double near_end_sq = (1.15 * p) * (1.15 * p);
    const bool near_end = placement.nearness->any_within(run.front().x, run.front().y, near_end_sq) ||
                          placement.nearness->any_within(run.back().x, run.back().y, near_end_sq);
    // With the default factors and a pitch of 2, a run with an end near an existing centre needs a
    // length of 1.8, and a free one 1.3.
    const double factor = near_end ? settings.near_end_length_factor : settings.free_length_factor;
    if (length < factor * p) {
        run.clear();
        return;
    }

    const double crowding_sq = (0.8 * p) * (0.8 * p);
    const double boundary = settings.depth_boundary_factor * in.r;
    const double sx = in.width / static_cast<double>(in.w);
    const double sy = in.height / static_cast<double>(in.h);
    const auto fill_ratio = [&](double x, double y) {
        return footprint_fill_ratio(placement.footprint, in.mask, in.w, in.h, sx, sy, x, y);
    };
    // Takes y already in units of 0.0001 mm because a point and its mirror twin share it.
    const auto guard_clear = [&](double x, std::int64_t y_units) {
        return is_clear_of_placed_groups(*placement.guard, round_to_units(x * 10000.0), y_units,
                                         placement.guard_radius);
    };

    // Rounding down keeps neighbouring points at least 1.015 pitches apart along the run. For
    // pitch 2 and length 6.5, 6.5 / 2.03 is 3.2, so 4 points stand 2.17 apart; a length of 1.5
    // gives one point, placed at the middle.
    const double count_value = std::floor(length / (1.015 * p)) + 1.0;
    // A pitch that is not a usable positive number (the core never passes one) gives one sample
    // rather than an unbounded count.
    const std::uint64_t count =
        count_value >= 1.0 && count_value <= 1e9 ? static_cast<std::uint64_t>(count_value) : std::uint64_t{1};
    for (std::uint64_t i = 0; i < count; ++i) {
        const double s = count == 1 ? length / 2.0
                                    : static_cast<double>(i) * length / static_cast<double>(count - 1);
        RunSample at = run.front();
        if (n > 1) {
            // Finds the last sample at or before s, which starts the segment to interpolate on. At
            // s = length that is the final sample, which has no successor, so j is held to n - 2.
            const std::size_t upto = static_cast<std::size_t>(std::upper_bound(arc.begin(), arc.end(), s) - arc.begin());
            std::size_t j = upto == 0 ? 0 : upto - 1;
            j = std::min(j, n - 2);
            const double span = arc[j + 1] - arc[j];
            // Coinciding samples give a segment of no length; f = 0 then takes its start instead
            // of dividing by zero.
            const double f = span > 1e-9 ? (s - arc[j]) / span : 0.0;
            at.x = run[j].x + f * (run[j + 1].x - run[j].x);
            at.y = run[j].y + f * (run[j + 1].y - run[j].y);
            at.depth = run[j].depth + f * (run[j + 1].depth - run[j].depth);
        }
        // A refused point is skipped without moving the others, so the spacing of the rest stays
        // as computed and a gap is left.
        if (!recovery_inside_band(in, at.x, at.y)) continue;
        if (placement.nearness->any_within(at.x, at.y, crowding_sq)) continue;
        const std::int64_t y_units = round_to_units(at.y * 10000.0);
        if (!guard_clear(at.x, y_units)) continue;
        // Uses the interpolated depth, so a point is judged by its own depth and not by the rule
        // that admitted its neighbouring samples. A NaN depth counts as shallow and must pass the
        // footprint test.
        const bool shallow = !(at.depth >= boundary);
        if (!shallow && !settings.f1) continue;
        if (shallow && !(settings.f2 && fill_ratio(at.x, at.y) >= settings.min_fill_ratio)) continue;
        out.push_back({at.x, at.y});
        if (!in.symmetric) continue;
        const double twin = 2.0 * in.axis - at.x;
        // A twin too close to its original is left out: with the axis at 10, x = 9.5 has its twin
        // at 10.5, a distance of 1, while pitch 2 asks for 1.2.
        if (!(std::fabs(twin - at.x) >= 0.6 * p)) continue;
        // Only x is tested again, since the twin has the y that already passed.
        if (!(in.r <= twin && twin <= in.width - in.r)) continue;
        if (placement.nearness->any_within(twin, at.y, crowding_sq)) continue;
        if (!guard_clear(twin, y_units)) continue;
        // f2 need not be asked again, as a shallow original gets this far only with it on. The
        // twin's own footprint is measured because the mask itself may not be symmetric.
        if (shallow && !(fill_ratio(twin, at.y) >= settings.min_fill_ratio)) continue;
        out.push_back({twin, at.y});
    }
    run.clear();
}

std::expected<std::vector<SeedPoint>, std::string> recover_filled_f1f2(const RecoveryInput& input,
                                                                        CancelSignal cancel) {
    const SeedCentreGrid grid(input.existing, input.width, input.height, kRecoveryGridCellPitches * input.pitch);
    return recover_filled_f1f2_with(input, grid, &thin_mask, cancel);
}

std::expected<std::vector<SeedPoint>, std::string> recover_filled_f1f2_from(const RecoveryInput& input,
                                                                             const RecoveryMaskAnalysis& analysis,
                                                                             CancelSignal cancel) {
    // Without branches (or their guard) the walk asks no centre anything: a filled design's tens of
    // thousands of centres are not filed for it.
    if (analysis.branches.empty() || !analysis.guard) return std::vector<SeedPoint>{};
    // The reach of 1.2 pitches lies above both distances the walk asks about, 0.8 and 1.15
    // pitches, so its questions are answered from cells and not by full scans.
    const CentreGridOnDemand grid(input.existing, input.width, input.height, kRecoveryGridCellPitches * input.pitch);
    return recover_filled_f1f2_from(input, analysis, grid, cancel);
}

// Needs the component labels already in the analysis, made from the same input. A second call
// returns at once, so callers need not track whether the guard exists.
std::expected<void, std::string> build_recovery_guard(const RecoveryInput& input, RecoveryMaskAnalysis& analysis,
                                                      CancelSignal cancel) {
    if (analysis.branches.empty() || analysis.guard) return {};
    const std::int64_t frame_w = round_to_units(input.width * 10000.0);
    const std::int64_t frame_h = round_to_units(input.height * 10000.0);
    const std::int64_t radius_units = round_to_units(input.r * 10000.0);
    analysis.guard =
        find_counter_anchors(analysis.plane, input.w, input.h, frame_w, frame_h, radius_units, true, 4, cancel);
    // An empty result is reported as cancellation, and the analysis is then left without a guard.
    if (!analysis.guard) return std::unexpected(std::string(kCounterGuardCancelled));
    return {};
}

std::expected<RecoveryMaskAnalysis, std::string> analyse_recovery_mask(const RecoveryInput& input, ThinMaskStep thin,
                                                                       CancelSignal cancel, bool with_guard) {
    RecoveryMaskAnalysis analysis;
    const RecoverySettings& settings = input.settings;
    // With both rules off no pixel could be accepted, so the thinning is spared and the empty
    // analysis later yields no centres.
    if (!settings.f1 && !settings.f2) return analysis;
    const std::uint64_t w = input.w;
    const std::uint64_t h = input.h;

    const std::optional<std::vector<std::uint8_t>> skeleton = thin(input.mask, w, h, cancel);
    if (!skeleton) return std::unexpected(std::string(kRecoveryCancelled));
    analysis.branches = trace_skeleton_graph(*skeleton, w, h);
    if (analysis.branches.empty()) return analysis;

    analysis.plane = label_components(input.mask, w, h);
    if (with_guard) {
        // A guard failure discards the finished branches and labels too, since only the error is
        // returned.
        if (auto built = build_recovery_guard(input, analysis, cancel); !built) return std::unexpected(built.error());
    }
    return analysis;
}

std::expected<RecoveryMaskAnalysis, std::string> analyse_recovery_mask(const RecoveryInput& input, CancelSignal cancel,
                                                                       bool with_guard) {
    RecoveryMaskAnalysis analysis;
    const RecoverySettings& settings = input.settings;
    if (!settings.f1 && !settings.f2) return analysis;
    const std::uint64_t w = input.w;
    const std::uint64_t h = input.h;

    // thin_mask's thinning of the same box, which the labels then take instead of finding it again.
    const std::optional<PixelBox> box = foreground_box(input.mask, w, h);
    const std::optional<ThinnedBits> skeleton = thin_mask_bits(input.mask, w, box, cancel);
    if (!skeleton) return std::unexpected(std::string(kRecoveryCancelled));
    analysis.branches = trace_skeleton_graph_of_bits(*skeleton, w, h);
    if (analysis.branches.empty()) return analysis;

    analysis.plane = label_components(input.mask, w, h, box);
    if (with_guard) {
        if (auto built = build_recovery_guard(input, analysis, cancel); !built) return std::unexpected(built.error());
    }
    return analysis;
}

std::expected<std::vector<SeedPoint>, std::string> recover_filled_f1f2_with(const RecoveryInput& input,
                                                                             const CentreNearness& nearness,
                                                                             ThinMaskStep thin, CancelSignal cancel) {
    const std::expected<RecoveryMaskAnalysis, std::string> analysis = analyse_recovery_mask(input, thin, cancel);
    if (!analysis) return std::unexpected(analysis.error());
    return recover_filled_f1f2_from(input, *analysis, nearness, cancel);
}

// Every way a run can end goes through place_along_skeleton_run, which empties it. On cancellation
// the centres gathered so far are dropped and only the sentence is returned.
std::expected<std::vector<SeedPoint>, std::string> recover_filled_f1f2_from(const RecoveryInput& input,
                                                                             const RecoveryMaskAnalysis& analysis,
                                                                             const CentreNearness& nearness,
                                                                             CancelSignal cancel) {
    std::vector<SeedPoint> out;
    const RecoverySettings& settings = input.settings;
    if (analysis.branches.empty() || !analysis.guard) return out;
    const std::uint64_t w = input.w;
    const std::uint64_t h = input.h;
    const std::vector<SkeletonBranch>& branches = analysis.branches;
    const LabelPlane& plane = analysis.plane;
    const PlacedGroups& guard = *analysis.guard;
    const std::int64_t radius_units = round_to_units(input.r * 10000.0);

    const double sx = input.width / static_cast<double>(w);
    const double sy = input.height / static_cast<double>(h);
    const std::vector<std::pair<std::int64_t, std::int64_t>> footprint = footprint_offsets(input.r, sx, sy);
    const double boundary = settings.depth_boundary_factor * input.r;
    // For r = 1 and t = 0.5 with the default boundary factor, F1 accepts depths from 0.48 up to
    // but not including 0.76. A larger t raises that top.
    const double f1_top = std::max(input.t, 0.76 * input.r);
    // The floor is 0.45 of half a pixel's width: a frame 100 wide over 1000 columns gives 0.0225.
    const double f2_bottom = 0.45 * (input.width / (2.0 * static_cast<double>(w)));
    const double crowding_sq = (0.8 * input.pitch) * (0.8 * input.pitch);

    // Holds pointers and a span into the locals above, so it must not outlive this call.
    const RunPlacement placement{&input, &nearness, &guard, radius_units, footprint};
    std::vector<RunSample> run;
    for (const SkeletonBranch& branch : branches) {
        // Checked once per branch, so a long branch is finished before a cancellation takes
        // effect.
        if (recovery_cancelled(cancel)) return std::unexpected(std::string(kRecoveryCancelled));
        std::uint32_t run_label = 0;
        for (const std::uint64_t p : branch) {
            const std::uint32_t label = plane.labels[p];
            if (label == 0) {
                place_along_skeleton_run(placement, run, out);
                run_label = 0;
                continue;
            }
            const double x = (static_cast<double>(p % w) + 0.5) * sx;
            const double y = (static_cast<double>(p / w) + 0.5) * sy;
            const double v = static_cast<double>(input.edge[p]);
            bool accepted = false;
            // With F1 off, a depth at or above the boundary falls to the other arm and is refused
            // there, so F2 never takes over F1's range.
            if (settings.f1 && v >= boundary) {
                accepted = v < f1_top;
            } else {
                accepted = settings.f2 && f2_bottom <= v && v < boundary;
            }
            // A pixel within 0.8 pitches of an existing centre ends the run just as an unsuitable
            // depth does, so runs cover only the stretches still empty.
            if (!accepted || nearness.any_within(x, y, crowding_sq)) {
                place_along_skeleton_run(placement, run, out);
                run_label = 0;
                continue;
            }
            // A change of component closes the run before the new pixel is added, so that no
            // centre is interpolated between two separate components.
            if (!run.empty() && label != run_label) place_along_skeleton_run(placement, run, out);
            run.push_back({x, y, v});
            run_label = label;
        }
        // Closes the run at the branch's end; otherwise its samples would be joined to the next
        // branch by a false straight segment.
        place_along_skeleton_run(placement, run, out);
    }
    return out;
}

}  // namespace corv
