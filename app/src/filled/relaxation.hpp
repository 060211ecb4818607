#pragma once
// Relaxation of a freshly packed fill: every stone moves a little per iteration, pushed by neighbours
// closer than the rest distance, pulled back by its nearest few when they drift away, and drawn onto a
// line just inside the outline near the boundary. Each iteration is a simultaneous update from one
// snapshot, so the stone order and the worker count never change the result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/scoped_workers.hpp"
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

// Each worker's range of an iteration is cut into this many consecutive blocks (fewer when it holds
// fewer stones).
inline constexpr std::size_t kRelaxationBlocksPerRange = 16;

// The blocks of an iteration's ranges, handed out so that no worker waits on a slower one: worker k
// takes its own range's blocks in order, and once they are gone, the blocks still left of the
// ranges after its own (k + 1, k + 2, ... round to k - 1), so that a worker on a busy or slower
// processor leaves its last blocks to the others. Every block goes to exactly one worker each
// round; which one changes nothing, as each stone's proposal is read from the iteration's snapshot
// alone. Blocks are numbered in stone order: block q of range k follows every block of ranges below
// k.
class RelaxationBlocks {
public:
    RelaxationBlocks(std::span<const ItemRange> ranges, std::size_t per_range);
    RelaxationBlocks(const RelaxationBlocks&) = delete;
    RelaxationBlocks& operator=(const RelaxationBlocks&) = delete;

    std::size_t count() const noexcept { return blocks_.size(); }
    const ItemRange& block(std::size_t q) const noexcept { return blocks_[q]; }
    // Every block free again; on the calling thread, between rounds.
    void reset() noexcept;
    // The next block for worker k (below the number of ranges) in q; false once none is left.
    bool take(std::size_t k, std::size_t& q) noexcept;

private:
    // Apart, so that one range's takes never move another's line between processors.
    struct alignas(64) Cursor {
        std::atomic<std::size_t> next{0};
        std::size_t first = 0;
        std::size_t end = 0;
    };
    std::vector<ItemRange> blocks_;
    std::vector<Cursor> cursors_;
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
