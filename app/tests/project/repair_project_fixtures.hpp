#pragma once
// Projects Smart Repair can work on: a plain uniform image project and the retained mixed project of
// the read-model fixtures made a repair candidate (single-colour image source "#FF0000" on its
// second layer, accepted gap 0.6, one retained text object).

#include "common/json.hpp"

#include "document/read_model_fixtures.hpp"

namespace corv::test {

inline nlohmann::json single_color_settings() {
    return {{"mode", "single"},  {"maxColors", 4},          {"onlySelected", false},
            {"singleColor", "#FF0000"}, {"outlineColor", "source"}, {"allowedIds", {"red"}},
            {"clusters", nlohmann::json::array()}};
}

// `stones` image stones 5 mm apart on alternating layers (the first on the other layer, guarded).
inline nlohmann::json repair_project(int stones = 3) {
    nlohmann::json document = mixed_project(stones);
    nlohmann::json& base = document["base"];
    base["options"]["gap"] = 0.6;
    base["layers"] = nlohmann::json::array(
        {{{"color", "#00ff00"}, {"hidden", false}}, {{"color", "#FF0000"}, {"hidden", false}}});
    base["source"] = {{"type", "image"}, {"data", "data:image/png;base64,AAAA"}, {"colorSettings", single_color_settings()}};
    // One retained text object, so stones may belong to lettering.
    document["typography"] = {{"objects", nlohmann::json::array({{{"id", "t65-a"}}})}, {"excluded", nlohmann::json::array()}};
    document["mixed70a"]["objects"]["t65-a"] = document["mixed70a"]["objects"]["image"];
    document["mixed70a"]["objects"]["t65-a"]["kind"] = "text";
    return document;
}

// A 254 x 254 mm filled image project with `layers` visible layers and `stones` stones 3.6 mm apart.
inline nlohmann::json uniform_project(int stones, int layers = 1) {
    nlohmann::json project = {{"format", "CorvensteadDivurarozoRurade"},
                              {"version", 1},
                              {"options",
                               {{"width", 254}, {"height", 254}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6},
                                {"density", 100}, {"mode", "fill"}}},
                              {"layers", nlohmann::json::array()},
                              {"stones", nlohmann::json::array()},
                              {"source", {{"type", "image"}, {"data", "data:image/png;base64,AAAA"},
                                          {"colorSettings", single_color_settings()}}}};
    for (int i = 0; i < layers; ++i) project["layers"].push_back({{"color", "#112233"}, {"hidden", false}});
    for (int i = 0; i < stones; ++i)
        project["stones"].push_back({{"x", 2.0 + 3.6 * (i % 160)}, {"y", 2.0 + 3.6 * (i / 160)}, {"color", 0}});
    return project;
}

}  // namespace corv::test
