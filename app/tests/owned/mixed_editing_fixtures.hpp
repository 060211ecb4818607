#pragma once
// Projects for the activation and sizing tests: a plain artwork project with three layers and stones
// 5 mm apart, the same body inside the two envelopes an activation accepts, a few retained text
// objects, and sessions opened from their texts in a user's member order.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/document_sessions.hpp"
#include "document/session_opening.hpp"
#include "project/owned_apply_records.hpp"

namespace corv::test {

inline constexpr const char* kMixedOwner = "main";

// The artwork project with three layers; stone i has colour i % 3.
inline nlohmann::json plain_mixed_candidate(int stones = 6) {
    nlohmann::json project = artwork_project(0);
    project["layers"] = nlohmann::json::array({{{"color", "#112233"}, {"hidden", false}},
                                               {{"color", "#445566"}, {"hidden", true}},
                                               {{"color", "#778899"}, {"hidden", false}}});
    for (int i = 0; i < stones; ++i) {
        project["stones"].push_back({{"x", 5 + 5 * (i % 40)}, {"y", 5 + 5 * (i / 40)}, {"color", i % 3}});
    }
    return project;
}

inline nlohmann::json retained_text_object(const std::string& id, double y = 100) {
    return {{"id", id},          {"text", "Bride"}, {"font", "lora"}, {"align", "center"}, {"color", "#778899"},
            {"size", 40},        {"x", 50},         {"y", y},         {"spacing", 1},      {"rotation", 0}};
}

// `body` inside an envelope of `format` with the given typography (none when null).
inline nlohmann::json envelope_of(const char* format, nlohmann::json body, nlohmann::json typography) {
    nlohmann::json envelope = {{"format", format}, {"version", 1}, {"base", std::move(body)}};
    if (!typography.is_null()) envelope["typography"] = std::move(typography);
    return envelope;
}

inline nlohmann::json typography_of(std::initializer_list<const char*> ids) {
    nlohmann::json objects = nlohmann::json::array();
    double y = 100;
    for (const char* id : ids) objects.push_back(retained_text_object(id, y += 20));
    return {{"objects", std::move(objects)}, {"excluded", nlohmann::json::array()}};
}

// The member order of the envelopes' files (the body in the artwork project's own order).
inline const std::string& envelope_order_text() {
    static const std::string text = std::string(R"({"format":0,"version":0,"typography":{},"integration":{},"base":)") +
                                    kArtworkOrder + "}";
    return text;
}

// The text of `document` in `order_text`'s member order (plain: the artwork order, an envelope: the
// envelope order).
inline std::string mixed_document_text(const nlohmann::json& document, const char* order_text = nullptr) {
    const bool plain = document.value("format", std::string()) == "CorvensteadDivurarozoRurade";
    const std::string order = order_text != nullptr ? order_text : plain ? kArtworkOrder : envelope_order_text();
    return document_text(document, order.c_str());
}

// Opens `document` from its mixed_document_text.
inline std::uint64_t open_mixed_session(DocumentSessions& sessions, const nlohmann::json& document,
                                        const char* order_text = nullptr) {
    return open_document_session(sessions, kMixedOwner, mixed_document_text(document, order_text));
}

// A change of the project's name, committed as any other edit would be; the new revision.
inline std::expected<std::uint64_t, std::string> rename_project(DocumentSessionsState& sessions, std::uint64_t session,
                                                               std::uint64_t revision) {
    auto transaction = with_document_sessions(
        sessions, [&](DocumentSessions& data) { return project_rename(data, "Renamed", kMixedOwner, session, revision); });
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    return commit_transaction_locked(sessions, std::move(*transaction), make_cancel_flag());
}

}  // namespace corv::test
