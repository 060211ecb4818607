#pragma once
// Relaxation of a freshly packed fill: every stone moves a little per iteration, pushed by neighbours
// closer than the rest distance, pulled back by its nearest few when they drift away, and drawn onto a
// line just inside the outline near the boundary. Each iteration is a simultaneous update from one
// snapshot, so the stone order and the worker count never change the result.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "filled/cell_grid.hpp"
#include "filled/field_fill_point_grid.hpp"
#include "filled/fill_context.hpp"

namespace corv {

inline constexpr const char* kRelaxationNonFinite =
    "Non-finite native relaxation proposal; existing layout retained";

// Layouts of at least this many stones share an iteration out over workers.
inline constexpr std::size_t kRelaxationThreadedMinimum = 256;
// At most one worker per this many stones, and at most kRelaxationMaxWorkers.
inline constexpr std::size_t kRelaxationStonesPerWorker = 128;
inline constexpr std::size_t kRelaxationMaxWorkers = 8;
// Workers (and the single-thread loop) look at the cancel flag before every this many stones.
inline constexpr std::size_t kRelaxationCancelStride = 64;

struct RelaxNeighbor {
    std::uint64_t index = 0;
    double dx = 0.0;
    double dy = 0.0;
    double d = 0.0;
};

struct RelaxScratch {
    std::vector<std::uint64_t> candidates;
    std::vector<RelaxNeighbor> neighbors;
};

// The workers an iteration of n stones uses with the given processor count: 1 means the calling
// thread computes every stone.
std::size_t relaxation_workers(std::size_t n, std::size_t processors);

// The proposal of stone j from the snapshot of its iteration.
std::expected<Stone, std::string> relax_stone_v3(std::size_t j, const Stone& stone, const std::vector<Stone>& old_stones,
                                                 const std::vector<PlanePoint>& snapshot, const CellGrid& grid,
                                                 const FillContext& context, RelaxScratch& scratch);

// Band b of the runs file_cell_runs files from `cells` (none outside the dense block): its cells'
// starts, and its points' items and positions, the points listed by band by list_part_by_band in
// parts of consecutive indices, part after part. Bands write disjoint places, so that a team may file
// them at once, and any cut into bands and parts files the same, once runs.start holds cells + 1
// entries (the last the number of points) and runs.item and runs.point one per point.
void file_cell_runs_band(const std::vector<PlanePoint>& points, std::span<const std::int64_t> cells, CellRuns& runs,
                         const FilingBands& bands, std::size_t b);

// iterations >= 1. On a failure the stones hold the last completed iteration. processors defaults to
// what the operating system reports; tests force other counts.
std::expected<void, std::string> relax_filled_v3(std::vector<Stone>& stones, FillContext& context,
                                                 std::uint64_t iterations, std::size_t processors);
std::expected<void, std::string> relax_filled_v3(std::vector<Stone>& stones, FillContext& context,
                                                 std::uint64_t iterations);

}  // namespace corv
