#pragma once
// Projects and job records for the owned-job apply tests and benchmarks: a plain artwork project with
// an image source (the kind of project owned generation works on) and generated results in the
// prepared editor shape. No test framework here, so benchmarks can build their inputs with it.

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/json.hpp"

#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv::test {

inline constexpr const char* kApplyOwner = "main";

inline nlohmann::json source_color_settings(std::string mode = "auto") {
    return {{"mode", std::move(mode)}, {"maxColors", 4},       {"onlySelected", false},
            {"singleColor", "#a0b1c2"}, {"outlineColor", "source"}, {"allowedIds", {"red", "dark-purple"}},
            {"clusters", nlohmann::json::array()}};
}

// A plain artwork project: image source, one layer, `stones` stones 5 mm apart in rows of 40.
// The member order is deliberately not alphabetical so that order keeping shows.
inline nlohmann::json artwork_project(int stones = 0, int width = 254, int height = 254) {
    nlohmann::json project = {
        {"format", "CorvensteadDivurarozoRurade"},
        {"version", 1},
        {"name", "Artwork"},
        {"options",
         {{"width", width}, {"height", height}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6},
          {"density", 100}, {"mode", "fill"}}},
        {"layers", nlohmann::json::array({{{"color", "#112233"}, {"hidden", false}}})},
        {"stones", nlohmann::json::array()},
        {"source",
         {{"type", "image"}, {"data", "data:image/png;base64,AAAA"}, {"colorSettings", source_color_settings()}}},
    };
    for (int i = 0; i < stones; ++i)
        project["stones"].push_back({{"x", 5 + 5 * (i % 40)}, {"y", 5 + 5 * (i / 40)}, {"color", 0}});
    return project;
}

// The member order of the artwork project as a user's file would hold it (not byte order).
inline constexpr const char* kArtworkOrder =
    R"({"format":0,"version":0,"name":0,"options":{"width":0,"height":0,"diameter":0,"holeExtra":0,"gap":0,)"
    R"("density":0,"mode":0},"layers":[],"stones":[],"source":{"type":0,"data":0,"colorSettings":0}})";

// The text a session is opened from: compact, the members named by `order_text` in its order, the
// rest after them in byte order.
inline std::string document_text(const nlohmann::json& document, const char* order_text = kArtworkOrder) {
    auto order = parse_project_order_tree(order_text);
    auto text = encode_ordered_project_json(document, order ? &*order : nullptr);
    return text ? *text : std::string();
}

// `n` generated stones 5 mm apart in rows of 40, colours cycling through `palette_size`.
inline nlohmann::json generated_stones(std::size_t n, std::size_t palette_size = 1, double pitch = 5.0,
                                       std::size_t per_row = 40) {
    nlohmann::json stones = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        stones.push_back({{"x", 5.0 + pitch * static_cast<double>(i % per_row)},
                          {"y", 5.0 + pitch * static_cast<double>(i / per_row)},
                          {"color", i % palette_size}});
    }
    return stones;
}

inline nlohmann::json palette_of(std::size_t n) {
    nlohmann::json palette = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned>(16 * i), 0x20u, 0x30u);
        palette.push_back(text);
    }
    return palette;
}

inline nlohmann::json generation_result(nlohmann::json stones, std::size_t palette_size = 1,
                                        std::string contract = "prepared-filled-editor70z-v1") {
    return {{"nativeContract", std::move(contract)},
            {"precision57b", {{"final", {{"pass", true}}}}},
            {"stones", std::move(stones)},
            {"palette", palette_of(palette_size)},
            {"colorMathProfile70z", "v8-rounded-static-rgb-v1"},
            {"sourceColorSettings", source_color_settings()},
            {"nativeJobId", 7}};
}

}  // namespace corv::test
