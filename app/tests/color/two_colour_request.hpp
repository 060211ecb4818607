#pragma once
// A 40 x 30 colour analysis request over a 20 mm x 15 mm frame: red left, blue right, every pixel in
// the mask, a budget of eight colours and no spacing gap.

#include <memory>
#include <string>

#include "color/color_analysis_request.hpp"
#include "common/json.hpp"

namespace corv::testing {

inline ColorAnalysisRequest two_colour_request(nlohmann::json settings, nlohmann::json result) {
    ColorAnalysisRequest r;
    r.schema = 1;
    r.algorithm = "source-color-assignment70z-v1";
    r.math_profile = "rr22-portable-rounded-rgb-research-v1";
    r.width = 40;
    r.height = 30;
    r.rgba.resize(40 * 30 * 4);
    r.mask.assign(40 * 30, 1);
    for (std::size_t i = 0; i < 40 * 30; ++i) {
        const bool left = i % 40 < 20;
        r.rgba[4 * i] = left ? 220 : 20;
        r.rgba[4 * i + 1] = left ? 30 : 40;
        r.rgba[4 * i + 2] = left ? 30 : 210;
        r.rgba[4 * i + 3] = 255;
    }
    r.options = {20, 15, 2.8, 0.2, false, 250};
    r.limit = 8;
    r.settings = std::make_shared<const nlohmann::json>(std::move(settings));
    r.result = std::make_shared<const nlohmann::json>(std::move(result));
    return r;
}

}  // namespace corv::testing
