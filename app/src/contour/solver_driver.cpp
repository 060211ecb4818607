/*
 * Runs one contour solve as a fixed chain of timed stages, from region analysis to recovery
 * stones. Each stage appends to or edits the same stone list and reads the grids the earlier
 * stages left, so their order shapes the result. The outcome has three forms: an error sentence,
 * an empty optional for a cancelled run, or the finished output. The solve_gm06_er02_c2 wrappers
 * fold the empty case into an error sentence, so their callers see only success or failure.
 */
#include "contour/solver_driver.hpp"

#include <chrono>

#include "contour/contour_numbers.hpp"
#include "contour/medial_chain_solver.hpp"
#include "contour/mirror_symmetry.hpp"
#include "contour/region_solver.hpp"

namespace corv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLayoutGridCapacity = 4096;
constexpr std::uint64_t kRegionGridCapacity = 1024;

}  // namespace

std::expected<std::optional<ContourSolveOutput>, std::string> solve_contour_nextgen(
    std::span<const std::uint8_t> labels, const ContourFrame& frame, const SolverProfile& profile,
    CancelSignal cancel, unsigned budget) {
    using Result = std::expected<std::optional<ContourSolveOutput>, std::string>;
    ContourSolveOutput out;
    auto start = Clock::now();
    auto analysed = analyse_regions(labels, frame, profile, budget, cancel);
    if (!analysed) return std::unexpected(analysed.error());
    // The outer layer carries a failure and the inner one a cancel; both must be checked before
    // the double dereference below.
    if (!*analysed) return Result(std::nullopt);
    std::vector<ContourAnalysis> regions = std::move(**analysed);
    out.times.analysis_ms = elapsed_ms(start);

    start = Clock::now();
    // With the switch off, the default axis has symmetric == false, so later stages get the same
    // type and need no separate flag.
    const SymmetryAxis axis =
        profile.mirror_symmetry ? detect_mirror_axis(labels, frame.w, frame.h, frame.frame_w) : SymmetryAxis{};
    out.times.symmetry_ms = elapsed_ms(start);

    start = Clock::now();
    const auto fw = static_cast<std::uint64_t>(frame.frame_w), fh = static_cast<std::uint64_t>(frame.frame_h);
    DriverGrids grids;
    grids.layout = new_stone_grid(frame.pitch, fw, fh, kLayoutGridCapacity);
    std::optional<RingWorkspace> workspace;
    if (profile.parallel_ring_tracing) workspace = new_ring_workspace(frame.pitch, frame.frame_w, frame.frame_h);
    std::vector<std::vector<std::size_t>> unplaced(regions.size());
    // Excluded regions get entries too, because grids.regions, placed, full and unplaced are all
    // read by region index. Skipping one here would shift the data of every region after it.
    for (const ContourAnalysis& region : regions) {
        grids.regions.push_back(new_stone_grid(frame.pitch, fw, fh, kRegionGridCapacity));
        // One slot per entry of label_pixels, so a component's label indexes it directly.
        grids.placed.emplace_back(region.label_pixels.size(), 0);
        grids.full.emplace_back(region.label_pixels.size(), 0);
    }
    // An alias into out: the final move carries the stones along, and an early return drops the
    // partial list with it.
    std::vector<ResearchStone>& stones = out.stones;
    ContourSolveStats stats;
    const SolveFrameSettings where{
        frame.pitch, frame.frame_w, frame.frame_h, axis, cancel, frame.w, frame.h, frame.hole_radius};
    RegionSolverContext outer;
    // Assigns only the base part, so the frame values are shared with the medial settings while
    // the context's other fields keep their defaults until set below.
    static_cast<SolveFrameSettings&>(outer) = where;
    outer.thin_ring_check = profile.thin_ring_check;
    outer.band_ridge_pairs = profile.band_ridge_pairs;
    outer.band_edge_pairs = profile.band_edge_pairs;
    outer.ring_clearance_nudge = profile.ring_clearance_nudge;
    outer.ring_polish = profile.ring_polish;
    MedialStageSettings medial;
    static_cast<SolveFrameSettings&>(medial) = where;
    medial.profile = profile;
    // Null means no parallel ring tracing. The pointer aims into the local optional, so workspace
    // must stay engaged and in place until the ring passes end.
    RingWorkspace* ws = workspace ? &*workspace : nullptr;
    for (std::size_t index = 0; index < regions.size(); ++index) {
        ContourAnalysis& region = regions[index];
        if (region.excluded) continue;
        // Runs before the medial chains of the same region, which receive the grids, placed counts
        // and unplaced list as this call leaves them.
        auto laid = solve_region_v5(outer, index, region, grids.layout, grids.regions[index], grids.placed[index],
                                    stones, ws, unplaced[index], stats);
        if (!laid) return std::unexpected(laid.error());
        if (!*laid) return Result(std::nullopt);
        if (!solve_medial_chains(medial, region, grids.layout, grids.regions[index], grids.placed[index], stones,
                                 unplaced[index], stats)) {
            return Result(std::nullopt);
        }
    }
    // Also covers building the grids and the medial chains, since start was last reset before
    // both.
    out.times.outer_ms = elapsed_ms(start);

    start = Clock::now();
    auto rings = run_ring_passes(regions, frame, axis, grids, ws, stones);
    if (!rings) return std::unexpected(rings.error());
    out.times.inner_rings_ms = elapsed_ms(start);

    start = Clock::now();
    // Returns a repair count, not a cancel result, so this stage cannot end the solve; the
    // recovery pass is the next one that can return none.
    run_repair_sequence(regions, frame, profile, cancel, grids, stones);
    out.times.repairs_ms = elapsed_ms(start);
    start = Clock::now();
    fill_perimeter_gaps(regions, frame, axis, grids, stones);
    out.times.gap_fill_ms = elapsed_ms(start);

    if (profile.recovery_c2) {
        start = Clock::now();
        if (!run_skeleton_recovery(regions, frame, profile, axis, grids, stones, cancel)) return Result(std::nullopt);
        out.times.recovery_ms = elapsed_ms(start);
    }
    // analyse_contour_source excludes a thin region only when both recovery switches are off; with
    // either on, it is kept for recovery and not counted there.
    for (const ContourAnalysis& region : regions) out.skipped += region.excluded ? 1 : 0;
    return Result(std::move(out));
}

std::expected<ContourSolveOutput, std::string> solve_gm06_er02_c2_using(std::span<const std::uint8_t> labels,
                                                                        const ContourFrame& frame,
                                                                        CancelSignal cancel, unsigned budget) {
    // Tested before any work, which is what separates the "before" sentence from the "during" one
    // given for an empty result.
    if (cancel_requested(cancel)) {
        return std::unexpected(std::string("NextGen research adapter: cancelled before generation"));
    }
    auto solved = solve_contour_nextgen(labels, frame, built_in_solver_profile(), cancel, budget);
    if (!solved) return std::unexpected(solved.error());
    if (!*solved) return std::unexpected(std::string("NextGen research adapter: cancelled during generation"));
    return std::move(**solved);
}

std::expected<ContourSolveOutput, std::string> solve_gm06_er02_c2(std::span<const std::uint8_t> labels,
                                                                  const ContourFrame& frame, CancelSignal cancel) {
    return solve_gm06_er02_c2_using(labels, frame, cancel, contour_worker_count());
}

}  // namespace corv
