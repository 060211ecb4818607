/*
 * Fills in the fixed switch settings that solve_gm06_er02_c2_using passes to each solve.
 */
#include "contour/solver_records.hpp"

namespace corv {

SolverProfile built_in_solver_profile() {
    SolverProfile p;
    p.name = "gm06_er02_c2";
    p.parallel_distance_field = true;
    p.bilinear_saddles = false;
    p.thin_ring_check = true;
    p.ring_search_repair = true;
    p.along_paths_repair = true;
    p.mirror_symmetry = true;
    p.counter_protection = false;
    p.medial_chain_runs = true;
    p.medial_graph_placement = true;
    p.gradient_repair = true;
    p.open_arcs = false;
    p.parallel_ring_tracing = true;
    p.medial_segment_shortcuts = true;
    p.table_thinning = true;
    // Together with table_thinning this makes analysis_wants_skeleton true; turning either off
    // makes it false. With parallel_distance_field it also lets large rasters be analysed on one
    // worker team.
    p.bounded_analysis = true;
    p.bounded_ring_tracing = true;
    p.band_ridge_pairs = true;
    p.band_edge_pairs = true;
    p.ring_clearance_nudge = true;
    p.medial_region_recheck = true;
    p.ring_polish = true;
    p.recovery_c1 = false;
    p.recovery_c2 = true;
    return p;
}

}  // namespace corv
