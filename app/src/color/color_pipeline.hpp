#pragma once
// The combined colour pipeline: a colour analysis request becomes the source analysis, the stone
// colour of every source cluster and two per-pixel label rasters from which the stones of any layout
// on the same source take their colours; the single-colour bypass in front of it; and the source
// colour mapping onto the named stone colours.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "color/color_analysis_request.hpp"
#include "color/color_math_profile.hpp"
#include "color/named_stone_colors.hpp"
#include "color/oklab.hpp"
#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kCombinedColorCancelled = "Native combined source color cancelled";
inline constexpr std::string_view kSourceColorAssignmentAlgorithm = "source-color-assignment70z-v1";

struct SourceColorAssignment {
    ColorAnalysisRequest request;
    nlohmann::json mapped_clusters = nlohmann::json::array();
    std::vector<std::uint8_t> source_labels;
    std::vector<std::uint8_t> output_labels;
    std::uint64_t detail_width = 0;
    std::uint64_t detail_height = 0;
    std::optional<std::vector<std::uint8_t>> detail_map;
    nlohmann::json analysis;
    std::uint64_t cluster_count = 0;
    bool single = false;
};

// ---------------------------------------------------------------------------------------------
// Mapping

// The allowed rows of NAMED_STONE_COLORS in table order, or "Missing allowed color IDs".
std::expected<std::vector<NamedStoneColor>, std::string> allowed_stone_palette(const nlohmann::json& settings);
// The text of a 7-byte "#" + six hexadecimal digits string (case kept), else "Invalid source-color hex".
std::expected<std::string, std::string> parse_source_color_hex(const nlohmann::json& value);
// The Oklab of a "#rrggbb" text; another text is an internal fault.
std::expected<Oklab, std::string> source_hex_to_oklab(std::string_view hex, ColorMathProfile profile);
// One mapped cluster per analysis cluster, in order, or the first failure.
std::expected<nlohmann::json, std::string> map_source_clusters(const nlohmann::json& clusters,
                                                                const nlohmann::json& settings,
                                                                ColorMathProfile profile);
// The generated stones a source-colour step attributes: at most 100,000 objects whose x and y are
// numbers within 1200 mm of the origin either way; else "Invalid source-color stone positions".
std::expected<void, std::string> check_source_color_stones(const nlohmann::json& stones);
// One step of the image-colour job: {"x", "y"} of the stone an entry of "free" names.
std::expected<nlohmann::json, std::string> eligible_stone_point(const nlohmann::json& entry,
                                                                const nlohmann::json& stones);

// ---------------------------------------------------------------------------------------------
// Pipeline

std::expected<SourceColorAssignment, std::string> run_combined_color_pipeline(ColorAnalysisRequest request,
                                                                             const CancelFlag& cancel);
std::expected<SourceColorAssignment, std::string> run_stencil_color_step(ColorAnalysisRequest request,
                                                                        const CancelFlag& cancel, bool outline);
std::expected<SourceColorAssignment, std::string> run_single_color_step(ColorAnalysisRequest request,
                                                                       const CancelFlag& cancel);

// One label per mask byte: labels[i] of the nearest of `colours` for accepted pixels, 0 elsewhere.
std::expected<std::vector<std::uint8_t>, std::string> label_source_pixels(const ColorAnalysisRequest& request,
                                                                          std::span<const Oklab> colours,
                                                                          std::span<const std::uint8_t> labels,
                                                                          ColorMathProfile profile,
                                                                          const CancelFlag& cancel);
// The Oklab of each cluster's "sourceHex" / the first three members of its "lab"; malformed
// clusters are an internal fault.
std::expected<std::vector<Oklab>, std::string> read_cluster_source_oklabs(const nlohmann::json& clusters,
                                                                          ColorMathProfile profile);
std::expected<std::vector<Oklab>, std::string> read_cluster_labs(const nlohmann::json& clusters);
// 1 + the position of each "mappedHex" among the distinct ones in order of first appearance.
std::expected<std::vector<std::uint8_t>, std::string> number_output_colors(const nlohmann::json& mapped);
bool conflicts_with_manual_mapping(const nlohmann::json& entries, const nlohmann::json& analysis_clusters,
                                   const nlohmann::json& settings, std::span<const NamedStoneColor> palette);

// Texts count their length, arrays 32 per slot plus their elements, objects per member the key's
// length + the value + 120; null, booleans and numbers nothing.
std::uint64_t json_heap_estimate(const nlohmann::json& value);
std::uint64_t prepared_color_resident_bytes(const SourceColorAssignment& assignment);

}  // namespace corv
