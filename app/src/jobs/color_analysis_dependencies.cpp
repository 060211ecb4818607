/*
 * Turns a colour analysis request into a JSON object, nesting the physical settings that
 * write_physical_json builds under "options". Members are stored by key, so the order of the
 * assignments does not shape the result.
 */
#include "jobs/color_analysis_dependencies.hpp"

#include <cmath>

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/physical_settings.hpp"

namespace corv {

using json = nlohmann::json;

json write_physical_json(const ColorOptions& options) {
    json out = frame_stone_json(options.width, options.height, options.diameter, options.hole_extra);
    out["ignoreWhite"] = options.ignore_white;
    // A NaN stored as a number would not compare equal to itself; null does.
    out["white"] = finite_or_null(options.white);
    return out;
}

json build_color_analysis_request(const ColorAnalysisRequest& request) {
    json out = json::object();
    out["schema"] = static_cast<std::uint64_t>(request.schema);
    out["algorithm"] = request.algorithm;
    out["mathProfile"] = request.math_profile;
    out["width"] = request.width;
    out["height"] = request.height;
    out["options"] = write_physical_json(request.options);
    out["gap"] = finite_or_null(request.gap);
    out["limit"] = request.limit;
    out["detail59"] = request.detail59;
    // Both arms are wrapped in json because the conditional needs one common type.
    out["attributionMethod"] = request.attribution_method ? json(*request.attribution_method) : json(nullptr);
    out["manualGuard"] = request.manual_guard;
    out["settings"] = request.settings ? *request.settings : json(nullptr);
    return out;
}

}  // namespace corv
