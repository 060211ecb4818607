#pragma once
// The framing part of the artwork quality advice: from the page's bounds analysis of the imported
// image and the current framing options, warnings about uncertain bounds, wide empty margins,
// clipped content and low source sampling, the content box projected into the design area and the
// effective source sampling in pixels per inch; or whether the page must repeat its bounds
// analysis in white-background mode. Stateless; changes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kQualityMetadataContract = "quality70i-metadata-v1";
inline constexpr std::uint64_t kMaxBoundsReviewPixels = 2'560'000;

struct QualityMetadataRequest {
    std::optional<std::string> operation;  // absent, "" or "metadata"; or "needsWhite"
    std::uint32_t schema = 0;
    std::string algorithm;
    std::uint64_t width = 0;   // imported image, pixels
    std::uint64_t height = 0;
    SharedJson analysis;       // the page's bounds analysis, or null
    SharedJson options;        // the project options (framing, diameter, holeExtra)
};

std::expected<QualityMetadataRequest, std::string> read_quality_metadata_request(const nlohmann::json& v,
                                                                                 RepeatCursor at = {});

// A finite JSON number member of an object, or "Unsupported quality metadata field: " + key.
std::expected<double, std::string> read_metadata_number(const nlohmann::json& object, std::string_view key);

// {schema 1, algorithm, result}: {needsWhite} or {imported, warnings, projected, ppi}.
std::expected<nlohmann::json, std::string> run_quality_metadata(const QualityMetadataRequest& request);

}  // namespace corv
