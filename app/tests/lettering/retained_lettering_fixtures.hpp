#pragma once
// A retained mixed project with lettering, written as text so that its member orders are odd: ten
// SS10 image stones (3.0 mm holes) in a row, and two text objects ("t65-one", "#445566", and
// "t65-two", "#abcdef" on a layer written "#ABCDEF") of three SS8 stones each (2.6 mm holes) in rows
// below, made under [100,80,2.4,0.2,0.6,100,0,0] on the nominal catalog. The second text's stones
// still carry the colour they were composed with (literalHex65). The project has no source, and
// its whole-design policy is legacy colours with a cap of 8.

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "document/session_opening.hpp"

namespace corv::test {

inline constexpr const char* kLetteringOwner = "main";
inline constexpr const char* kTextOne = "t65-one";
inline constexpr const char* kTextTwo = "t65-two";
inline constexpr const char* kLetteringPhysical = "[100,80,2.4,0.2,0.6,100,0,0]";

// Three member orders taken in turn.
inline std::string lettering_image_stone(int i) {
    const std::string x = std::to_string(5 + 5 * i);
    const std::string id = "\"s70a-" + std::to_string(i + 1) + "\"";
    switch (i % 3) {
        case 0: return R"({"y":10,"x":)" + x + R"(,"color":0,"id70a":)" + id + R"(,"owner70a":"image"})";
        case 1: return R"({"owner70a":"image","color":0,"x":)" + x + R"(,"y":10,"id70a":)" + id + "}";
        default: return R"({"id70a":)" + id + R"(,"x":)" + x + R"(,"owner70a":"image","y":10,"color":0})";
    }
}

inline std::string lettering_text_stone(const std::string& text, int layer, double y, int ordinal, int number,
                                        bool literal) {
    const std::string x = std::to_string(10 + 6 * ordinal);
    const std::string id = "\"s70a-" + std::to_string(number) + "\"";
    const std::string physical = "\"[100,80,2.4,0.2,0.6,100,0,0]\"";
    std::string stone = R"({"text65":")" + text + R"(","x":)" + x + R"(,"y":)" + std::to_string(static_cast<int>(y)) +
                        R"(,"textOrdinal65":)" + std::to_string(ordinal) + R"(,"color":)" + std::to_string(layer);
    if (literal) stone += ordinal == 1 ? R"(,"literalHex65":"#ABCDEF")" : R"(,"literalHex65":"#abcdef")";
    stone += R"(,"textTotal65":3,"owner70a":")" + text + R"(","id70a":)" + id + R"(,"textPhysical65":)" + physical +
             R"(,"homeY":)" + std::to_string(static_cast<int>(y)) + R"(,"homeX":)" + x + R"(,"anchorId":"g-)" + text +
             ":" + std::to_string(ordinal) + R"("})";
    return stone;
}

// The project's text. `stones` takes the ten image stones and the six text stones (image stones,
// then text one interleaved with the last image stones, then text two).
inline std::string lettering_project_text() {
    std::string stones;
    for (int i = 0; i < 8; ++i) stones += lettering_image_stone(i) + ",";
    stones += lettering_text_stone(kTextOne, 1, 40, 0, 11, false) + ",";
    stones += lettering_image_stone(8) + ",";
    stones += lettering_text_stone(kTextOne, 1, 40, 1, 12, false) + ",";
    stones += lettering_image_stone(9) + ",";
    stones += lettering_text_stone(kTextOne, 1, 40, 2, 13, false) + ",";
    for (int k = 0; k < 3; ++k) stones += lettering_text_stone(kTextTwo, 2, 60, k, 14 + k, true) + (k < 2 ? "," : "");
    return std::string(R"({"format":"Corvenstead70ADevelopment","version":1,)") +
           R"("integration":{"color":{"mode":"legacy","cap":8}},)" +
           R"("mixed":{"version":1,"catalog70s":"nominal70s-v1","objects":{)" +
           R"("image":{"kind":"image","size":"SS10","diameter70s":2.8,"holeExtra":0.2,"holeDiameter70s":3.0},)" +
           R"("t65-one":{"size":"SS8","holeDiameter70s":2.6,"kind":"text","holeExtra":0.2,"diameter70s":2.4},)" +
           R"("t65-two":{"kind":"text","size":"SS8","holeExtra":0.2,"diameter70s":2.4,"holeDiameter70s":2.6}}},)" +
           R"("base":{"format":"CorvensteadDivurarozoRurade","version":1,"name":"Lettering",)" +
           R"("options":{"width":100,"height":80,"diameter":2.8,"holeExtra":0.2,"gap":0.6,"density":100,)" +
           R"("spaceX":0,"spaceY":0,"mode":"fill"},)" +
           R"("layers":[{"color":"#112233","hidden":false},{"hidden":false,"color":"#445566"},)" +
           R"({"color":"#ABCDEF","hidden":false}],)" +
           R"("stones":[)" + stones + "]}," +
           R"("typography":{"objects":[{"text":"One","id":"t65-one","color":"#445566"},)" +
           R"({"id":"t65-two","color":"#abcdef","text":"Two\nlines"}],"excluded":[]}})";
}

// A session of kLetteringOwner opened on `text`, and the context a job captures of it.
struct LetteringSession {
    DocumentSessions sessions;
    std::uint64_t id = 0;

    explicit LetteringSession(const std::string& text) : id(open_document_session(sessions, kLetteringOwner, text)) {}

    ActivationContext context() { return captured_context(sessions, kLetteringOwner, id); }
};

// The context of a project text changed by `edit` (on the parsed value, so its member order is the
// writer's ascending one).
template <class Edit>
ActivationContext edited_lettering_context(Edit edit) {
    nlohmann::json document = nlohmann::json::parse(lettering_project_text());
    edit(document);
    LetteringSession session(document.dump());
    return session.context();
}

}  // namespace corv::test
