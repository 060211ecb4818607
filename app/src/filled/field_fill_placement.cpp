#include "filled/field_fill_placement.hpp"

#include <optional>
#include <string>

#include "common/scoped_workers.hpp"
#include "filled/field_fill_point_grid.hpp"
#include "filled/field_fill_repulsion.hpp"
#include "filled/field_fill_seeds.hpp"

namespace corv {

double nextgen_elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const auto elapsed = to - from;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return (static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9) * 1000.0;
}

std::expected<SeedStageResult, std::string> run_seed_stages_nextgen_v5(
    const PlacementFields& fields, std::uint64_t W, std::uint64_t H, const PhysicalSettings& physical, double detail,
    const NextGenCancel& cancel, std::chrono::steady_clock::time_point start, std::size_t processors) {
    SeedStageResult out;
    // Derived quantities; inputs the stages cannot work on give no stones.
    out.params = placement_params(physical, W, H, detail);
    if (placement_is_degenerate(out.params)) {
        out.degenerate = true;
        out.seed_end = std::chrono::steady_clock::now();
        out.seed_ms = nextgen_elapsed_ms(start, out.seed_end);
        return out;
    }
    const std::uint64_t pixels = W * H;
    const auto short_field = [pixels](const FieldF32* f) { return f != nullptr && f->size() < pixels; };
    if (fields.mask.size() < pixels || fields.fill.size() < pixels || fields.edge.size() < pixels ||
        short_field(fields.hole) || short_field(fields.wide)) {
        return std::unexpected(kNextGenFieldSizeFault);
    }
    PlacementParams& params = out.params;
    const std::span<const float> fill = fields.fill;
    try {
        out.seeds.reserve(kNextGenSeedCapacity);
        // Every stage's workers are one kept team, woken once: the short stages before the
        // relaxations, both relaxations and the work between and after them.
        std::optional<std::string> failed;
        std::expected<RepulsionReport, std::string> repelled;
        run_on_kept_team(nextgen_worker_limit(processors), [&](const ParallelRun& team) {
            apply_mirror_symmetry(params, mask_is_mirror_symmetric(fields.mask, W, H, processors, team));
            lay_hex_lattice(params, fill, out.seeds, processors, {}, team);
            if (nextgen_cancel_requested(cancel)) {
                failed = kNextGenCancelled;
                return;
            }
            // Islands the lattice missed. Only a component no seed covers needs its deep pixels:
            // they are listed once coverage is known.
            {
                const ComponentRuns components =
                    label_mask_component_runs(fields.mask, params, LabelWorkers{processors}, team);
                const std::vector<std::uint8_t> covered =
                    mark_covered_components(components, out.seeds, params, processors, team);
                rescue_uncovered_components(uncovered_deep_pixels(components, covered, fill, params), covered, fill,
                                            params, out.seeds);
            }
            add_ridge_seeds(fill, fields.edge, params, out.seeds, processors, team);
            // The second relaxation takes over the first one's neighbour lists while they still hold.
            RelaxLists lists;
            // The first fill files the seeds into a filing of its own, whose blocks the repulsion's
            // arrays take once it is freed; the second files them into the relaxation's filing
            // (every relaxation files its seeds again before it reads a filing), whose blocks are
            // in use already, where a filing of its own would take fresh pages.
            const FillWorkers first_fill_workers{processors};
            FillWorkers second_fill_workers{processors};
            second_fill_workers.filing = &lists.filed;
            // The gap candidates and the first farthest-point fill, run on the team once the first
            // relaxation's iterations have ended.
            const auto gaps_and_first_fill = [&](const ParallelRun& on_team) {
                out.gap_candidates = collect_gap_candidate_parts(fields.mask, fill, params, processors, on_team);
                farthest_point_fill_first(out.gap_candidates, params, out.seeds, first_fill_workers, on_team);
            };
            if (auto relaxed = relax_seeds(out.seeds, fill, params, kFirstRelaxIterations, cancel, processors,
                                           best_relax_kernel(), gaps_and_first_fill, &lists, team);
                !relaxed) {
                failed = relaxed.error();
                return;
            }
            // The pair repulsion and the second farthest-point fill, run the same way after the
            // second relaxation's iterations.
            const auto repulsion_and_second_fill = [&](const ParallelRun& on_team) {
                repelled = repel_seed_pairs(out.seeds, fill, params, cancel, RepulsionWorkers{processors}, on_team);
                if (repelled) {
                    farthest_point_fill_second(out.gap_candidates, fill, params, out.seeds, second_fill_workers,
                                               on_team);
                }
            };
            // Both relaxations read the one fill field, unchanged between them.
            lists.fill_unchanged = true;
            if (auto relaxed = relax_seeds(out.seeds, fill, params, kSecondRelaxIterations, cancel, processors,
                                           best_relax_kernel(), repulsion_and_second_fill, &lists, team);
                !relaxed) {
                failed = relaxed.error();
            }
        });
        if (failed) return std::unexpected(std::move(*failed));
        if (!repelled) return std::unexpected(repelled.error());
    } catch (...) {
        // Memory for the seed stages: an internal error like a failed worker's.
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    // The seed stages end here; cancellation is looked at once more before the answer.
    out.seed_end = std::chrono::steady_clock::now();
    out.seed_ms = nextgen_elapsed_ms(start, out.seed_end);
    if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
    return out;
}

std::expected<SeedStageResult, std::string> run_seed_stages_nextgen_v5(
    const PlacementFields& fields, std::uint64_t W, std::uint64_t H, const PhysicalSettings& physical, double detail,
    const NextGenCancel& cancel, std::chrono::steady_clock::time_point start) {
    return run_seed_stages_nextgen_v5(fields, W, H, physical, detail, cancel, start, reported_processor_count());
}

}  // namespace corv
