#pragma once
// The large retained mixed project the owned-image and text-recolour benchmarks start from: a
// 600 x 600 mm frame of SS3 image stones (1.6 mm holes, 0.6 mm gap) with an imported image, text
// objects of the same size among them. The stones and the text entries are each benchmark's own.

#include <string>
#include <utility>

#include "common/json.hpp"

namespace corv::bench {

// The size records of the image and of text objects "t65-0" to "t65-<text_objects - 1>", all SS3.
inline nlohmann::json ss3_size_objects(int text_objects) {
    nlohmann::json objects = nlohmann::json::object();
    objects["image"] = {{"kind", "image"}, {"size", "SS3"}, {"diameter70s", 1.4}, {"holeExtra", 0.2},
                        {"holeDiameter70s", 1.6}};
    for (int t = 0; t < text_objects; ++t) {
        objects["t65-" + std::to_string(t)] = {
            {"kind", "text"}, {"size", "SS3"}, {"holeExtra", 0.2}, {"diameter70s", 1.4}, {"holeDiameter70s", 1.6}};
    }
    return objects;
}

// The retained envelope around a base project named `name` with `layers` and `stones`, its size
// records `objects` and its typography's `text_objects`.
inline nlohmann::json retained_text_project(const char* name, nlohmann::json layers, nlohmann::json stones,
                                            nlohmann::json objects, nlohmann::json text_objects) {
    using nlohmann::json;
    json base = {{"format", "CorvensteadDivurarozoRurade"},
                 {"version", 1},
                 {"name", name},
                 {"options",
                  {{"width", 600}, {"height", 600}, {"diameter", 1.4}, {"holeExtra", 0.2}, {"gap", 0.6},
                   {"density", 100}, {"spaceX", 0}, {"spaceY", 0}, {"mode", "fill"}}},
                 {"layers", std::move(layers)},
                 {"stones", std::move(stones)},
                 {"source",
                  {{"type", "image"},
                   {"name", "artwork.png"},
                   {"data", "data:image/png;base64,AAAA"},
                   {"colorSettings",
                    {{"mode", "single"}, {"maxColors", 8}, {"onlySelected", false}, {"singleColor", "#112233"},
                     {"outlineColor", "source"}, {"foreground70d", "artwork"}, {"allowedIds", {"black"}},
                     {"clusters", json::array()}}}}}};
    return {{"format", "Corvenstead70ADevelopment"},
            {"version", 1},
            {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
            {"mixed", {{"version", 1}, {"catalog70s", "nominal70s-v1"}, {"objects", std::move(objects)}}},
            {"base", std::move(base)},
            {"typography", {{"objects", std::move(text_objects)}, {"excluded", json::array()}}}};
}

}  // namespace corv::bench
