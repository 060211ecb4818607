#pragma once
// Records shared by every stage of the contour solver: the fixed settings profile, one placed stone,
// the kind of row a stone belongs to, the statistics record the stages add their timings to, the
// mirror axis of a symmetric design, the frame of one solve (the repairs' inputs open with it), and
// the per-item result slots of the scoped workers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corv {

// The settings of one solve. Every stage reads the switches it needs by name.
struct SolverProfile {
    std::string name;
    bool parallel_distance_field = false;
    bool bilinear_saddles = false;
    bool thin_ring_check = false;
    bool ring_search_repair = false;
    bool along_paths_repair = false;
    bool mirror_symmetry = false;
    bool counter_protection = false;
    bool medial_chain_runs = false;
    bool medial_graph_placement = false;
    bool gradient_repair = false;
    bool open_arcs = false;
    bool parallel_ring_tracing = false;
    bool medial_segment_shortcuts = false;
    bool table_thinning = false;
    bool bounded_analysis = false;
    bool bounded_ring_tracing = false;
    bool band_ridge_pairs = false;
    bool band_edge_pairs = false;
    bool ring_clearance_nudge = false;
    bool medial_region_recheck = false;
    bool ring_polish = false;
    bool recovery_c1 = false;
    bool recovery_c2 = false;
};

// The one profile the program solves with.
SolverProfile built_in_solver_profile();

// The analysis traces a region's skeleton when the profile thins by tables and bounds its analysis.
inline bool analysis_wants_skeleton(const SolverProfile& profile) {
    return profile.table_thinning && profile.bounded_analysis;
}

// The values the two recovery passes read.
inline constexpr double kRecoveryFirstPassA = 0.5;
inline constexpr double kRecoveryFirstPassB = 0.45;
inline constexpr double kRecoveryFirstPassUpper = 0.72;
inline constexpr double kRecoverySecondPassA = 0.22;
inline constexpr double kRecoverySecondPassB = 1.05;
inline constexpr double kRecoverySecondPassUpper = std::numeric_limits<double>::infinity();

enum class ChainKind : std::uint8_t {
    closed_ring = 0,
    open_arc = 1,
    medial = 2,
    repair = 3,
    bridge = 4,
};

// One placed stone. Stones with row >= 0 sharing (row, region, ring) form one chain, in list order.
struct ResearchStone {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t ring = 0;   // path index within its row, or the placing stage's chain number
    std::int32_t row = 0;     // offset row (0 = outermost); negative: no chain
    std::uint32_t label = 0;  // component label under the stone or of its path
    std::uint8_t region = 0;
    std::uint8_t region_kind = 0;
    ChainKind chain_kind = ChainKind::closed_ring;
    friend bool operator==(const ResearchStone&, const ResearchStone&) = default;
};

// Milliseconds and counts the stages add up. Stages running side by side get separate records.
struct ContourSolveStats {
    double distance_ms = 0;
    double labels_ms = 0;
    double rings_ms = 0;
    double skeleton_ms = 0;
    double medial_ms = 0;
    double region_solver_ms = 0;
    std::uint64_t medial_chains = 0;
};

// The vertical mirror axis of a left-right symmetric design; axis_x means something only when
// symmetric.
struct SymmetryAxis {
    bool symmetric = false;
    std::int64_t axis_x = 0;
    friend bool operator==(const SymmetryAxis&, const SymmetryAxis&) = default;
};

// The frame of one solve: raster w x h pixels over W x H units, hole radius r and pitch P in units.
struct ContourFrame {
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
    std::int64_t hole_radius = 0;
    std::int64_t pitch = 0;
};

// Where the stages of one solve work: the lattice pitch, the frame and raster sides, the cut hole's
// radius (also that of every disc test), the mirror axis and the job's cancel flag.
struct SolveFrameSettings {
    std::int64_t pitch = 0;
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
    SymmetryAxis symmetry_axis;
    const std::atomic<bool>* cancel = nullptr;
    std::uint64_t raster_w = 0;
    std::uint64_t raster_h = 0;
    std::int64_t cut_hole_radius = 0;
};

// n empty result slots.
template <class T>
std::vector<std::vector<T>> new_empty_lists(std::size_t n) {
    return std::vector<std::vector<T>>(n);
}

}  // namespace corv
