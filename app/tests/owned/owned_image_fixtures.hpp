#pragma once
// A retained mixed project for the owned image tests: the envelope with its "mixed" size model,
// an imported-image source, two visible layers, 40 SS10 image stones (3.0 mm holes) on an 8 x 6 mm
// grid and one text object whose six SS8 stones (2.6 mm holes) sit in a row below them, all inside
// the 100 x 80 mm frame with a 0.6 mm gap.

#include <string>

#include "common/json.hpp"

#include "document/read_model_fixtures.hpp"

namespace corv::test {

inline constexpr const char* kTextOwner = "t65-title";

inline nlohmann::json image_owner_stone(double x, double y, int number, int color) {
    return mixed_stone(x, y, "s70a-" + std::to_string(number), color);
}

// An image stone that a Text and Effects layer placed: the image's own owner, and the layer's name.
inline nlohmann::json studio_layer_stone(double x, double y, int number) {
    nlohmann::json stone = image_owner_stone(x, y, number, 0);
    stone["layerRR06"] = "layer-1";
    return stone;
}

inline nlohmann::json text_owner_stone(double x, double y, int number) {
    return {{"x", x},           {"y", y},           {"color", 1}, {"owner70a", kTextOwner},
            {"id70a", "s70a-" + std::to_string(number)}, {"text65", kTextOwner}};
}

// `image_stones` up to 40 and `text_stones` up to 6; `text_objects` false leaves the lettering out
// entirely (no text object, no text stones, no text owner).
inline nlohmann::json image_owner_project(int image_stones = 40, int text_stones = 6, bool text_objects = true) {
    nlohmann::json document = mixed_project(0);
    nlohmann::json mixed = std::move(document["mixed70a"]);
    document.erase("mixed70a");
    nlohmann::json& base = document["base"];
    base["source"] = {{"type", "image"},
                      {"name", "artwork.png"},
                      {"data", "data:image/png;base64,AAAA"},
                      {"colorSettings",
                       {{"mode", "single"}, {"maxColors", 8}, {"onlySelected", false}, {"singleColor", "#112233"},
                        {"outlineColor", "source"}, {"foreground70d", "artwork"}, {"allowedIds", {"black"}},
                        {"clusters", nlohmann::json::array()}}}};
    // The least gap of a 3.0 mm hole is 0.51 mm: a smaller one would be raised when regenerating.
    base["options"]["gap"] = 0.6;
    int number = 0;
    for (int i = 0; i < image_stones; ++i)
        base["stones"].push_back(image_owner_stone(5 + 8 * (i % 10), 5 + 6 * (i / 10), ++number, i % 2));
    nlohmann::json objects = nlohmann::json::array();
    if (text_objects) {
        for (int i = 0; i < text_stones; ++i) base["stones"].push_back(text_owner_stone(10 + 6 * i, 60, ++number));
        mixed["objects"][kTextOwner] = {{"kind", "text"},       {"size", "SS8"},        {"holeExtra", 0.2},
                                        {"diameter70s", 2.4}, {"holeDiameter70s", 2.6}};
        objects.push_back({{"id", kTextOwner}, {"text", "Title"}});
    }
    document["mixed"] = std::move(mixed);
    document["typography"] = {{"objects", objects}, {"excluded", nlohmann::json::array()}};
    return document;
}

}  // namespace corv::test
