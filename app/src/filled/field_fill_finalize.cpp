// Kept apart from the engine entry: the precision contract's headers and the placement core's
// contour headers each declare their own integer point record under one name.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "filled/field_fill_engine.hpp"
#include "outline/precision_contract.hpp"

namespace corv {

std::expected<nlohmann::json, std::string> finalize_filled_v5_layout(PrecisionRequest request,
                                                                     const CancelFlag& cancel) {
    return run_precision_operation(std::move(request), "finalize", false, cancel);
}

std::shared_ptr<GridInspectionParts> plan_filled_v5_inspection(std::span<const SeedPoint> centres,
                                                               const PhysicalSettings& options, std::size_t parts) {
    std::vector<UnitPoint> positions;
    positions.reserve(centres.size());
    for (const SeedPoint& c : centres) positions.push_back(UnitPoint{mm_to_units(c.x), mm_to_units(c.y)});
    return GridInspectionParts::plan(std::move(positions), options, parts);
}

void inspect_filled_v5_part(GridInspectionParts& parts, std::size_t k, const CancelFlag& cancel) {
    if (k < parts.size()) parts.inspect(k, cancel);
}

std::shared_ptr<const GridInspectionAhead> merge_filled_v5_inspection(GridInspectionParts& parts) {
    std::optional<GridInspectionAhead> ahead = parts.merge();
    if (!ahead) return nullptr;
    return std::make_shared<const GridInspectionAhead>(std::move(*ahead));
}

}  // namespace corv
