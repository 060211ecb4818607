#pragma once
// Measures a stone layout against the physical rules of the template (hole overlap, nominal
// spacing, the design frame) and the outline of the source artwork: exact counts, spacing
// statistics and capped lists of findings. Never changes the layout.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry_indexes.hpp"
#include "common/job_registry.hpp"
#include "common/json.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::string_view kRepairAssessAlgorithm = "smart-repair70w-assess-v1";
inline constexpr std::uint64_t kAssessNeighbourBudget = 1000000;
inline constexpr std::size_t kAssessFindingLimit = 2048;
inline constexpr std::size_t kAssessStrayLimit = 256;
inline constexpr double kMaxAssessPathCoordinate = 1200.0;

struct RepairAssessRequest {
    std::uint32_t schema = 1;
    std::string algorithm{kRepairAssessAlgorithm};
    // The layout, borrowed for the call.
    std::span<const nlohmann::json> stones;
    // Physical settings: width, height, diameter, holeExtra, density, gap, detail.
    nlohmann::json settings;
    // Only its "paths" is read.
    nlohmann::json source;
    // The run settings of the repair protection rule.
    nlohmann::json protection;
    CancelFlag cancel;
};

// The reply object {"boundary", "complete", "invalid", "metrics", "neighborBudget",
// "neighborTests", "pairs", "strays", "truncated"}, or a failure sentence.
std::expected<nlohmann::json, std::string> assess_smart_repair(const RepairAssessRequest& request);

struct SourcePaths;

// The outline of the source as the first of several assessments with one settings record read and
// indexed it, for the others: a validation assesses three layouts against the same outline.
struct RepairAssessOutline {
    bool read = false;
    std::shared_ptr<const SourcePaths> paths;  // null when the source has no paths
};

// The centres and hole radii an assessment read of its stones, one each in stone order, for a
// caller that judges the same stones again: `valid` is clear where a centre did not read, `held`
// where the source's ink does not bound the stone (held_to_ink).
struct RepairAssessReadings {
    std::vector<PlanePoint> centre;
    std::vector<std::uint8_t> valid;
    std::vector<double> radius;
    std::vector<std::uint8_t> held;
};

// The request for a session's layout: its options, its source outline, the run settings and its
// cancel flag. With `outline`, an outline already read there is used instead of reading the
// source again, and one read here is left there. With `readings`, an assessment that answers
// leaves there what it read of the stones.
std::expected<nlohmann::json, std::string> assess_repair_layout(std::span<const nlohmann::json> stones,
                                                                const SmartRepairSettings& settings,
                                                                const nlohmann::json& run_settings,
                                                                RepairAssessOutline* outline = nullptr,
                                                                RepairAssessReadings* readings = nullptr);

// What assess_repair_layout counts of the geometry of stones with these centres (a stone whose
// `valid` is clear has no centre), hole radii and ink bounds (`held`, as in the readings), one
// each in stone order, without reading stone records or writing the
// reply: for a check that judges a copy of a layout only by its counts. The failures are the
// assessment's own for its stone count, settings, outline and cancel flag, and "Invalid hole
// diameter." for a radius whose diameter is not a finite number above 0.
struct RepairGeometryCounts {
    bool complete = true;
    std::uint64_t collisions = 0;
    std::uint64_t spacing_violations = 0;
    std::uint64_t boundary_violations = 0;
};
std::expected<RepairGeometryCounts, std::string> assess_repair_geometry(const std::vector<PlanePoint>& centre,
                                                                      const std::vector<std::uint8_t>& valid,
                                                                      const std::vector<double>& radius,
                                                                      const std::vector<std::uint8_t>& held,
                                                                      const SmartRepairSettings& settings,
                                                                      RepairAssessOutline* outline);

// collisions + spacingViolations + boundaryViolations + invalidCoordinates of the reply's metrics,
// each 0 when absent or not a number.
double unresolved_problem_count(const nlohmann::json& reply);

}  // namespace corv
