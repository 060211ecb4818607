#pragma once
// The small records of the colour jobs: the colour-analysis options, the footprint options and
// points of the original-colour analysis, and the selection points of the project edit checks.
// Read with the physical-settings rules: object or array form, exact keys, numbers as doubles.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/footprint_records.hpp"
#include "common/color_options.hpp"
#include "common/typed_reader.hpp"

namespace corv {

// "struct Point with 2 elements".
struct SelectionPoint {
    double x = 0;
    double y = 0;
};

std::expected<SelectionPoint, std::string> read_selection_point(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<SelectionPoint>, std::string> read_selection_points(const nlohmann::json& v,
                                                                              RepeatCursor at = {});

}  // namespace corv
