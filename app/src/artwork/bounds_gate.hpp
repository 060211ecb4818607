#pragma once
// The small shared steps of the bounds review: the request gate (checked before an upload is
// registered and again before the analysis reads the pixels), the analysis and import-advisory
// cancel checks, the elapsed-time stamp of a result, and one visit of the white-paper flood fill.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kBoundsAlgorithm = "bounds70h-analysis-v1";
inline constexpr std::uint64_t kMaxBoundsPixels = 2'560'000;

struct BoundsRequest {
    std::uint64_t schema = 0;
    std::string algorithm;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string mode;  // "alpha" or "white"
};

// The pixel count width * height. Failures, tested in this order: "Unsupported native bounds
// contract", the size sentence (empty, overflowing or above 2,560,000 pixels), "Choose transparent
// margins or simple white paper first.".
std::expected<std::uint64_t, std::string> check_bounds_request(const BoundsRequest& request);

// "Native bounds analysis cancelled" when the flag is set.
std::expected<void, std::string> check_bounds_analysis_cancel(const CancelFlag& cancel);
// "Native import advisory cancelled" when the flag is set.
std::expected<void, std::string> check_import_advisory_cancel(const CancelFlag& cancel);

// Writes "elapsedMS" (milliseconds since `start` as a float; 0 when `now` is earlier; null when not
// finite) into the result object, replacing any earlier value, and hands the object back.
nlohmann::json stamp_elapsed_ms(nlohmann::json result, MonotonicInstant start, MonotonicInstant now);
nlohmann::json stamp_elapsed_ms(nlohmann::json result, MonotonicInstant start);

// Marks and pushes pixel p when it is not yet visited, fully opaque and exactly the seed colour
// (R + 256 G + 65536 B). Pixels are RGBA, row-major; p must be inside both spans.
void visit_background_pixel(std::size_t p, std::span<const std::uint8_t> pixels, std::span<std::uint8_t> visited,
                            std::uint32_t seed_color, std::vector<std::size_t>& stack);

}  // namespace corv
