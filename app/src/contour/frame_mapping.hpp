#pragma once
// The entry of the contour-row engine: checks the physical frame and the prepared raster, hands
// square-pixel rasters straight to the request adapter, and resamples any other raster by pixel
// centre onto a square-pixel lattice of the frame first, recording that mapping in the result.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// What the generation dispatcher hands to the contour engine. The engine only reads it; the mask and
// the labels are lent for the call (the other prepared-source lists the dispatcher lends are never
// read by the engine and are not part of the record).
struct ContourRequest {
    std::string contract;                    // carried, not checked
    std::string sizeName;                    // "SS3" .. "SS40"
    std::span<const std::uint8_t> mask;      // one byte per pixel, row-major, 0 / 1
    std::span<const std::uint8_t> labels;    // one byte per pixel, 0 = background, 1 .. 16 = region
    std::vector<std::string> palette;        // copied into the result
    std::optional<std::vector<std::array<std::uint8_t, 2>>> optionalPairs;  // refused when present
    std::uint64_t rasterWidth = 0;
    std::uint64_t rasterHeight = 0;
    double frameWidthMm = 0;
    double frameHeightMm = 0;
    double diameter = 0;
    double holeExtra = 0;
    double gap = 0;
    double density = 0;
    double spaceX = 0;
    double spaceY = 0;
    double detail = 0;  // carried, not read
    std::uint32_t frameKind = 1;
};

// A square-pixel lattice anchored at the frame's top-left corner.
struct RasterLattice {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t pixel = 0;  // side of one lattice pixel, 0.0001 mm
    friend bool operator==(const RasterLattice&, const RasterLattice&) = default;
};

// The contour result JSON, or one failure sentence. `cancel` is the job's flag (may be null). No
// exception leaves the call.
std::expected<nlohmann::json, std::string> map_contour_raster_frame(const ContourRequest& request,
                                                                    const std::atomic<bool>* cancel);

// Sides in 0.0001 mm (at least 1) and the target pixel count of the longer side.
RasterLattice choose_raster_lattice(std::uint64_t side_a, std::uint64_t side_b, std::uint64_t target);
// For lattice indices first .. end-1: the source pixel holding the lattice pixel's centre,
// floor((2j + 1) * pixel * source_count / (2 * frame_side)).
std::vector<std::uint64_t> resample_raster_rows(std::uint64_t first, std::uint64_t end, std::uint64_t pixel,
                                                std::uint64_t frame_side, std::uint64_t source_count);
// 1 where the byte is non-zero, 0 elsewhere.
std::vector<std::uint8_t> to_binary_mask(std::span<const std::uint8_t> bytes);

}  // namespace corv
