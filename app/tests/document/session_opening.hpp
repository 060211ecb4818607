#pragma once
// Opening a project text as a live session and capturing a job's context of it, for the tests of
// every area whose work starts from a session; both check what they expect to succeed.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"

namespace corv::test {

// The new session's id; 0 when the text or the session is refused.
inline std::uint64_t open_document_session(DocumentSessions& sessions, const std::string& owner,
                                           const std::string& text) {
    auto parsed = parse_native_document(owner, text);
    EXPECT_TRUE(parsed) << reason(parsed);
    if (!parsed) return 0;
    auto id = insert_document_session(sessions, std::move(*parsed));
    EXPECT_TRUE(id) << reason(id);
    return id.value_or(0);
}

// The context a job captures of the session at revision 0; an empty one when refused.
inline ActivationContext captured_context(DocumentSessions& sessions, std::string_view owner, std::uint64_t id) {
    auto context = capture_activation_context(sessions, owner, id, 0);
    EXPECT_TRUE(context) << reason(context);
    return context ? std::move(*context) : ActivationContext{};
}

}  // namespace corv::test
