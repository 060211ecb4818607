#include "filled/field_fill_core.hpp"

#include <chrono>
#include <optional>

#include "common/scoped_workers.hpp"
#include "filled/field_fill_gap_fill.hpp"
#include "filled/field_fill_placement.hpp"
#include "filled/field_fill_point_grid.hpp"

namespace corv {

RecoverySettings nextgen_recovery_settings() {
    RecoverySettings s;
    s.depth_boundary_factor = 0.48;
    s.min_fill_ratio = 0.24;
    s.near_end_length_factor = 0.9;
    s.free_length_factor = 0.65;
    s.f1 = true;
    s.f2 = true;
    return s;
}

std::expected<void, std::string> merge_recovery_proposals(StoneStore& store, const ExactAcceptance& a,
                                                          std::span<const SeedPoint> proposals,
                                                          const NextGenCancel& cancel) {
    const PlacementParams& p = *a.params;
    if (store.size() >= kNextGenMaxStones) return {};
    for (std::size_t k = 0; k < proposals.size(); ++k) {
        if (k % kRecoveryMergePollStride == 0 && nextgen_cancel_requested(cancel)) {
            return std::unexpected(std::string(kNextGenCancelled));
        }
        const i128 x_u = units(proposals[k].x);
        const i128 y_u = units(proposals[k].y);
        if (!exact_frame_fits(a.q, x_u, y_u)) continue;
        const PixelCoord pixel = pixel_of(p, units_to_mm(x_u), units_to_mm(y_u));
        if (a.fields->mask[pixel.row * p.W + pixel.col] == 0) continue;
        const ExactCell cell = exact_cell_of(x_u, y_u, a.q.cell_u);
        if (!exact_pitch_clear(store, a.q, x_u, y_u, cell)) continue;
        insert_exact_stone(store, a.q, x_u, y_u, cell);
        if (store.size() >= kNextGenMaxStones) break;
    }
    return {};
}

std::expected<PlacementResult, std::string> place_nextgen_v5(const PlacementFields& fields, std::uint64_t W,
                                                             std::uint64_t H, const PhysicalSettings& physical,
                                                             double detail, const NextGenCancel& cancel,
                                                             std::size_t processors) {
    const auto start = std::chrono::steady_clock::now();
    std::expected<SeedStageResult, std::string> seeded =
        run_seed_stages_nextgen_v5(fields, W, H, physical, detail, cancel, start, processors);
    if (!seeded) return std::unexpected(seeded.error());
    const SeedStageResult& seeds = *seeded;
    PlacementResult result;
    result.seed_ms = seeds.seed_ms;
    const auto finish = [&](std::vector<SeedPoint> points) {
        result.points = std::move(points);
        result.exact_ms = nextgen_elapsed_ms(seeds.seed_end, std::chrono::steady_clock::now());
        return result;
    };
    ExactAcceptance acceptance{&seeds.params, &fields, exact_quantities(seeds.params, physical.density)};
    acceptance.workers = processors;
    // A degenerate frame or raster, or settings too large for any real frame, place nothing.
    if (seeds.degenerate || !exact_quantities_usable(acceptance.q)) return finish({});

    const PlacementParams& p = seeds.params;
    RecoveryInput input;
    input.mask = fields.mask;
    input.edge = fields.edge;
    input.w = W;
    input.h = H;
    input.width = p.width;
    input.height = p.height;
    input.r = p.r;
    input.t = p.t;
    input.pitch = p.P;
    input.symmetric = p.symmetric;
    input.axis = p.axis_x;
    input.settings = nextgen_recovery_settings();

    StoneStore store;
    const auto accept_and_shape_on_team = [&]() -> std::expected<void, std::string> {
        accept_exact_seeds(store, acceptance, seeds.seeds);
        // The geometry stage's scan closes fewer positions around each stone than the fine fill's
        // (0.72 P against the pitch) on the same positions: where it may, it is made once here, the
        // fine fill visits the positions it leaves open, and it is brought up to date with the stones
        // the fine fill adds.
        std::optional<GapScan> gaps;
        if (store.size() < kNextGenMaxStones) {
            if (nextgen_cancel_requested(cancel)) return std::unexpected(std::string(kNextGenCancelled));
            if (store.size() <= kGapFillMaxStones && gap_scan_serves_fine_fill(acceptance)) {
                gaps = gap_scan(store, acceptance);
            }
            fine_fill_nextgen_v5(store, acceptance, gaps ? &gaps->open : nullptr);
        }
        if (nextgen_cancel_requested(cancel)) return std::unexpected(std::string(kNextGenCancelled));
        shape_nextgen_v5(store, acceptance, gaps ? &*gaps : nullptr);
        return {};
    };
    // The acceptance, the scans and the geometry stage hand their bands and ranges to one kept team,
    // one round after another, instead of starting workers for each.
    const auto accept_and_shape = [&]() {
        std::expected<void, std::string> done;
        run_on_kept_team(nextgen_worker_limit(acceptance.workers), [&](const ParallelRun& team) {
            // The team is gone once this returns, however it returns.
            struct Handed {
                ExactAcceptance& a;
                ~Handed() { a.run = {}; }
            } handed{acceptance};
            acceptance.run = team;
            done = accept_and_shape_on_team();
        });
        return done;
    };
    // The recovery's thinning and labels read the mask alone: with a processor to spare they are
    // worked out on one worker while the job's thread accepts and shapes the stones, whose own ranges
    // then take one worker less, so no more workers run than the stages would use alone.
    // When the analysis was cancelled, the recovery's own sentence is the one the pass would report
    // had it started after the geometry stage; when the layout is full the pass never starts.
    std::optional<std::expected<RecoveryMaskAnalysis, std::string>> analysed;
    std::expected<void, std::string> shaped;
    if (processors > 1) {
        acceptance.workers = processors - 1;
        try {
            run_scoped_workers(
                1, [&](std::size_t) { analysed = analyse_recovery_mask(input, cancel.get(), false); },
                [&] { shaped = accept_and_shape(); });
        } catch (...) {
            return std::unexpected(nextgen_worker_failure(std::current_exception()));
        }
        acceptance.workers = processors;
    } else {
        shaped = accept_and_shape();
    }
    if (!shaped) return std::unexpected(shaped.error());

    if (store.size() < kNextGenMaxStones) {
        const std::vector<SeedPoint> existing = copy_points(store.points);
        input.existing = existing;
        if (!analysed) analysed = analyse_recovery_mask(input, cancel.get());
        if (!*analysed) return std::unexpected(analysed->error());
        // The guard's transform has workers of its own: built beside the acceptance's ranges it
        // would have run more workers at once than the engine allows.
        if (auto built = build_recovery_guard(input, **analysed, cancel.get()); !built) {
            return std::unexpected(built.error());
        }
        const std::expected<std::vector<SeedPoint>, std::string> proposals =
            recover_filled_f1f2_from(input, **analysed, cancel.get());
        if (!proposals) return std::unexpected(proposals.error());
        if (auto merged = merge_recovery_proposals(store, acceptance, *proposals, cancel); !merged) {
            return std::unexpected(merged.error());
        }
    }
    return finish(std::move(store.points));
}

std::expected<PlacementResult, std::string> place_nextgen_v5(const PlacementFields& fields, std::uint64_t W,
                                                             std::uint64_t H, const PhysicalSettings& physical,
                                                             double detail, const NextGenCancel& cancel) {
    return place_nextgen_v5(fields, W, H, physical, detail, cancel, reported_processor_count());
}

}  // namespace corv
