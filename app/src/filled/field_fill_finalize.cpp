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

std::shared_ptr<const GridInspectionAhead> inspect_filled_v5_layout_ahead(std::span<const SeedPoint> centres,
                                                                          const PhysicalSettings& options,
                                                                          const CancelFlag& cancel) {
    std::vector<PrecisionUnitPoint> positions;
    positions.reserve(centres.size());
    for (const SeedPoint& c : centres) positions.push_back(PrecisionUnitPoint{mm_to_units(c.x), mm_to_units(c.y)});
    std::optional<GridInspectionAhead> ahead = inspect_grid_ahead(std::move(positions), options, cancel);
    if (!ahead) return nullptr;
    return std::make_shared<const GridInspectionAhead>(std::move(*ahead));
}

}  // namespace corv
