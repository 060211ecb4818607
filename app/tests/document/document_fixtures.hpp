#pragma once
// Small project documents and grid layouts for the document tests.

#include <cmath>
#include <cstdint>
#include <string>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv::test {

// A development envelope around a body with one layer and `stones` stones in a row 5 mm apart.
inline nlohmann::json development_document(int stones = 2) {
    nlohmann::json body = {
        {"name", "Test"},
        {"options", {{"width", 100}, {"height", 80}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6},
                     {"density", 100}, {"mode", "fill"}}},
        {"layers", nlohmann::json::array({{{"color", "#112233"}, {"hidden", false}},
                                          {{"color", "#445566"}, {"hidden", false}}})},
        {"stones", nlohmann::json::array()},
    };
    for (int i = 0; i < stones; ++i)
        body["stones"].push_back({{"x", 5 + 5 * i}, {"y", 5}, {"color", i % 2}});
    return {{"format", "Corvenstead70Development"}, {"version", 1}, {"project", body}};
}

inline std::string compact(const nlohmann::json& value) {
    auto text = encode_ordered_project_json(value, nullptr);
    return text ? *text : std::string();
}

// The options of a legacy studio fill: the grid pitch is diameter + holeExtra + gap.
inline nlohmann::json legacy_options(double diameter, double hole_extra, double gap, double width, double height) {
    return {{"mode", "fill"}, {"density", 100}, {"spaceX", 0}, {"spaceY", 0}, {"diameter", diameter},
            {"holeExtra", hole_extra}, {"gap", gap}, {"width", width}, {"height", height}};
}

// Stones on the legacy hexagonal fill grid: row r at radius + r * rowStep, odd rows shifted by
// half a pitch, every centre rounded to 0.0001 mm as the studio wrote them.
inline nlohmann::json legacy_grid_stones(double diameter, double hole_extra, double gap, int rows, int columns) {
    const double pitch = std::round((diameter + hole_extra + gap) * 10000.0) / 10000.0;
    const double radius = std::round((diameter + hole_extra) * 10000.0) / 20000.0;
    const double row_step = pitch * 1.7320508075688772 * 0.5;
    nlohmann::json stones = nlohmann::json::array();
    for (int r = 0; r < rows; ++r) {
        const double offset = (r % 2 != 0 ? 1.0 : 0.0) * pitch * 0.5 + radius;
        for (int c = 0; c < columns; ++c) {
            stones.push_back({{"x", round_to_4_decimals(offset + c * pitch)},
                              {"y", round_to_4_decimals(r * row_step + radius)},
                              {"color", 0}});
        }
    }
    return stones;
}

inline nlohmann::json legacy_document(const nlohmann::json& stones, const nlohmann::json& options) {
    return {{"format", "CorvensteadDivurarozoRurade"}, {"version", 1}, {"appVersion", "1.2.0"},
            {"options", options}, {"layers", nlohmann::json::array({{{"color", "#000000"}}})}, {"stones", stones}};
}

}  // namespace corv::test
