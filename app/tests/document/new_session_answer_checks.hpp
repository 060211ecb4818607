#pragma once
// What the failure sweeps of the steps that open a new session (a project created, adopted, opened
// from the library) check after each run: the page learns a new session's id only from the step's
// answer, so a failed answer must find the sessions as they were, and a taken one must name a new
// session that holds the opened text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/json_reply_text.hpp"
#include "document/document_sessions.hpp"

namespace corv::test {

// A run's answers besides those of exit_code_where_threads_are_refused and the sweep's own.
inline constexpr int kNewSessionLockPoisoned = 5;
inline constexpr int kNewSessionLeftOpen = 6;   // a failed step left a session (or its bytes) behind
inline constexpr int kNewSessionWrong = 7;      // a taken step answered no new session of the text at revision 0
inline constexpr int kNextNewSessionRefused = 8;  // the next run, unfailed, was refused

// Taken: the answer's text names a new session at revision 0 that holds `opened_text` byte for byte
// and is counted by its size, carries every member of `members` with its value, and no other session
// came with it.
inline bool new_session_as_answered(const DocumentSessionsState& state, const JsonText& answer,
                                    const std::string& opened_text, const nlohmann::json& members,
                                    std::size_t sessions_before, std::uint64_t bytes_before) {
    auto value = read_json(answer.text);
    if (!value || !value->is_object()) return false;
    for (const auto& [name, expected] : members.items()) {
        if (!value->contains(name) || (*value)[name] != expected) return false;
    }
    const auto session = value->find("session");
    const auto revision = value->find("revision");
    if (state.data.sessions.size() != sessions_before + 1 || session == value->end() ||
        !session->is_number_unsigned() || revision == value->end() || *revision != 0) {
        return false;
    }
    const auto opened = state.data.sessions.find(session->get<std::uint64_t>());
    return opened != state.data.sessions.end() && opened->second.opened_text == opened_text &&
           state.data.total_document_bytes == bytes_before + opened_text.size();
}

// The verdict on one run that began with no session: 0 when its answer says what happened.
// `answer` is empty when the step left by an exception.
inline int new_session_outcome(const DocumentSessionsState& state,
                               const std::optional<std::expected<JsonText, std::string>>& answer,
                               const std::string& opened_text, const nlohmann::json& members,
                               std::uint64_t bytes_before) {
    if (state.mutex.poisoned()) return kNewSessionLockPoisoned;
    if (answer && *answer)
        return new_session_as_answered(state, **answer, opened_text, members, 0, bytes_before) ? 0 : kNewSessionWrong;
    // Refused or thrown: whatever the step inserted is gone again with its bytes.
    if (!state.data.sessions.empty() || state.data.total_document_bytes != bytes_before || !state.data.gestures.empty())
        return kNewSessionLeftOpen;
    return 0;
}

}  // namespace corv::test
