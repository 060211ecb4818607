#pragma once
// Quick grid checks of a uniform-hole layout in doubles ("layout-diagnostics70w-v1"): how many
// stones overlap an earlier one and how many leave the frame, under the legacy spacing rule (a
// fixed 0.1 mm gap) and under the physical rule (at least max(0.508 mm, a tenth of the hole),
// divided by the square root of the density). Read-only; the exact verdict is the precision
// contract's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/plane_point.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kLayoutDiagnosticsContract = "layout-diagnostics70w-v1";
inline constexpr std::size_t kMaxDiagnosticPoints = 50'000;

struct DiagnosticsRequest {
    std::string contract;
    std::vector<PlanePoint> points;
    SharedJson physical;  // {"width", "height", "diameter", "holeExtra", "gap", "density"}, null when not finite
};

struct ConflictCounts {
    std::uint64_t overlaps = 0;  // stones closer than the required distance to an earlier stone
    std::uint64_t outside = 0;   // stones whose hole leaves the frame by more than the tolerance
};

struct LayoutDiagnostics {
    ConflictCounts legacy;
    ConflictCounts physical;
};

// Each stone as a record with the numbers "x" and "y" (other members ignored); the reader's text for
// the first bad stone.
std::expected<std::vector<PlanePoint>, std::string> read_diagnostic_points(std::span<const nlohmann::json> stones);

// A finite JSON number, or "Unsupported layout diagnostic field: " + name.
std::expected<double, std::string> read_layout_diagnostic_field(const nlohmann::json& physical, std::string_view name);

// One pass in point order over a hash grid of `cell`-wide cells; "Native layout diagnostics
// cancelled" when the flag is raised before a point or a comparison.
std::expected<ConflictCounts, std::string> count_layout_conflicts(std::span<const PlanePoint> points,
                                                                  double width, double height, double radius,
                                                                  double cell, double required, double tolerance,
                                                                  const CancelFlag& cancel);

// The contract, the field and range checks, then the legacy and the physical counts.
std::expected<LayoutDiagnostics, std::string> run_layout_diagnostics(const DiagnosticsRequest& request,
                                                                     const CancelFlag& cancel);

}  // namespace corv
