#pragma once
// Where the source artwork lets Smart Repair add or move a stone: inside the frame, inside the
// outline (larger holes deeper in), on a colour region of the stone's colour, and, for a stone
// that sat on an edge, still on that edge. Every query reads the settings and never changes them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "repair/smart_repair_settings.hpp"

namespace corv {

struct SourcePixel {
    std::uint64_t column = 0;
    std::uint64_t row = 0;
    std::uint64_t map_width = 0;
};

// Failures: the point sentence, "Unsupported source width", "Unsupported source height".
std::expected<SourcePixel, std::string> point_to_source_pixel(const SmartRepairSettings& settings,
                                                              const nlohmann::json& point);
// The 0-based region that wins the nine-sample vote around the point; none without a label plane.
// Further failures: "Unsupported Smart Repair setting: voteRadius", "Unsupported source vote
// radius", "Unsupported source label".
std::expected<std::optional<std::size_t>, std::string> vote_source_region(const SmartRepairSettings& settings,
                                                                          const nlohmann::json& point);
// The voted region's "sourceIds" entry, or null.
std::expected<nlohmann::json, std::string> source_color_id(const SmartRepairSettings& settings,
                                                           const nlohmann::json& point);
// The voted region's "layerForGroup" entry, or null.
std::expected<nlohmann::json, std::string> source_region_value(const SmartRepairSettings& settings,
                                                               const nlohmann::json& point);
// Distance to the nearest outline point within two index cells; infinity when none.
std::expected<double, std::string> distance_to_source_path(const SourcePaths& paths, const nlohmann::json& point);
// Inside the outline or on it (0.0002 mm), holes larger than standard kept off the edge by the
// detail factor; always true without an outline.
std::expected<bool, std::string> point_in_source_domain(const SmartRepairSettings& settings,
                                                        const nlohmann::json& stone);
// Whether the stone's "color" is in the list: numbers by value, other values by exact equality.
bool json_color_member(const nlohmann::json& stone, std::span<const nlohmann::json> list);
// Whether the stone is acceptable against the source; `reference` is the stone's unmoved record
// (or the stone itself) for callers that move stones, null for the others.
std::expected<bool, std::string> stone_source_color(const SmartRepairSettings& settings, const nlohmann::json& stone,
                                                    const nlohmann::json* reference);
// (hole radius a + hole radius b + gap) / sqrt(density / 100).
std::expected<double, std::string> pair_spacing_distance(const SmartRepairSettings& settings, const nlohmann::json& a,
                                                         const nlohmann::json& b);

}  // namespace corv
