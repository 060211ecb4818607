#pragma once
// Sessions and mixed-size projects for the read-model tests: a retained mixed project (envelope
// "Corvenstead70ADevelopment", body under "base", SS10 image stones with 3.0 mm holes in a
// 100 x 80 mm frame with a 0.5 mm gap) and a plain artwork project for owned generation.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/document_fixtures.hpp"
#include "document/document_sessions.hpp"
#include "document/session_opening.hpp"

namespace corv::test {

inline constexpr const char* kOwner = "main";
// The release the program under test runs as, which opened projects are set against.
inline constexpr const char* kRunningRelease = "1.0.17";

inline nlohmann::json mixed_size_record() {
    return {{"version", 1},
            {"catalog70s", "nominal70s-v1"},
            {"objects",
             {{"image",
               {{"kind", "image"}, {"size", "SS10"}, {"diameter70s", 2.8}, {"holeExtra", 0.2}, {"holeDiameter70s", 3.0}}}}}};
}

inline nlohmann::json mixed_stone(double x, double y, const std::string& id, int color = 0) {
    return {{"x", x}, {"y", y}, {"color", color}, {"owner70a", "image"}, {"id70a", id}};
}

inline nlohmann::json mixed_options() {
    return {{"width", 100}, {"height", 80}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.5},
            {"density", 100}, {"spaceX", 0}, {"spaceY", 0}, {"mode", "fill"}};
}

// Two visible layers and `stones` stones in a row 5 mm apart (none touching, all inside).
inline nlohmann::json mixed_project(int stones = 3) {
    nlohmann::json base = {
        {"format", "CorvensteadDivurarozoRurade"},
        {"version", 1},
        {"name", "Mixed"},
        {"options", mixed_options()},
        {"layers", nlohmann::json::array({{{"color", "#112233"}, {"hidden", false}},
                                          {{"color", "#445566"}, {"hidden", false}}})},
        {"stones", nlohmann::json::array()},
    };
    for (int i = 0; i < stones; ++i)
        base["stones"].push_back(mixed_stone(5 + 5 * i, 5, "s70a-" + std::to_string(i + 1), i % 2));
    return {{"format", "Corvenstead70ADevelopment"},
            {"version", 1},
            {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
            {"mixed70a", mixed_size_record()},
            {"base", base}};
}

// A plain image project in mode `mode`, `width` x `height` mm, one layer and no stones.
inline nlohmann::json generation_project(double width = 200, double height = 10, const char* mode = "fill") {
    using nlohmann::json;
    json settings = {{"mode", "single"},        {"maxColors", 8},
                     {"onlySelected", false},    {"singleColor", "#112233"},
                     {"outlineColor", "source"}, {"foreground70d", "artwork"},
                     {"allowedIds", {"black"}},  {"clusters", json::array()}};
    return {{"format", "CorvensteadDivurarozoRurade"},
            {"version", 1},
            {"options",
             {{"width", width}, {"height", height}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6},
              {"density", 100}, {"mode", mode}}},
            {"layers", json::array({{{"color", "#112233"}, {"hidden", false}}})},
            {"stones", json::array()},
            {"source", {{"type", "image"}, {"data", "data:image/png;base64,AAAA"}, {"colorSettings", settings}}}};
}

// Opens the document's compact text as a session of kOwner; 0 when refused.
inline std::uint64_t open_session(DocumentSessions& sessions, const nlohmann::json& document,
                                  const std::string& owner = kOwner) {
    return open_document_session(sessions, owner, compact(document));
}

// The live document of a session, for changes the format check would not let a text through with.
inline nlohmann::json& live_document(DocumentSessions& sessions, std::uint64_t id) {
    return *sessions.sessions.at(id).document;
}

}  // namespace corv::test
