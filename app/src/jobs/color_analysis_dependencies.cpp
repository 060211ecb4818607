#include "jobs/color_analysis_dependencies.hpp"

#include <cmath>

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// A floating JSON number even for an integral value (1 is written 1.0); null when not finite.
json floating(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

}  // namespace

json write_physical_json(const ColorOptions& options) {
    json out = json::object();
    out["width"] = floating(options.width);
    out["height"] = floating(options.height);
    out["diameter"] = floating(options.diameter);
    out["holeExtra"] = floating(options.hole_extra);
    out["ignoreWhite"] = options.ignore_white;
    out["white"] = floating(options.white);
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
    out["gap"] = floating(request.gap);
    out["limit"] = request.limit;
    out["detail59"] = request.detail59;
    out["attributionMethod"] = request.attribution_method ? json(*request.attribution_method) : json(nullptr);
    out["manualGuard"] = request.manual_guard;
    out["settings"] = request.settings ? *request.settings : json(nullptr);
    return out;
}

}  // namespace corv
