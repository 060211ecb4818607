#pragma once
// Sessions for the project command tests: the golden text of a new project, a registry with
// sessions opened from given documents, and a lock left broken by a failed holder.

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/read_model_fixtures.hpp"

namespace corv::test {

// kOwner, the session owner of these tests, comes from the document tests' fixtures.

// The document an empty request makes: compact, every object's keys in ascending byte order,
// the template's integers and decimals as written there.
inline constexpr std::string_view kEmptyNewProjectText =
    R"({"appVersion":"1.0.17","format":"CorvensteadDivurarozoRurade","layers":[{"color":"#7655c5","hidden":false}],)"
    R"("name":"New native project","options":{"bagPrice":8,"bagQty":1440,"bold":true,"brightness":0,"colors":1,)"
    R"("contrast":0,"cropB":0,"cropL":0,"cropR":0,"cropT":0,"density":100,"detail":65,"diameter":2.8,"edge":35,)"
    R"("font":"Arial","fontSize":150,"gap":0.6,"height":254,"holeExtra":0.2,"ignoreWhite":true,"invert":false,)"
    R"("letterSpacing":3,"minFeature":1,"mode":"fill","offsetX":0,"offsetY":0,"rotation":0,"scale":100,)"
    R"("size":"SS10","spaceX":0,"spaceY":0,"text":"SHINE","threshold":220,"white":245,"width":254},)"
    R"("palette":[],"source":null,"stones":[],"version":1})";

// A plain project of `stones` stones 5 mm apart in rows of 40 (clear of each other and inside the
// frame), each with the given extra members.
inline nlohmann::json plain_project(int stones, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json document = nlohmann::json::parse(kEmptyNewProjectText);
    document["name"] = "Row";
    for (int i = 0; i < stones; ++i) {
        nlohmann::json stone = {{"x", 5 + 5 * (i % 40)}, {"y", 5 + 5 * (i / 40)}, {"color", 0}, {"i", i}};
        stone.update(extra);
        document["stones"].push_back(std::move(stone));
    }
    return document;
}

inline std::string text_of(const nlohmann::json& document) { return *encode_ordered_project_json(document, nullptr); }

// Opens `text` as a session of kOwner; the new id.
inline std::uint64_t open_session(DocumentSessionsState& state, const std::string& text) {
    return open_document_session(state.data, kOwner, text);
}

inline DocumentSession& session_of(DocumentSessionsState& state, std::uint64_t id) { return state.data.sessions.at(id); }

// Leaves the lock the way a holder that failed inside leaves it.
template <class Mutex>
void break_lock(Mutex& mutex) {
    try {
        auto guard = mutex.lock();
        throw 1;
    } catch (int) {
    }
}

}  // namespace corv::test
