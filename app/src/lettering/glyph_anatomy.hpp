#pragma once
// The parts of A, R, S and T a stone layout must keep recognisable, as grids of probe points inside
// each part's share of the glyph box, placed in the design and mapped to the pixels of the page's
// raster of the whole design frame.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lettering/lettering_records.hpp"
#include "lettering/work_budget.hpp"

namespace corv {

// Samples per row and per column of one part's grid.
inline constexpr int kAnatomyGrid = 12;

struct AnatomySample {
    std::uint64_t index = 0;  // column + row × raster width
    double x = 0;             // design mm
    double y = 0;
};

struct PartSamples {
    std::string_view part;  // "crossbar", "top bar", ...
    std::vector<AnatomySample> samples;
};

// The raster column (or row) of a design coordinate: floor(X / frame × raster + 0.5), NaN reads 0
// and values beyond the signed 64-bit range saturate.
std::int64_t fit_pixel_coordinate(double design, double frame, std::uint64_t raster) noexcept;

// One entry per part of the glyph's letter, in the letter's order, each with the samples that fall
// inside the raster; empty for any other character (and for a box without its four numbers). One
// work check per grid point; its failure is passed up.
std::expected<std::vector<PartSamples>, std::string> sample_glyph_anatomy(const nlohmann::json& glyph,
                                                                          const LetteringSpec& spec,
                                                                          double frame_width, double frame_height,
                                                                          std::uint64_t raster_width,
                                                                          std::uint64_t raster_height,
                                                                          WorkBudget& work);

}  // namespace corv
