#pragma once
// The band stage of an outer path: probes across the strip behind the path's samples find the bands
// it shares with the region's other outer paths, and from them come a ridge variant (the path pulled
// toward the middle of bands about one row wide), an edge variant (the path pushed up to 0.072 mm
// toward the edge where the band is just too narrow for two rows) and, when most of the path faces
// one later path across a band two rows wide, that path as a twin band partner.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "contour/band_sampling.hpp"
#include "contour/band_series.hpp"
#include "contour/contour_path.hpp"
#include "contour/segment_walk.hpp"

namespace corv {

// Samples of every path with a perimeter of at least 1 and 3 points, about half a pitch apart (at
// least 1000 units, 4 to 1500 per path), tagged with the path's index.
PathSampleGrid build_path_sample_grid(std::span<const ContourPath> paths, std::int64_t pitch, std::int64_t frame_w,
                                      std::int64_t frame_h);

struct BandStageInput {
    std::size_t path_index = 0;
    std::span<const ContourPath> paths;  // the region's outer row
    RegionRaster raster;
    std::int64_t hole_radius = 0;
    std::int64_t pitch = 0;
    bool ridge_pairs = false;
    bool edge_pairs = false;
    const PathSampleGrid* samples = nullptr;  // none when the row has a single path
};

struct TwinBandCandidate {
    std::size_t partner = 0;
    double median_half_width = 0;
};

struct BandStageResult {
    std::optional<ContourPath> ridge_variant;
    std::optional<ContourPath> edge_variant;
    std::optional<TwinBandCandidate> pair;
    std::uint64_t probes = 0;  // probes made
};

// The later path (index above path_index) that the most marked edge samples face, when it faces at
// least 45 % of the n samples, is at least 3 pitches long, this path (of `perimeter`) is at most 1.42
// times as long, and the median half-width toward it lies in [0.388 p + r, 0.56 p + r]; ties go to the
// smaller index. None with fewer than 4 edge samples.
std::optional<TwinBandCandidate> twin_band_partner(const BandSeries& series, std::size_t path_index,
                                                 std::span<const ContourPath> paths, double perimeter,
                                                 std::int64_t hole_radius, std::int64_t pitch);

// The variants of one path and its twin band partner, if any; nothing when the stage does not apply
// (no sample grid, neither switch, a path under 3 pitches or 4 points, non-square pixels).
BandStageResult measure_band_variants(const BandStageInput& input);

}  // namespace corv
