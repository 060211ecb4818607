#include "lettering/exact_clearance.hpp"

#include "common/geometry_indexes.hpp"
#include "common/json.hpp"

#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"

namespace corv {

std::expected<bool, std::string> inspect_lettering_clearance(const nlohmann::json& points,
                                                             const PhysicalSettings& options,
                                                             const CancelFlag& cancel) {
    auto report = run_precision_operation(make_precision_request(borrow_shared_json(points), options), "inspect",
                                          false, cancel);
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
