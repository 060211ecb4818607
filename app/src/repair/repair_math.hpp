#pragma once
// The exact sine and cosine that Smart Repair places and moves stones with, and the record that
// carries a protected source model between a session and its calculations.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

inline constexpr double kMaxRepairAngle = 240004.24151865358;
inline constexpr std::size_t kRepairTrigCacheLimit = 8192;

// Pairs already computed in one calculation, keyed by the angle's bit pattern (+0 and -0 apart).
// Emptied whole, never entry by entry, when a new pair would exceed kRepairTrigCacheLimit.
struct RepairTrigCache {
    std::unordered_map<std::uint64_t, std::pair<double, double>> pairs;
};

// (sin x, cos x), each the double nearest to the exact value for the exact argument. Failures,
// never cached: "Unsupported Smart Repair angle;no math substitution" (NaN, infinite or beyond
// kMaxRepairAngle), "Smart Repair sine rounding is ambiguous;no substitution",
// "Smart Repair cosine rounding is ambiguous;no substitution".
std::expected<std::pair<double, double>, std::string> exact_repair_sin_cos(RepairTrigCache& cache, double x);

// The source's interior as the generators see it: the distance field its outline was traced from
// (pixels, row by row), the level from which the field vouches for a centre (the traced level, or
// the ink's own edge for a layout the outline engine laid), and the raster and frame sizes that map
// it to mm. Smoothing rounds the outline's convex corners inward, past centres the generators may place.
// `scatter_layers` names, sorted, the studio layers whose stones were scattered around the ink by
// design: the interior holds none of their stones (held_to_ink).
struct SourceInterior {
    std::vector<float> distance;
    double level = 0.0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double frame_width = 0.0;
    double frame_height = 0.0;
    std::vector<std::string> scatter_layers;
};

// A protected source model: its JSON (null without an image), its optional label plane, one
// byte per pixel row by row (0 no region, k region k), and its traced interior. Copies share them.
struct SmartRepairSource {
    std::shared_ptr<const nlohmann::json> model;
    std::shared_ptr<const std::vector<std::uint8_t>> label_plane;
    // Null without a traced image.
    std::shared_ptr<const SourceInterior> interior;
};

// The model without an image: JSON null, no label plane.
SmartRepairSource empty_smart_repair_source();

}  // namespace corv
