#pragma once
// Small Smart Repair fixtures made in code: settings over a source model, stones, square rings.

#include <memory>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_json_writer.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv::test {

inline nlohmann::json repair_stone(double x, double y) { return {{"x", x}, {"y", y}}; }

// A closed square path as the source model writes it.
inline nlohmann::json square_path(double x0, double y0, double x1, double y1) {
    return nlohmann::json::array({repair_stone(x0, y0), repair_stone(x1, y0), repair_stone(x1, y1), repair_stone(x0, y1)});
}

// The square path with a point every `step` mm along its edges.
inline nlohmann::json dense_square_path(double x0, double y0, double x1, double y1, double step) {
    nlohmann::json path = nlohmann::json::array();
    const auto edge = [&](double ax, double ay, double bx, double by) {
        const double length = std::max(std::abs(bx - ax), std::abs(by - ay));
        const int count = std::max(1, static_cast<int>(std::ceil(length / step)));
        for (int k = 0; k < count; ++k) {
            const double t = static_cast<double>(k) / count;
            path.push_back(repair_stone(ax + (bx - ax) * t, ay + (by - ay) * t));
        }
    };
    edge(x0, y0, x1, y0);
    edge(x1, y0, x1, y1);
    edge(x1, y1, x0, y1);
    edge(x0, y1, x0, y0);
    return path;
}

// Stones on a square lattice at start + step * k (k = 0 .. count - 1) along both axes, row by row.
inline std::vector<nlohmann::json> square_lattice(double start, double step, int count) {
    std::vector<nlohmann::json> stones;
    for (int row = 0; row < count; ++row) {
        for (int column = 0; column < count; ++column) stones.push_back(repair_stone(start + step * column, start + step * row));
    }
    return stones;
}

inline SmartRepairSource repair_source(nlohmann::json model, std::vector<std::uint8_t> plane = {}, bool with_plane = false) {
    SmartRepairSource source;
    source.model = std::make_shared<const nlohmann::json>(std::move(model));
    if (with_plane) source.label_plane = std::make_shared<const std::vector<std::uint8_t>>(std::move(plane));
    return source;
}

inline SmartRepairSettings repair_settings(const nlohmann::json& options, const SmartRepairSource& source) {
    auto settings = read_smart_repair_settings(options, source, make_cancel_flag());
    if (!settings) throw std::runtime_error(settings.error());
    return *settings;
}

// The pitch of the default options: (2.8 + 0.2 + 0.9) / 1.
inline constexpr double kDefaultRepairPitch = 3.9;

// Settings over a source whose outline is the square (0, 0)-(100, 100).
inline SmartRepairSettings outlined_repair_settings(const nlohmann::json& options = nlohmann::json::object()) {
    return repair_settings(options, repair_source({{"paths", {square_path(0, 0, 100, 100)}}}));
}

// The value as the engine writes it: keys in ascending order.
inline std::string repair_json_text(const nlohmann::json& value) {
    const auto text = render_ordered_json_value(value, nullptr);
    return text ? *text : "<unwritable>";
}

}  // namespace corv::test
