#pragma once
// The exact clearance proof the lettering engines run on the centres they keep: the precision
// contract's "inspect" over point objects {x, y}.

#include <expected>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"

namespace corv {

struct PlanePoint;  // common/geometry_indexes.hpp

// "inspect" with the frame, diameter, hole allowance, gap and density of `options`, enabled, with
// the default movement allowance and no contour domain. True only when the report's `pass` is a
// JSON true; the precision operation's sentence when it fails.
std::expected<bool, std::string> inspect_lettering_clearance(const nlohmann::json& points,
                                                             const PhysicalSettings& options,
                                                             const CancelFlag& cancel);
// The same proof over bare centres.
std::expected<bool, std::string> inspect_lettering_clearance(std::span<const PlanePoint> points,
                                                             const PhysicalSettings& options,
                                                             const CancelFlag& cancel);

}  // namespace corv
