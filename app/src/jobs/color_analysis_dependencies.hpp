#pragma once
// The dependencies object of a colour analysis request (the request without its pixels, mask and
// layout result) and the physical object of its design settings. Both are JSON values whose members
// sit in byte order, as every object the program builds in memory.

#include <nlohmann/json_fwd.hpp>

#include "common/color_options.hpp"
#include "jobs/prepared_source_request.hpp"

namespace corv {

// {"diameter","height","holeExtra","ignoreWhite","white","width"}: the numbers as floating JSON
// numbers, null when not finite.
nlohmann::json write_physical_json(const ColorOptions& options);

// The twelve members: algorithm, attributionMethod (null for none), detail59, gap (floating, null
// when not finite), height, limit, manualGuard, mathProfile, options (write_physical_json), schema,
// settings (a deep copy), width.
nlohmann::json build_color_analysis_request(const ColorAnalysisRequest& request);

}  // namespace corv
