#pragma once
// A retained mixed project for the owned image step: envelope "Corvenstead70ADevelopment", body
// under "base" (SS10 image stones with 3.0 mm holes in a 100 x 80 mm frame, two layers, an image
// source), an empty lettering record, and the activation context a job would capture of it.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/order_tree.hpp"
#include "common/reason.hpp"
#include "document/activation_context.hpp"
#include "document/document_fixtures.hpp"

namespace corv::test {

inline nlohmann::json image_owner_record(const char* size = "SS10", double diameter = 2.8, double hole = 3.0) {
    return {{"kind", "image"}, {"size", size}, {"diameter70s", diameter}, {"holeExtra", 0.2},
            {"holeDiameter70s", hole}};
}

inline nlohmann::json image_step_project(int stones = 3) {
    nlohmann::json base = {
        {"format", "CorvensteadDivurarozoRurade"},
        {"version", 1},
        {"name", "Mixed"},
        {"options",
         {{"width", 100}, {"height", 80}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.5}, {"density", 100},
          {"spaceX", 0}, {"spaceY", 0}, {"mode", "fill"}}},
        {"layers", nlohmann::json::array({{{"color", "#112233"}, {"hidden", false}},
                                          {{"color", "#445566"}, {"hidden", true}, {"note", "kept"}}})},
        {"stones", nlohmann::json::array()},
        {"source", {{"type", "image"}, {"name", "art.png"}}},
    };
    for (int i = 0; i < stones; ++i) {
        base["stones"].push_back({{"x", 5 + 5 * i}, {"y", 5}, {"color", i % 2}, {"owner70a", "image"},
                                  {"id70a", "s70a-" + std::to_string(i + 1)}});
    }
    return {{"format", "Corvenstead70ADevelopment"},
            {"version", 1},
            {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
            {"mixed",
             {{"version", 1}, {"catalog70s", "nominal70s-v1"}, {"objects", {{"image", image_owner_record()}}}}},
            {"typography", {{"objects", nlohmann::json::array()}, {"excluded", nlohmann::json::array()}}},
            {"base", base}};
}

// The context a job captures: the document and the order tree of its compact text.
inline ActivationContext image_step_context(const nlohmann::json& document, const std::string& text = {}) {
    ActivationContext context;
    context.owner = "main";
    context.body_path = {"base"};
    auto order = parse_project_order_tree(text.empty() ? compact(document) : text);
    EXPECT_TRUE(order) << reason(order);
    if (order) context.order = std::move(*order);
    context.document = std::make_shared<nlohmann::json>(document);
    context.options = std::make_shared<nlohmann::json>(document["base"]["options"]);
    context.session = 1;
    context.revision = 1;
    return context;
}

}  // namespace corv::test
