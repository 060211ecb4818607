#pragma once
// Rare-colour detail: rare source colours that form coherent, enclosed, compact regions large enough
// for a whole hole are added to the palette as protected detail clusters, with a coarse detail map.
// Also the hole-footprint test that the stone attribution shares. Quality checks reuse both.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/color_options.hpp"
#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kRareDetailVersion = "coherent-rare-59-v1";
inline constexpr std::string_view kRareDetailCancelled = "Native rare detail cancelled";

struct RareDetailRequest {
    std::uint32_t schema = 1;
    std::string algorithm{kRareDetailVersion};
    std::string math_profile;
    std::span<const std::uint8_t> rgba;  // lent for the call
    std::span<const std::uint8_t> mask;
    std::vector<nlohmann::json> raw_clusters;
    std::vector<nlohmann::json> baseline_clusters;
    std::vector<std::pair<double, double>> points;  // mm in the design frame
    ColorOptions options;  // frame width and height, diameter, holeExtra, ignoreWhite, white
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t limit = 0;
};

// {"clusters", "detail", "atResults"}, or the first failure. The detail's "map" is a compact byte
// array (a binary value): read it through the typed readers, write it with the ordered writers.
std::expected<nlohmann::json, std::string> find_rare_detail59(const RareDetailRequest& request,
                                                              const CancelFlag& cancel);

// Whether every cell whose centre lies within radius + half a cell diagonal of the centre point
// (cell units; cell (i, j) spans x in [i, i + 1], y in [j, j + 1]) is inside the grid and carries
// `label`.
bool footprint_fits_label(std::span<const std::uint8_t> grid, std::uint64_t columns, std::uint64_t rows,
                          double centre_x, double centre_y, double radius_mm, double frame_width_mm,
                          double frame_height_mm, std::uint8_t label);

}  // namespace corv
