#include "lettering/exact_clearance.hpp"

#include "common/geometry_indexes.hpp"
#include "common/json.hpp"

#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"

namespace corv {

std::expected<bool, std::string> inspect_lettering_clearance(const nlohmann::json& points,
                                                             const PhysicalSettings& options,
                                                             const CancelFlag& cancel) {
    PrecisionRequest request;
    request.schema = 1;
    request.algorithm = std::string(kPrecisionAlgorithm);
    request.points = borrow_shared_json(points);
    request.options.width = options.width;
    request.options.height = options.height;
    request.options.diameter = options.diameter;
    request.options.hole_extra = options.hole_extra;
    request.options.gap = options.gap;
    request.options.density = options.density;
    request.enabled = true;
    request.max_movement_mm = kDefaultMaxMovementMM;
    auto report = run_precision_operation(std::move(request), "inspect", false, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    const auto pass = report->find("pass");
    return pass != report->end() && pass->is_boolean() && pass->get<bool>();
}

std::expected<bool, std::string> inspect_lettering_clearance(std::span<const PlanePoint> points,
                                                             const PhysicalSettings& options,
                                                             const CancelFlag& cancel) {
    return inspect_plane_centres(points, options, cancel);
}

}  // namespace corv
