#pragma once
// The prepared colour attribution: the stones of a generated layout take their colours from a
// source colour assignment computed for the same source (placement votes on the source label
// raster, rare-detail regions, the source-coverage attribution), with a palette of the colours
// actually used; and the configured-colour step that runs the pipeline and attributes at once.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "color/color_pipeline.hpp"
#include "common/job_registry.hpp"

namespace corv {

// {"result", "placementVotes", "colorVotes", "regionLabels"}, or a failure text. The assignment is
// only read.
std::expected<nlohmann::json, std::string> attribute_prepared_colors(const SourceColorAssignment& assignment,
                                                                     nlohmann::json result, const CancelFlag& cancel);

// What a holder that keeps the source's buffers and settings beside the assignment lends it: the
// pixels and mask for the source-coverage attribution, the current colour settings and whether the
// source is single-coloured.
struct AttributionSource {
    std::span<const std::uint8_t> rgba;
    std::span<const std::uint8_t> mask;
    SharedJson settings;
    bool single = false;
};
std::expected<nlohmann::json, std::string> attribute_prepared_colors(const SourceColorAssignment& assignment,
                                                                     const AttributionSource& source,
                                                                     nlohmann::json result, const CancelFlag& cancel);
// The pipeline on the request, then the attribution of the request's own layout.
std::expected<nlohmann::json, std::string> configure_source_colors(ColorAnalysisRequest request,
                                                                   const CancelFlag& cancel);

// The 3 x 3 placement vote of one stone at (x, y) mm on `labels` (one byte per source pixel, labels
// 1..n): the index of the most voted label, 0 without votes or when n <= 1.
std::expected<std::uint64_t, std::string> vote_stone_cluster(const SourceColorAssignment& assignment,
                                                             std::span<const std::uint8_t> labels, std::uint64_t n,
                                                             double x, double y);
std::expected<std::vector<std::uint64_t>, std::string> vote_stone_clusters(const nlohmann::json& stones,
                                                                           const SourceColorAssignment& assignment);
// Per stone: the rare-detail cluster whose region holds the stone's whole hole, or null.
std::vector<nlohmann::json> vote_stone_details(const nlohmann::json& stones, const SourceColorAssignment& assignment);

}  // namespace corv
