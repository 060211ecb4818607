#pragma once
// The Repair Stones fixture: a 5 x 5 hex layout of SS10 stones (2.8 mm, hole allowance 0.2 mm, gap
// 0.6 mm) 4 mm apart in rows 3.5 mm apart, each stone with a home position, a generation identity
// and an anchor, on a plain project with an image source (or none) whose baseline is its own layout.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/json.hpp"

#include "owned/stone_edit_intent.hpp"
#include "project/owned_apply_records.hpp"

namespace corv::test {

inline constexpr const char* kStonesOwner = "main";

inline nlohmann::json hex_stone(std::size_t i) {
    const std::size_t row = i / 5;
    const std::size_t column = i % 5;
    const double x = 10.0 + 4.0 * static_cast<double>(column) + (row % 2 == 1 ? 2.0 : 0.0);
    const double y = 10.0 + 3.5 * static_cast<double>(row);
    return {{"x", x},           {"y", y},
            {"color", 0},       {"homeX", x},
            {"homeY", y},       {"generationId", "g" + std::to_string(i)},
            {"anchorId", "a" + std::to_string(i)}};
}

inline nlohmann::json hex_stones(std::size_t n = 25) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(hex_stone(i));
    return out;
}

// The plain project; `image` false leaves it without a source (no pixels are needed then).
inline nlohmann::json hex_project(bool image = true, std::size_t n = 25) {
    nlohmann::json project = artwork_project(0, 254, 254);
    project["stones"] = hex_stones(n);
    project["layers"] = nlohmann::json::array({{{"color", "#112233"}, {"hidden", false}},
                                               {{"color", "#445566"}, {"hidden", true}}});
    if (!image) project["source"] = nullptr;
    return project;
}

// The intent of a JSON text the test writes (a text it cannot read is the test's own fault).
inline Intent intent_of(const char* text) {
    auto read = read_stone_intent(nlohmann::json::parse(text));
    if (!read) throw std::runtime_error(read.error());
    return *read;
}

}  // namespace corv::test
