#pragma once
// An image project for the owned portrait tests, written as text with its members out of
// alphabetical order (so a rewrite that loses the key order shows): a square 100 x 100 mm SS10
// design with an imported photograph, two layers and a few plain stones. Also a stand-in portrait
// generation result and a framed photo of 1,228,800 bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/document_sessions.hpp"
#include "document/session_opening.hpp"

namespace corv::test {

inline constexpr const char* kPortraitOwner = "main";
inline constexpr const char* kPhotoData = "data:image/png;base64,iVBORw0KGgo=";

// The stones member's text: `n` stones on a 5 mm grid, each {"y", "x", "color": 0}.
inline std::string portrait_stones_text(std::size_t n, const std::string& extra = {}) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += ",";
        text += "{\"y\":" + std::to_string(5 + 5 * ((i / 18) % 18)) + ",\"x\":" + std::to_string(5 + 5 * (i % 18)) +
                ",\"color\":0" + extra + "}";
    }
    return text + "]";
}

// The project's text; `stones` and `layers` are member texts, `source` the source object's text.
inline std::string portrait_project_text(const std::string& stones = portrait_stones_text(3),
                                         const std::string& layers =
                                             R"([{"hidden":false,"color":"#223344"},{"hidden":false,"color":"#556677"}])",
                                         const std::string& source =
                                             std::string(R"({"type":"image","name":"photo.png","data":")") +
                                             kPhotoData + "\"}") {
    return std::string(R"({"version":1,"format":"CorvensteadDivurarozoRurade","name":"Portrait",)") +
           R"("stones":)" + stones + R"(,"source":)" + source +
           R"(,"options":{"width":100,"height":100,"size":"SS10","diameter":2.8,"holeExtra":0.2,"gap":0.6,)"
           R"("density":100,"spaceY":0,"spaceX":0,"mode":"fill"},"layers":)" +
           layers + "}";
}

inline std::uint64_t open_portrait_session(DocumentSessions& sessions, const std::string& text,
                                           const std::string& owner = kPortraitOwner) {
    return open_document_session(sessions, owner, text);
}

// `n` points on a 4 mm grid inside a 100 x 100 mm frame (rows of 23).
inline nlohmann::json portrait_points(std::size_t n) {
    nlohmann::json points = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        points.push_back({{"x", 4.0 + 4.0 * static_cast<double>(i % 23)},
                          {"y", 4.0 + 4.0 * static_cast<double>(i / 23)},
                          {"color", 0}});
    }
    return points;
}

// What a checked portrait answers, as far as the builder reads it.
inline nlohmann::json portrait_generation(nlohmann::json points) {
    return {{"points", std::move(points)},
            {"validation", {{"exact", {{"pass", true}}}}},
            {"effectiveFrameSHA256", std::string(64, 'e')},
            {"effectiveCrop", {{"left", 0}, {"top", 0}, {"side", 640}}}};
}

inline std::vector<std::uint8_t> portrait_frame() {
    std::vector<std::uint8_t> frame(640 * 640 * 3);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>((i * 13 + 7) & 0xFF);
    return frame;
}

}  // namespace corv::test
