#pragma once
// The physical settings every Smart Repair calculation works against, validated and normalised
// once, with the protected source model, an index of its outline and the session's cancel flag.
// Lengths in mm.

#include <cmath>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "repair/repair_math.hpp"
#include "repair/ring_crossings.hpp"

namespace corv {

inline constexpr std::size_t kMaxSourcePaths = 4096;
inline constexpr std::size_t kMaxSourcePathPoints = 100000;
inline constexpr std::uint64_t kMaxSourceMapPixels = 4000000;
inline constexpr std::size_t kMaxSourceRegions = 256;

struct SmartRepairSettings {
    // The options as given, with width, height, diameter, holeExtra, density and gap (the
    // effective gap) written back as floating-point numbers.
    nlohmann::json options;
    SmartRepairSource source;
    CancelFlag cancel;
    double width = 0.0;
    double height = 0.0;
    double standard_hole_radius = 0.0;
    double pitch = 0.0;
    double gap = 0.0;
    double density = 0.0;
    double detail = 0.0;
    // The source outline indexed at radius `pitch`; null without a non-empty "paths" member.
    std::shared_ptr<const SourcePaths> paths;
};

// sqrt(density / 100): two stones need (r + r' + gap) divided by this between their centres, in the
// scoring as in the discovery.
inline double density_scale(const SmartRepairSettings& settings) { return std::sqrt(settings.density / 100.0); }

// The six physical numbers as read, before the range check; `gap` is already the effective gap (the
// spacing members are not read).
using RepairPhysicalNumbers = FramePhysical;

// Reads width, height, diameter, holeExtra, density and gap with read_number_setting and raises
// the gap to the floor the hole size needs; no range check.
std::expected<RepairPhysicalNumbers, std::string> read_repair_physical_numbers(const nlohmann::json& options);
// The ranges, inclusive, in the order width, height, diameter, holeExtra, density, gap; the first
// outside fails with "Unsupported Smart Repair setting: <key>".
std::expected<void, std::string> check_repair_physical_ranges(const RepairPhysicalNumbers& numbers);

// The member as a finite number, or the default when absent (or `options` is not an object); else
// "Unsupported Smart Repair setting: <key>" (a present null fails).
std::expected<double, std::string> read_number_setting(const nlohmann::json& options, std::string_view key,
                                                       double fallback);

// Failures: the setting sentence, "Unsupported Smart Repair path", "Smart Repair source path budget
// exceeded", the point sentence, "Unsupported source width", "Unsupported source height",
// "Smart Repair source map budget exceeded", "Unsupported source-region transport",
// "Unsupported source-region identities".
std::expected<SmartRepairSettings, std::string> read_smart_repair_settings(const nlohmann::json& options,
                                                                           const SmartRepairSource& source,
                                                                           CancelFlag cancel);
// The settings against the model without an image: how begin refuses bad options early.
std::expected<SmartRepairSettings, std::string> check_repair_settings(const nlohmann::json& options, CancelFlag cancel);

// "Smart Repair cancelled" once the record's flag is set.
std::expected<void, std::string> check_repair_cancelled(const SmartRepairSettings& settings);

// Its own copy of the options; the source, its label plane and the path index are shared.
SmartRepairSettings clone_json_record(const SmartRepairSettings& settings, CancelFlag cancel);

// Every element read with read_repair_point, in order; the first failure is returned.
std::expected<PlaneRing, std::string> collect_path_points(std::span<const nlohmann::json> points);

// Whether the model's "sourceIds" array (known to be one) does not hold n entries.
bool source_ids_length_differs(const nlohmann::json& source, std::size_t n);

}  // namespace corv
