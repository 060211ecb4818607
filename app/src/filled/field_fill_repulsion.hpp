#pragma once
// Pair repulsion of the next-generation filled engine: every pair of seeds closer than 1.003 P is
// pushed apart, both ways when both new places are on the fill region, one way when only one is, and
// otherwise each seed slides along the edge of the region instead of leaving it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "filled/field_fill_model.hpp"

namespace corv {

inline constexpr std::uint64_t kRepulsionMaxPasses = 120;
inline constexpr double kGoldenAngleRadians = 2.3999632297;

// The direction (cos, sin) of the angle k x 2.3999632297 rad, both correctly rounded.
SeedPoint golden_angle_direction(double k);

// A move of 0.12 h up the fill field plus the push (ux, uy) x h turned along the edge tangent,
// clamped to the frame band; none when the result is off the fill region.
std::optional<SeedPoint> slide_seed_along_edge(std::span<const float> fill, const PlacementParams& params, double x,
                                               double y, double ux, double uy, double h);

struct RepulsionReport {
    std::uint64_t passes = 0;  // passes run
};

// Workers that ask which seeds have a partner too close as a pass starts: at most `count` of them
// (at most eight), each with at least `least_seeds` seeds.
struct RepulsionWorkers {
    std::size_t count = 1;
    std::size_t least_seeds = 2048;
};

// At most 120 passes; the cancel flag is polled at the start of passes 0, 10, 20, ... The workers
// go through `run` (empty: run_scoped_workers).
std::expected<RepulsionReport, std::string> repel_seed_pairs(SeedList& seeds, std::span<const float> fill,
                                                             const PlacementParams& params,
                                                             const NextGenCancel& cancel,
                                                             const RepulsionWorkers& workers = {},
                                                             const ParallelRun& run = {});

}  // namespace corv
