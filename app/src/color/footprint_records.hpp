#pragma once
// The stone footprints of the original-colour analysis: the frame and default stone diameter, and
// the stone points. Read with the physical-settings rules: object or array form, exact keys, numbers
// as doubles.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// "struct Options with 3 elements".
struct FootprintOptions {
    double width = 0;
    double height = 0;
    double diameter = 0;
};

// "struct Point with 3 elements": the diameter may be left out of the object form (or null); the
// array form always has three values.
struct FootprintPoint {
    double x = 0;
    double y = 0;
    std::optional<double> diameter;
};

std::expected<FootprintOptions, std::string> read_footprint_options(const nlohmann::json& v, RepeatCursor at = {});
std::expected<FootprintPoint, std::string> read_footprint_point(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<FootprintPoint>, std::string> read_footprint_points(const nlohmann::json& v,
                                                                              RepeatCursor at = {});

}  // namespace corv
