#pragma once
// The thin-line diagnostic of stroke following: how thin the strokes are against the stone hole.
// It estimates stroke widths from a chamfer distance map at the skeleton pixels, counts the skeleton
// pixels that could hold a whole hole inside the ink and those inside the outline that the research
// source preparation traces, and reports the ink extent and the spacing in force. It changes
// nothing; it runs on its own work guard over the job's cancel flag.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "lettering/work_budget.hpp"

namespace corv {

inline constexpr std::uint64_t kProbeDiscPixelLimit = 10'000'000;

struct ThinLineInputs {
    std::span<const std::uint8_t> mask;  // 0/1
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    const PhysicalSettings& physical;
    double detail = 0;
    std::span<const std::uint64_t> skeleton;  // skeleton pixel indices, raster order
    std::uint32_t thinning_passes = 0;
    std::uint64_t chains = 0;
    std::uint64_t omitted_short_chains = 0;
};

std::expected<nlohmann::json, std::string> build_thin_line_diagnostic(const ThinLineInputs& in,
                                                                      const CancelFlag& cancel);

// Distance in pixels to the nearest unset pixel, the outside of the raster counting as unset
// (steps 1 and 1.4142), one float per pixel.
std::expected<std::vector<float>, std::string> stroke_distance_map(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t width, std::uint64_t height,
                                                                   WorkBudget& budget);

// {p10, median, p90, max} of the estimates (sorted here); all 0 when there are none.
nlohmann::json stroke_width_percentiles(std::vector<double> estimates);

}  // namespace corv
