#pragma once
// Sessions and job records for the owned-job apply tests: a plain artwork project with an image
// source (the kind of project owned generation works on), generated results in the prepared
// editor shape, and the session's saved text for byte-for-byte comparisons.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "document/document_sessions.hpp"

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
    EXPECT_TRUE(order) << reason(order);
    auto text = encode_ordered_project_json(document, order ? &*order : nullptr);
    return text ? *text : std::string();
}

inline std::uint64_t open_text_session(DocumentSessions& sessions, const std::string& text,
                                       const std::string& owner = kApplyOwner) {
    auto parsed = parse_native_document(owner, text);
    EXPECT_TRUE(parsed) << reason(parsed);
    if (!parsed) return 0;
    auto id = insert_document_session(sessions, std::move(*parsed));
    EXPECT_TRUE(id) << reason(id);
    return id.value_or(0);
}

// The session's document written with its own order: what a save would store.
inline std::string session_text(const DocumentSessions& sessions, std::uint64_t id) {
    const DocumentSession& session = sessions.sessions.at(id);
    auto text = encode_ordered_project_json(*session.document, &session.order);
    return text ? *text : std::string("<unwritable>");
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
