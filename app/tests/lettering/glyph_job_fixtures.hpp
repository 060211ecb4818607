#pragma once
// A retained mixed project for the owned glyph job, and lettering the way the page renders it. The
// project is 254 x 254 mm on the nominal catalog: 200 SS10 image stones in a grid at the top and one
// text object ("t65-one", three SS10 stones near the bottom). The lettering "IL" is drawn as block
// rectangles (a bar, and an L of a bar and a foot) around the anchor, inside a transparent border,
// with the line box and glyph records that match the drawing.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "document/session_opening.hpp"
#include "studio/glyph_params.hpp"

namespace corv::test {

inline constexpr const char* kGlyphOwner = "main";
inline constexpr const char* kGlyphTextId = "t65-one";
inline constexpr const char* kGlyphTextPhysical = "[254,254,2.8,0.2,0.6,100,0,0]";

inline nlohmann::json glyph_image_stone(int i) {
    return {{"x", 10 + 6 * (i % 20)}, {"y", 10 + 6 * (i / 20)}, {"color", 0},
            {"owner70a", "image"},    {"id70a", "s70a-" + std::to_string(i + 1)}};
}

inline nlohmann::json glyph_text_stone(const std::string& text, int ordinal, int number, int layer = 1) {
    const int x = 20 + 6 * ordinal;
    return {{"x", x},
            {"y", 180},
            {"color", layer},
            {"text65", text},
            {"textOrdinal65", ordinal},
            {"textTotal65", 3},
            {"textPhysical65", kGlyphTextPhysical},
            {"homeX", x},
            {"homeY", 180},
            {"generationId", text},
            {"anchorId", text + ":" + std::to_string(ordinal)},
            {"owner70a", text},
            {"id70a", "s70a-" + std::to_string(number)}};
}

inline nlohmann::json glyph_text_owner() {
    return {{"kind", "text"}, {"size", "SS10"}, {"diameter70s", 2.8}, {"holeExtra", 0.2}, {"holeDiameter70s", 3.0}};
}

inline nlohmann::json glyph_project(int plain = 200) {
    nlohmann::json stones = nlohmann::json::array();
    for (int i = 0; i < plain; ++i) stones.push_back(glyph_image_stone(i));
    for (int k = 0; k < 3; ++k) stones.push_back(glyph_text_stone(kGlyphTextId, k, plain + 1 + k));
    return {
        {"format", "Corvenstead70ADevelopment"},
        {"version", 1},
        {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
        {"mixed",
         {{"version", 1},
          {"catalog70s", "nominal70s-v1"},
          {"objects",
           {{"image",
             {{"kind", "image"}, {"size", "SS10"}, {"diameter70s", 2.8}, {"holeExtra", 0.2}, {"holeDiameter70s", 3.0}}},
            {kGlyphTextId, glyph_text_owner()}}}}},
        {"base",
         {{"format", "CorvensteadDivurarozoRurade"},
          {"version", 1},
          {"name", "Glyph"},
          {"options",
           {{"width", 254}, {"height", 254}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6}, {"density", 100},
            {"spaceX", 0}, {"spaceY", 0}, {"mode", "fill"}}},
          {"layers", {{{"color", "#112233"}, {"hidden", false}}, {{"color", "#445566"}, {"hidden", false}}}},
          {"stones", std::move(stones)}}},
        {"typography",
         {{"objects", {{{"id", kGlyphTextId}, {"text", "One"}, {"color", "#445566"}}}}, {"excluded", nlohmann::json::array()}}},
    };
}

// The lettering parameters of "IL": SS10 stones, a 40 mm letter size at (127, 150).
inline nlohmann::json glyph_params(const std::string& text = "IL") {
    return {{"text", text}, {"size", "SS10"}, {"extra", 0.2}, {"em", 40}, {"x", 127},
            {"y", 150},     {"color", "#22AA44"}, {"font", "sansbold"}};
}

// A rectangle of ink in text-local mm.
struct InkRect {
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
};

// "I": a bar 9 mm wide; "L": a bar and a foot. Both 40 mm tall around the anchor.
inline const std::vector<std::vector<InkRect>>& il_glyph_ink() {
    static const std::vector<std::vector<InkRect>> ink = {
        {{-20, -11, -20, 20}},
        {{-4, 5, -20, 20}, {-4, 20, 11, 20}},
    };
    return ink;
}

// The RGBA raster of the plan, the ink opaque black, everything else transparent.
inline std::vector<std::uint8_t> render_glyph_ink(const nlohmann::json& plan,
                                                  const std::vector<std::vector<InkRect>>& glyphs) {
    const std::size_t w = plan["width"].get<std::size_t>();
    const std::size_t h = plan["height"].get<std::size_t>();
    const double scale = static_cast<double>(w) / plan["options"]["width"].get<double>();
    const double x0 = plan["spec"]["x"].get<double>();
    const double y0 = plan["spec"]["y"].get<double>();
    std::vector<std::uint8_t> rgba(w * h * 4, 0);
    for (const auto& glyph : glyphs) {
        for (const InkRect& r : glyph) {
            const auto px0 = static_cast<std::size_t>(std::lround((x0 + r.left) * scale));
            const auto px1 = static_cast<std::size_t>(std::lround((x0 + r.right) * scale));
            const auto py0 = static_cast<std::size_t>(std::lround((y0 + r.top) * scale));
            const auto py1 = static_cast<std::size_t>(std::lround((y0 + r.bottom) * scale));
            for (std::size_t y = py0; y < std::min(py1, h); ++y) {
                for (std::size_t x = px0; x < std::min(px1, w); ++x) rgba[4 * (y * w + x) + 3] = 255;
            }
        }
    }
    return rgba;
}

inline nlohmann::json ink_box(const std::vector<InkRect>& rects) {
    InkRect box = rects.front();
    for (const InkRect& r : rects) {
        box.left = std::min(box.left, r.left);
        box.right = std::max(box.right, r.right);
        box.top = std::min(box.top, r.top);
        box.bottom = std::max(box.bottom, r.bottom);
    }
    return {{"left", box.left}, {"right", box.right}, {"top", box.top}, {"bottom", box.bottom}};
}

// The one line box and the glyph records of "IL" as the page measures them.
inline nlohmann::json il_line_boxes() {
    return nlohmann::json::array(
        {{{"text", "IL"}, {"inkHeight", 40}, {"left", -20}, {"right", 20}, {"top", -20}, {"bottom", 20}}});
}

inline nlohmann::json il_glyph_records() {
    const auto& ink = il_glyph_ink();
    return nlohmann::json::array({
        {{"char", "I"}, {"line", 1}, {"index", 1}, {"box", ink_box(ink[0])}, {"advanceMM", 12}, {"inkHeightMM", 40}},
        {{"char", "L"}, {"line", 1}, {"index", 2}, {"box", ink_box(ink[1])}, {"advanceMM", 26}, {"inkHeightMM", 40}},
    });
}

// A session of kGlyphOwner opened on a document, and the context a glyph job captures of it.
struct GlyphProject {
    DocumentSessions sessions;
    std::uint64_t id = 0;

    explicit GlyphProject(const nlohmann::json& document)
        : id(open_document_session(sessions, kGlyphOwner, document.dump())) {}

    ActivationContext context() { return captured_context(sessions, kGlyphOwner, id); }
};

inline Params read_params(const nlohmann::json& params) {
    auto read = read_glyph_params(params);
    EXPECT_TRUE(read) << reason(read);
    return read.value_or(Params{});
}

}  // namespace corv::test
