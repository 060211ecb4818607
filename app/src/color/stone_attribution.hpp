#pragma once
// Source-colour attribution: stone by stone, whether a generated stone takes one of the rare detail
// colours, from its hole footprint in a retained detail region or from 25 samples around its centre
// under the chosen method; and the two list functions that turn per-stone results into clusters and
// the palette of used colours.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kSourceCoverageVersion = "source-coverage-59c-v2";

struct AttributionRequest {
    std::uint32_t schema = 1;
    std::string algorithm{kSourceCoverageVersion};
    std::string math_profile;
    std::string method;  // "region", "hybrid" or "footprint"
    std::span<const std::uint8_t> rgba;  // lent for the call
    std::span<const std::uint8_t> mask;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<nlohmann::json> palette;  // entry g for cluster g; null where there is none
    std::vector<std::pair<double, double>> points;
    double frame_width = 0;
    double frame_height = 0;
    double diameter = 0;
    double hole_extra = 0;
    double gap = 0;
    nlohmann::json detail;
};

// {"atResults", "metrics"}, or the first failure.
std::expected<nlohmann::json, std::string> attribute_source_colors59c(const AttributionRequest& request,
                                                                      const CancelFlag& cancel);

// The 25 sample offsets in units of the sampling radius, in order: the centre, 8 at 0.5 at k x 45
// degrees and 16 at 0.9 at k x 22.5 degrees, from the correctly rounded cosine and sine of the
// exact angles.
std::span<const std::pair<double, double>, 25> attribution_sample_offsets();

// Per position of the shorter list: the result when `use_results` is set and it is a non-negative
// JSON integer, otherwise the vote.
std::vector<std::uint64_t> collect_mapped_ids(std::span<const nlohmann::json> results,
                                              std::span<const std::uint64_t> votes, bool use_results);
// The texts whose flag is 1, in order, over the positions of the shorter list.
std::vector<std::string> collect_used_mapped_hexes(std::span<const std::string> hexes,
                                                   std::span<const std::uint8_t> used);

}  // namespace corv
