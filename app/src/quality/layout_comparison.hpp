#pragma once
// The quality check's comparison of the current stones with the retained foreground: the cutting
// discs drawn onto the preview grid, the disc coverage of every component, the stone bounds
// against the foreground bounds, and the colours whose stones mostly stand apart. Advice only: the
// stones may come from older settings or manual edits, and nothing is changed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "quality/preview_measurements.hpp"

namespace corv {

inline constexpr std::size_t kMaxQualityStones = 50'000;
inline constexpr std::size_t kMaxComponentEvidence = 200;
inline constexpr double kMaxQualityStoneCoordinate = 1200.0;  // mm
inline constexpr double kMaxQualityStoneRadius = 100.0;       // mm

struct QualityBoundsMM {
    double x = 0, y = 0, width = 0, height = 0;
};

// What the comparison takes from the check: the preview grid and its analysis, and the design.
struct QualityLayoutInputs {
    std::size_t width = 0;   // preview pixels
    std::size_t height = 0;
    const QualityPhysical* physical = nullptr;
    std::span<const std::uint32_t> labels;
    std::span<const std::uint8_t> mask;  // the retained mask the labels number: non-zero where a label is
    std::span<const QualityComponent> components;
    std::uint64_t foreground = 0;
    std::optional<QualityBoundsMM> source_bounds;
};

// The `post` record of the result.
struct QualityLayoutCheck {
    std::uint64_t stones = 0;
    std::int64_t missing_components = 0;
    std::int64_t low_coverage_components = 0;
    std::int64_t covered_pixels = 0;
    std::uint64_t fragmented_colors = 0;
    std::optional<QualityBoundsMM> bounds;  // none without stones
};

struct QualityComponentCoverage {
    std::size_t component = 0;  // index into the component list
    double covered_fraction = 0;
};

struct QualityLayoutComparison {
    QualityLayoutCheck post;
    std::vector<QualityComponentCoverage> evidence;  // at most 200, in component order
    std::vector<QualityFinding> findings;            // findings 5 to 9, in order
};

// {pixels, box {x, y, width, height}, areaMM2} of one component.
nlohmann::json write_component_evidence(const QualityComponent& component);

// The QualityLayoutCheck record as the result writes it.
nlohmann::json write_quality_layout_check(const QualityLayoutCheck& post);

// Colour keys with at least 10 isolated stones that are more than half of the key's stones.
std::uint64_t count_fragmented_colors(const std::unordered_map<std::string, std::uint64_t>& isolated,
                                      const std::unordered_map<std::string, std::uint64_t>& total);

// `stones` is the options' `__qualityStones` member (present and not null). Failures: "Unsupported
// quality stone list", the field sentences of x, y and radius, "Unsupported quality stone extent",
// "Unsupported quality color identity", "Native quality check cancelled".
std::expected<QualityLayoutComparison, std::string> compare_quality_layout(const nlohmann::json& stones,
                                                                           const QualityLayoutInputs& inputs,
                                                                           const CancelFlag& cancel);

}  // namespace corv
