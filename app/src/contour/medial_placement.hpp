#pragma once
// Stones along the centre lines of a region's narrow parts. Skeleton chains become runs of snapped
// points, runs are cut at blocked points into sub-runs, each sub-run gets an arrangement (a searched
// stone count, a greedy rival, relaxation towards even gaps and, optionally, gap repair cycles), and
// the accepted stones join both grids, the label counters and the stone list, with mirror images
// where the design has a vertical axis.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/int128.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/orderings.hpp"
#include "contour/segment_walk.hpp"
#include "contour/solver_records.hpp"

namespace corv {

// One region's data for one placement call: its raster (`field` (2w+1) x (2h+1) values) and the
// rest; a label beyond `label_tags` tags its stones 0.
struct MedialPlacementInput : RegionRaster {
    std::span<const SkeletonBranch> chains;
    std::span<const std::uint32_t> labels;
    std::span<const std::uint8_t> label_tags;
    std::int64_t r = 0;  // fit radius
    std::int64_t p = 0;  // pitch, also the cell size of the grids
    std::uint8_t region_tag = 0;
    SymmetryAxis mirror;
    bool accelerated = false;  // sorted sub-pixel search with pre-checks, the fast segment test
    bool refine = false;       // near-neighbour single stones and gap repair cycles
};

// Places the stones; returns the number of chains emitted. `region_grid`'s cell size equals p and
// every label is below label_counts.size().
std::uint64_t place_medial_stones(const MedialPlacementInput& input, StoneGrid& layout_grid, StoneGrid& region_grid,
                                  std::span<std::uint64_t> label_counts, std::vector<ResearchStone>& out);

// ---- The steps, exposed for their tests. ----

struct MedialDerived {
    double pw = 0;
    double ph = 0;
    double q = 0;
    double thick_limit = 0;     // squared lattice steps
    std::uint32_t fit_floor = 0;
    bool pre_check = false;
    std::int64_t reach = 0;
    std::uint64_t reach_cells = 0;
};
MedialDerived derive_medial_values(const MedialPlacementInput& input);

struct SubPixelOffset {
    std::int32_t dx = 0;  // quarter pixels
    std::int32_t dy = 0;
    i128 bound = 0;       // never above the squared displacement of the candidate from the centre
};
struct MedialOffsetTable {
    std::vector<SubPixelOffset> entries;
    std::vector<i128> suffix_min;
};
MedialOffsetTable build_offset_table(double pw, double ph);

struct MedialRun {
    std::vector<UnitPoint> points;
    std::uint32_t label = 0;
};

struct MedialLayout {
    std::vector<UnitPoint> stones;
    std::vector<double> arcs;
};

struct LayoutRating {
    std::uint64_t failing = 0;
    std::uint64_t wide = 0;
    i128 largest_sq = 0;
};

enum class RelaxVariant { search, greedy, inserted };

// The working state of one placement call.
struct MedialCall {
    const MedialPlacementInput& in;
    MedialDerived derived;
    MedialOffsetTable table;
    StoneGrid local;
    StoneGrid& layout;
    StoneGrid& region;
    std::span<std::uint64_t> counts;
    std::vector<ResearchStone>& out;
    std::uint64_t next_chain = 0;
    std::uint64_t emitted = 0;

    MedialCall(const MedialPlacementInput& input, StoneGrid& layout_grid, StoneGrid& region_grid,
               std::span<std::uint64_t> label_counts, std::vector<ResearchStone>& stones);
};

// A sub-run polyline and its cumulative arc lengths (first 0).
struct MedialPolyline {
    std::vector<UnitPoint> points;
    std::vector<double> cumulative;
};
MedialPolyline medial_polyline(std::vector<UnitPoint> points);

struct MedialCrowded {};
using MedialSnap = std::variant<std::monostate, UnitPoint, MedialCrowded>;
MedialSnap snap_medial_pixel(const MedialCall& call, std::uint64_t row, std::uint64_t column, std::uint32_t label);
std::vector<MedialRun> extract_medial_runs(const MedialCall& call, std::span<const std::uint64_t> chain);

std::optional<UnitPoint> probe_medial_point(const MedialCall& call, const MedialPolyline& line, double s,
                                            std::optional<std::size_t> ignore);
std::optional<UnitPoint> probe_toward_free_spot(const MedialCall& call, UnitPoint end, UnitPoint neighbour,
                                                std::uint32_t label);
void accept_medial_points(MedialCall& call, std::span<const UnitPoint> points);

std::vector<std::vector<UnitPoint>> split_run_at_blockers(const MedialCall& call, const MedialRun& run);
void trim_blocked_ends(const MedialCall& call, std::vector<UnitPoint>& sub_run);
void extend_run_ends(const MedialCall& call, std::vector<UnitPoint>& sub_run, std::uint32_t label);
std::optional<UnitPoint> place_single_medial_stone(MedialCall& call, const MedialPolyline& line);
void fill_medial_leftovers(MedialCall& call, const MedialPolyline& line);

std::optional<MedialLayout> search_medial_stone_count(MedialCall& call, const MedialPolyline& line);
void relax_medial_layout(MedialCall& call, const MedialPolyline& line, MedialLayout& layout, RelaxVariant variant);
LayoutRating rate_medial_layout(const MedialCall& call, const MedialLayout& layout);
MedialLayout build_greedy_vertex_layout(MedialCall& call, const MedialPolyline& line);
MedialLayout choose_medial_layout(MedialCall& call, const MedialPolyline& line);
void repair_medial_gaps(MedialCall& call, const MedialPolyline& line, MedialLayout& layout);

// Arranges, accepts and back-fills one sub-run (its points before the end extension).
void place_medial_sub_run(MedialCall& call, std::vector<UnitPoint> sub_run, std::uint32_t label);

}  // namespace corv
