#pragma once
// The per-sample band series of one outer path: what the probes across the strip behind the path's
// samples found, kept for the ridge variant (bands about one row wide: weight and offset toward the
// ridge) and for the edge variant and twin bands (bands about two rows wide: the direction across and
// the half-width), and the runs of ridge samples long and narrow enough to be laid along their ridge.
//
// Lengths in 0.0001 mm as f64; p is the pitch and r the cutting-hole radius.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contour/band_sampling.hpp"
#include "contour/contour_path.hpp"

namespace corv {

inline constexpr std::uint64_t kNoBandPartner = ~std::uint64_t{0};

// One path's series, n entries each; partners are path indices, kNoBandPartner where none.
struct BandSeries {
    std::vector<double> ridge_weight;
    std::vector<double> ridge_value;
    std::vector<double> ridge_dx;
    std::vector<double> ridge_dy;
    std::vector<std::uint64_t> ridge_partner;
    std::vector<std::uint8_t> edge_mark;
    std::vector<PathPoint> edge_normal;
    std::vector<double> edge_value;
    std::vector<std::uint64_t> edge_partner;
    std::vector<std::uint8_t> near_mark;  // within 6 samples of a kept probe
    std::vector<std::uint8_t> run_mark;   // in an accepted ridge run
    bool ridge_found = false;
    std::uint64_t edge_count = 0;
};
BandSeries new_band_series(std::size_t n);

struct BandWeightLimits {
    bool ridge_pairs = false;  // weigh ridge samples (bands shared with a later path)
    bool edge_pairs = false;   // mark edge samples
    std::uint64_t path_index = 0;
    double low = 0;  // ridge weight rises from low to rise_end, stays 1, falls from fall_start to high
    double rise_end = 0;
    double fall_start = 0;
    double high = 0;
    double twin_low = 0;  // edge window, both ends included
    double twin_high = 0;
};
// The solver's limits: low r + 0.16 p, rise_end r + 0.2 p, fall_start r + 0.395 p, high r + 0.422 p,
// the edge window r + 0.382 p .. r + 0.59 p.
BandWeightLimits band_weight_limits(bool ridge_pairs, bool edge_pairs, std::uint64_t path_index,
                                    std::int64_t hole_radius, std::int64_t pitch);

// Writes sample k of the series from a probe at the path point (x, y); nothing unless the probe's far
// test ran and found a partner.
void weigh_band_sample(const BandWeightLimits& limits, BandSeries& series, std::size_t k, double x, double y,
                       const BandProbe& probe);

struct BandCursor {
    std::size_t next = 0;
    std::size_t end = 0;
};
// The first sample of the cursor's range that does not continue the ridge run of its predecessor
// (weight <= 0.05 or another partner); none when every sample continues one. The cursor moves past it.
std::optional<std::size_t> next_band_sample(BandCursor& cursor, std::size_t n, std::span<const double> weights,
                                            std::span<const std::uint64_t> partners);

struct BandRunLimits {
    std::uint64_t min_samples = 0;
    std::span<const ContourPath> paths;
    double step = 0;
    double pitch = 0;
    std::span<const double> width;  // the ridge half-widths
    std::size_t n = 0;
    double median_limit = 0;
};
// Marks the run's samples when it is at least min_samples long, its partner is a path, it is not both
// shorter than 0.22 of the partner's perimeter and shorter than 3.2 pitch, and its median half-width
// is at most median_limit.
void collect_band_run(const BandRunLimits& limits, std::size_t start, std::size_t length, std::uint64_t partner,
                      std::span<std::uint8_t> marks);

// The ridge runs of the series: every maximal cyclic run of weight > 0.05 with one partner handed to
// collect_band_run, which marks `marks`.
void mark_band_runs(const BandRunLimits& limits, const BandSeries& series, std::span<std::uint8_t> marks);

}  // namespace corv
