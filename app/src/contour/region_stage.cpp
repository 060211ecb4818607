/*
 * Analyses every nonzero label of a label image as its own region, smallest region first, and
 * returns the results in that order. A histogram yields the regions, plan_region_batches divides
 * the worker budget, and analyse_one builds the mask and request for one label. The regions run
 * either in a plain loop or in parallel batches that fill slots. An unexpected value reports a
 * worker failure, an empty optional a cancelled or missing analysis, and an empty vector an image
 * without labels.
 */
#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include "common/scoped_workers.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/solver_driver.hpp"

namespace corv {
namespace {

struct RegionEntry {
    std::uint8_t label = 0;
    std::uint64_t pixels = 0;
};

std::vector<std::uint8_t> region_mask(std::span<const std::uint8_t> labels, std::uint8_t label) {
    std::vector<std::uint8_t> mask(labels.size(), 0);
    for (std::size_t i = 0; i < labels.size(); ++i) mask[i] = labels[i] == label ? 1 : 0;
    return mask;
}

std::optional<ContourAnalysis> analyse_one(std::span<const std::uint8_t> labels, const ContourFrame& frame,
                                           const SolverProfile& profile, std::uint8_t label, unsigned workers,
                                           CancelSignal cancel) {
    ContourSourceRequest request;
    request.w = frame.w;
    request.h = frame.h;
    request.frame_w = frame.frame_w;
    request.frame_h = frame.frame_h;
    request.cut_hole_radius = frame.hole_radius;
    request.pitch = frame.pitch;
    request.ring_count = 3;
    request.region = label;
    request.workers = workers;
    request.want_skeleton = analysis_wants_skeleton(profile);
    ContourSolveStats stats;
    return analyse_contour_source(region_mask(labels, label), request, profile, cancel, stats);
}

}  // namespace

// The product of the two results never exceeds the budget, with 0 counted as 1. Three regions and
// a budget of 8 give 3 threads with 8 / 3 = 2 inner workers each, so two stay unused; ten regions
// and a budget of 4 give 4 threads with one each.
RegionBatchPlan plan_region_batches(std::size_t regions, unsigned budget, bool parallel_regions) {
    budget = std::max(budget, 1u);
    if (!parallel_regions || regions < 2 || budget < 2) return RegionBatchPlan{1, budget};
    const std::size_t threads = std::min<std::size_t>(regions, budget);
    return RegionBatchPlan{threads, std::max(1u, budget / static_cast<unsigned>(threads))};
}

std::expected<std::optional<std::vector<ContourAnalysis>>, std::string> analyse_regions(
    std::span<const std::uint8_t> labels, const ContourFrame& frame, const SolverProfile& profile, unsigned budget,
    CancelSignal cancel) {
    std::array<std::uint64_t, 256> histogram{};
    for (const std::uint8_t v : labels) ++histogram[v];
    std::vector<RegionEntry> order;
    // Starting at 1 keeps pixels of label 0 from forming a region.
    for (std::size_t v = 1; v < histogram.size(); ++v) {
        if (histogram[v] != 0) order.push_back({static_cast<std::uint8_t>(v), histogram[v]});
    }
    std::stable_sort(order.begin(), order.end(), [](const RegionEntry& a, const RegionEntry& b) {
        return a.pixels < b.pixels;  // ascending labels already break ties
    });
    std::vector<ContourAnalysis> out;
    out.reserve(order.size());
    if (order.empty()) return std::optional<std::vector<ContourAnalysis>>(std::move(out));
    const RegionBatchPlan plan = plan_region_batches(order.size(), budget, profile.bounded_analysis);
    if (plan.threads < 2) {
        for (const RegionEntry& region : order) {
            auto analysis = analyse_one(labels, frame, profile, region.label, plan.inner, cancel);
            // One missing result discards the analyses already finished; callers never get a
            // partial list.
            if (!analysis) return std::optional<std::vector<ContourAnalysis>>();
            out.push_back(std::move(*analysis));
        }
        return std::optional<std::vector<ContourAnalysis>>(std::move(out));
    }
    const std::size_t batch = plan.threads;
    const unsigned inner = plan.inner;
    for (std::size_t first = 0; first < order.size(); first += batch) {
        if (cancel_requested(cancel)) return std::optional<std::vector<ContourAnalysis>>();
        const std::size_t count = std::min(batch, order.size() - first);
        // Sized before the workers start and not resized while they run, so each worker can write
        // its own slot k without a lock.
        std::vector<std::optional<ContourAnalysis>> slots(count);
        try {
            run_scoped_workers(count, [&](std::size_t k) {
                // Returning here leaves the slot empty, which the collecting loop turns into an
                // empty result for the whole call.
                if (cancel_requested(cancel)) return;
                slots[k] = analyse_one(labels, frame, profile, order[first + k].label, inner, cancel);
            });
        } catch (const std::system_error&) {
            // This handler must stand before the catch-all, which would otherwise take the
            // exception and report the general failure.
            return std::unexpected(std::string(kScopedWorkerSpawnFailed));
        } catch (...) {
            return std::unexpected(std::string(kScopedWorkerFailed));
        }
        // Reading the slots by index keeps the size order, whichever worker finished first.
        for (auto& slot : slots) {
            if (!slot) return std::optional<std::vector<ContourAnalysis>>();
            out.push_back(std::move(*slot));
        }
    }
    return std::optional<std::vector<ContourAnalysis>>(std::move(out));
}

}  // namespace corv
