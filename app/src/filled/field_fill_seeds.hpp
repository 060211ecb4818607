#pragma once
// Seed completion of the next-generation filled engine: seeds for islands the lattice missed, seeds
// on the ridge of thin parts, and the two farthest-point fills over one list of gap candidates (the
// second mirrored for symmetric designs). Stages only add seeds; none moves or removes one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/field_storage.hpp"
#include "filled/field_fill_model.hpp"
#include "filled/field_fill_point_grid.hpp"

namespace corv {

// Workers the labels are worked out on: up to `count` bands of consecutive rows (at most eight),
// each of at least `least_rows` rows.
struct LabelWorkers {
    std::size_t count = 1;
    std::size_t least_rows = 64;
};

// A run of ink along one row of the mask, pixels [begin, end) with background or the row's ends on
// either side, and its component's label.
struct LabelledRun {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint32_t label = 0;
};
// The same components as each row's runs of ink, left to right, labelled as the planes label their
// pixels: what the placement asks of the labels, without a plane the raster's size to write and
// clear again. The bands' runs and their joins go through `run` (empty: run_scoped_workers); the
// labels are the same for any cut.
struct ComponentRuns {
    std::uint32_t labels = 0;              // components 1 .. labels
    std::vector<std::size_t> row_first;    // per row, and one more: the row's first run
    std::vector<LabelledRun> runs;
    // The label of pixel (x, y), 0 off the ink.
    std::uint32_t label_at(std::uint64_t x, std::uint64_t y) const;
};
ComponentRuns label_mask_component_runs(std::span<const std::uint8_t> mask, const PlacementParams& params,
                                        const LabelWorkers& workers = {}, const ParallelRun& run = {});
// Per label 0..n, the deep pixels (fill at least t) of each component not covered, in raster order
// (the same sets as the labelling's deep pixel lists, whose order the rescue's sort makes of no
// account); the other lists empty.
std::vector<std::vector<std::uint64_t>> uncovered_deep_pixels(const ComponentRuns& components,
                                                              std::span<const std::uint8_t> covered,
                                                              std::span<const float> fill,
                                                              const PlacementParams& params);

// Per label 0..n: whether a seed stands on it. The seeds are looked up in up to `workers` ranges
// (at most eight) through `run`, as the labels'.
std::vector<std::uint8_t> mark_covered_components(const ComponentRuns& components, std::span<const SeedPoint> seeds,
                                                  const PlacementParams& params, std::size_t workers = 1,
                                                  const ParallelRun& run = {});

// Seeds at the deepest pixels of every uncovered component, at least 0.98 P apart within it, from
// the deep pixel lists per label.
void rescue_uncovered_components(std::span<const std::vector<std::uint64_t>> deep, std::span<const std::uint8_t> covered,
                                 std::span<const float> fill, const PlacementParams& params, SeedList& seeds);

// Pixel (x, y), 1 <= x <= W - 2 and 1 <= y <= H - 2, is a ridge candidate: fill >= t, edge <= 1.45 r,
// and at least 6 of its 8 neighbours no higher than fill + 0.0001 (f32).
bool is_ridge_candidate(std::span<const float> fill, std::span<const float> edge, const PlacementParams& params,
                        std::uint64_t x, std::uint64_t y);
// Appends the ridge seeds: candidates deepest first, clear of the seeds and of each other by 0.96 P.
// The rows are scanned on up to `workers` workers (at most eight), in ranges of at least 64 rows,
// through `run` (empty: run_scoped_workers).
void add_ridge_seeds(std::span<const float> fill, std::span<const float> edge, const PlacementParams& params,
                     SeedList& seeds, std::size_t workers = 1, const ParallelRun& run = {});

// Clears `clear` when a grid point in the 5 x 5 cells around (x, y) lies strictly closer than the
// squared limit. `points` are the positions the grid was filled with.
void grid_point_is_clear(const PointGrid& grid, std::span<const SeedPoint> points, double x, double y,
                         double squared_limit, bool& clear);

// Storage of the gap candidates, up to millions of points that the scan's workers write in place: a
// new element is left unset (not even its default zero is written). The lists come from the heap of
// the worker that writes them, which keeps their pages for the next placement's lists. (Blocks on
// huge pages of their own had each list's first fault wait for the system to find and clear a whole
// huge page: milliseconds in a process's first placement on a busy machine.)
using GapCandidateList = std::vector<SeedPoint, UntouchedAllocator<SeedPoint>>;

// Pixel centres on a stride of round(0.24 P s_min) pixels that are in the mask, on the fill region
// and in the frame band, in scan order.
// With a stride of one pixel the rows are scanned on up to `workers` workers, as the ridge seeds',
// through `run` (empty: run_scoped_workers).
GapCandidateList collect_gap_candidates(std::span<const std::uint8_t> mask, std::span<const float> fill,
                                        const PlacementParams& params, std::size_t workers = 1,
                                        const ParallelRun& run = {});

// The same candidates in consecutive parts, part after part in scan order: each range of rows the
// scan's workers took keeps the list it wrote, so the candidates are never copied into one list
// (in a process's first placement that list's megabytes were fresh pages, faulted in by the copy).
struct GapCandidateParts {
    std::vector<GapCandidateList> parts;
    bool empty() const;
    std::size_t size() const;
};
GapCandidateParts collect_gap_candidate_parts(std::span<const std::uint8_t> mask, std::span<const float> fill,
                                              const PlacementParams& params, std::size_t workers = 1,
                                              const ParallelRun& run = {});

// Workers the fills' first distances of the candidates are cut over: at most `count` of them (at
// most eight), each with at least `least_candidates` candidates.
struct FillWorkers {
    std::size_t count = 1;
    std::size_t least_candidates = 16'384;
    // With several workers and this many seeds or more, the seeds are filed by cell on all of them
    // before the candidates are worked (fewer: by the first worker that needs them).
    std::size_t least_seeds_filed_together = 2'048;
    // Storage the seeds are filed into, holding any filing of other points or none (a relaxation's
    // filing, kept for its next relaxation, which files its seeds again before it reads a filing):
    // its blocks are already in use, where a filing of the fill's own would take fresh pages. None:
    // the fill's own.
    FiledPoints* filing = nullptr;
};

// First farthest-point fill: spacing 0.88 P, at most 800 additions.
// Its distances' workers go through `run` (empty: run_scoped_workers).
void farthest_point_fill_first(std::span<const SeedPoint> candidates, const PlacementParams& params, SeedList& seeds,
                               const FillWorkers& workers = {}, const ParallelRun& run = {});
// The same over the candidates in parts, as if they were one list.
void farthest_point_fill_first(const GapCandidateParts& candidates, const PlacementParams& params, SeedList& seeds,
                               const FillWorkers& workers = {}, const ParallelRun& run = {});
// Second farthest-point fill: spacing 1.006 P, at most 600 selection steps, each adding the mirror
// too when the design is symmetric. Its distances' workers go through `run`, as the first's.
void farthest_point_fill_second(std::span<const SeedPoint> candidates, std::span<const float> fill,
                                const PlacementParams& params, SeedList& seeds, const FillWorkers& workers = {},
                                const ParallelRun& run = {});
void farthest_point_fill_second(const GapCandidateParts& candidates, std::span<const float> fill,
                                const PlacementParams& params, SeedList& seeds, const FillWorkers& workers = {},
                                const ParallelRun& run = {});

}  // namespace corv
