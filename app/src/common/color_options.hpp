#pragma once
// The design frame and stone values of a colour analysis or colour job ("struct Options with 6
// elements"; no defaults), shared by the prepared colour analysis and the project's colour jobs.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

struct ColorOptions {
    double width = 0;
    double height = 0;
    double diameter = 0;
    double hole_extra = 0;
    bool ignore_white = false;
    double white = 0;
};

std::expected<ColorOptions, std::string> read_color_options(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
