#pragma once
// The floating-point half of the placement core: the derived quantities, the symmetry test and the
// lattice, then component rescue, ridge seeds, two relaxations, the first farthest-point fill, the
// pair repulsion and the second farthest-point fill. The exact acceptance builds on what it returns.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "filled/field_fill_model.hpp"
#include "filled/field_fill_seeds.hpp"

namespace corv {

inline constexpr std::uint64_t kFirstRelaxIterations = 18;
inline constexpr std::uint64_t kSecondRelaxIterations = 8;
// Internal error: a field or the mask holds fewer than W x H values.
inline constexpr const char* kNextGenFieldSizeFault = "Native NextGen V4 internal error: field size disagrees with raster";

// Milliseconds between two instants: (seconds + nanoseconds / 1e9) x 1000.
double nextgen_elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

struct SeedStageResult {
    PlacementParams params;                    // with the symmetry of the mask
    bool degenerate = false;                   // placement_is_degenerate: no seeds, no later stage
    SeedList seeds;                            // the floating-point seeds, in seed order
    GapCandidateParts gap_candidates;          // the candidates both farthest-point fills used
    double seed_ms = 0.0;                      // from `start` to the end of the second fill
    std::chrono::steady_clock::time_point seed_end;  // the instant seed_ms was taken
};

// Steps 1 to 10 of the placement core, from the instant `start` of the call. Fails with
// kNextGenCancelled (after the lattice, inside the relaxations and the repulsion, and after the
// floating-point stages), a worker failure text or kNextGenFieldSizeFault.
std::expected<SeedStageResult, std::string> run_seed_stages_nextgen_v5(
    const PlacementFields& fields, std::uint64_t W, std::uint64_t H, const PhysicalSettings& physical, double detail,
    const NextGenCancel& cancel, std::chrono::steady_clock::time_point start, std::size_t processors);
std::expected<SeedStageResult, std::string> run_seed_stages_nextgen_v5(
    const PlacementFields& fields, std::uint64_t W, std::uint64_t H, const PhysicalSettings& physical, double detail,
    const NextGenCancel& cancel, std::chrono::steady_clock::time_point start);

}  // namespace corv
