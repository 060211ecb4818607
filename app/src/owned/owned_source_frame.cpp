#include "owned/owned_source_frame.hpp"

#include <cmath>
#include <limits>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/project_formats.hpp"

namespace corv {
namespace {

// 1000 x shorter / longer, multiplied before dividing as the page's raster does, so that both
// round the same double.
std::uint64_t proportional_side(double shorter, double longer) noexcept {
    const double pixels = std::round(1000.0 * shorter / longer);  // half away from zero
    if (!(pixels >= 1.0)) return 1;                        // zero, negative, NaN
    if (pixels >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pixels);
}

}  // namespace

OwnedSourceFrame owned_source_frame(double width_mm, double height_mm) noexcept {
    if (width_mm >= height_mm) return {kOwnedFrameLongSide, proportional_side(height_mm, width_mm)};
    return {proportional_side(width_mm, height_mm), kOwnedFrameLongSide};
}

nlohmann::json frame_source_request(std::uint64_t job, const OwnedSourceFrame& frame, const nlohmann::json& options,
                                    bool trace) {
    using nlohmann::json;
    return {
        {"schema", 1},
        {"jobId", job},
        {"preparation", kSourcePreparation},
        {"width", frame.width},
        {"height", frame.height},
        {"rgba", json::array()},
        {"physical",
         copied_members(options, {"width", "height", "diameter", "holeExtra", "gap", "density", "spaceX", "spaceY"})},
        {"settings", copied_members(options, {"threshold", "brightness", "contrast", "white", "ignoreWhite", "invert",
                                              "minFeature", "detail"})},
        {"mode", member_or_null(options, "mode")},
        {"trace", trace},
    };
}

}  // namespace corv
