#pragma once
// A project text opened as a live session of `owner`, for the benchmarks that start from one: the
// session's id, or the sentence that refused the text or the session.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "document/document_sessions.hpp"

namespace corv::bench {

inline std::expected<std::uint64_t, std::string> insert_session_of_text(DocumentSessions& sessions,
                                                                        std::string_view owner, std::string text) {
    auto parsed = parse_native_document(owner, std::move(text));
    if (!parsed) return std::unexpected(parsed.error());
    return insert_document_session(sessions, std::move(*parsed));
}

}  // namespace corv::bench
