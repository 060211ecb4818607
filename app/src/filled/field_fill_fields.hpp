#pragma once
// The exact Euclidean distance fields of the next-generation filled engine: the separable squared
// distance transform of a byte mask on scoped workers, and the field stage that adds the enclosed
// holes of the design (ignored when a stone cannot fall into them, kept clear by a margin otherwise).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "filled/field_fill_model.hpp"

namespace corv {

// Rasters of at most this many pixels are transformed on the calling thread.
inline constexpr std::uint64_t kDistanceFieldSerialPixels = 39'999;
// The value every pixel of a mask with no zero byte gets (the square root of the start value 1e18).
inline constexpr double kDistanceFieldStart = 1e18;

// Scratch of the one-dimensional transform; grown to the longest line and reused.
struct DistanceLineScratch {
    std::vector<std::uint32_t> v;
    std::vector<double> z;
    std::vector<double> g;   // f[v[k]] + w v[k]^2 of the envelope's parabolas
    std::vector<double> fv;  // f[v[k]]
    std::vector<double> line;
    std::vector<double> out;
    void reserve(std::size_t n);
};

// d[q] = min over p of (w (q - p)^2 + f[p]): the lower envelope of parabolas. f and d have the same
// length and may not overlap.
void squared_distance_1d(std::span<const double> f, double w, std::span<double> d, DistanceLineScratch& scratch);

// The workers a field of W x H pixels uses (1: the calling thread alone).
std::size_t distance_field_workers(std::uint64_t W, std::uint64_t H, std::size_t processors);

// For every pixel, the distance in mm from its centre to the nearest pixel centre whose mask byte is
// zero (sx x sy mm pixels); 0 on zero bytes, 1e9 everywhere when there is none. The mask holds at
// least W x H bytes. Fails with kNextGenCancelled, or with the worker failure text.
std::expected<FieldF32, std::string> distance_field_nextgen_v5(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                               std::uint64_t H, double sx, double sy,
                                                               const NextGenCancel& cancel, std::size_t processors);
std::expected<FieldF32, std::string> distance_field_nextgen_v5(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                               std::uint64_t H, double sx, double sy,
                                                               const NextGenCancel& cancel);

// Pixel-count thresholds of the hole classes.
struct HoleAreaThresholds {
    std::uint64_t minimum = 12;  // max(round(1.25 pi r^2 / (sx sy)), 12)
    std::uint64_t wide = 24;     // max(round(2.2 pi r^2 / (sx sy)), 24)
};
HoleAreaThresholds hole_area_thresholds(double sx, double sy, double r);

// The fields the placement core samples.
struct NextGenFields {
    FieldF32 edge;                 // distance to the nearest pixel outside the design
    std::optional<FieldF32> hole;  // distance to the nearest pixel of a significant hole
    std::optional<FieldF32> wide;  // distance to the nearest pixel of a wide hole
    std::uint64_t narrow_holes = 0;
    std::uint64_t wide_holes = 0;
    // Where a centre may stand: fill >= t. Without a significant hole it is the edge field itself,
    // which is then not copied (a copy of megabytes on fresh pages, written and read only once).
    std::optional<FieldF32> fill_with_holes;
    const FieldF32& fill() const { return fill_with_holes ? *fill_with_holes : edge; }
};

// The field stage: edge field, hole analysis, fill field. Fails with kNextGenCancelled or the worker
// failure text.
std::expected<NextGenFields, std::string> compute_nextgen_v5_fields(std::span<const std::uint8_t> mask,
                                                                    std::uint64_t W, std::uint64_t H, double sx,
                                                                    double sy, double r, double t,
                                                                    const NextGenCancel& cancel,
                                                                    std::size_t processors);
std::expected<NextGenFields, std::string> compute_nextgen_v5_fields(std::span<const std::uint8_t> mask,
                                                                    std::uint64_t W, std::uint64_t H, double sx,
                                                                    double sy, double r, double t,
                                                                    const NextGenCancel& cancel);

}  // namespace corv
