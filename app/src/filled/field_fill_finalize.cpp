// Kept apart from the engine entry: the precision contract's headers and the placement core's
// contour headers each declare their own integer point record under one name.

#include <utility>

#include "common/json.hpp"

#include "filled/field_fill_engine.hpp"
#include "outline/precision_contract.hpp"

namespace corv {

std::expected<nlohmann::json, std::string> finalize_filled_v5_layout(PrecisionRequest request,
                                                                     const CancelFlag& cancel) {
    return run_precision_operation(std::move(request), "finalize", false, cancel);
}

}  // namespace corv
