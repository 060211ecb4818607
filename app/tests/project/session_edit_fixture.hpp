#pragma once
// The fixture of the in-place edit tests: one session registry, a session's live document, the
// text its save would write, and the context an edit action runs in.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/json_reader.hpp"
#include "document/document_sessions.hpp"
#include "project/session_fixtures.hpp"
#include "project/stone_array_edits.hpp"

namespace corv::test {

class SessionEditFixture : public ::testing::Test {
protected:
    DocumentSession& session(std::uint64_t id) { return state_.data.sessions.at(id); }
    nlohmann::json& live(std::uint64_t id) { return *session(id).document; }
    void close(std::uint64_t id) {
        auto closed = close_document_session(state_.data, kOwner, id, session(id).revision);
        EXPECT_TRUE(closed) << closed.error();
    }
    EditActionContext context(std::uint64_t id) {
        DocumentSession& s = session(id);
        return EditActionContext{state_.data, s, kOwner, id, s.revision, cancel_};
    }
    std::string text(std::uint64_t id) {
        auto written = session_document_text(state_.data, kOwner, id, session(id).revision);
        EXPECT_TRUE(written) << written.error();
        return written.value_or("");
    }
    nlohmann::json document(std::uint64_t id) { return *read_json(text(id)); }

    DocumentSessionsState state_;
    FilledJobs jobs_;
    CancelFlag cancel_ = make_cancel_flag();
};

}  // namespace corv::test
