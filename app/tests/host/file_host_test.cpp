// The host's pieces of the file commands and the close handshake that run without a display.

#include <gtest/gtest.h>

#include "host/close_handshake.hpp"
#include "host/file_dialog_facility.hpp"
#include "host/ipc_protocol.hpp"

namespace corv {
namespace {

TEST(FileHost, BinaryRepliesTravelAsOctetStreams) {
    const HttpAnswer bytes = ipc_answer(CommandAnswer{true, std::string("\0\xFF", 2), true});
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.content_type, "application/octet-stream");
    EXPECT_EQ(bytes.body, std::string("\0\xFF", 2));

    const HttpAnswer json = ipc_answer(CommandAnswer{true, "null"});
    EXPECT_EQ(json.content_type, "application/json");
    EXPECT_EQ(json.body, "null");
    // A failure is text whatever kind of reply the command would have given.
    const HttpAnswer failure = ipc_answer(CommandAnswer{false, "File grant expired; select it again", true});
    EXPECT_EQ(failure.status, 400);
    EXPECT_EQ(failure.content_type, "application/json");
    EXPECT_EQ(failure.body, "\"File grant expired; select it again\"");
}

TEST(FileHost, DialogFiltersMatchEitherLetterCase) {
    EXPECT_EQ(case_blind_pattern("png"), "*.[pP][nN][gG]");
    EXPECT_EQ(case_blind_pattern("qms70a"), "*.[qQ][mM][sS]70[aA]");
}

TEST(FileHost, TheCloseProbeRunsThePagesCloseScriptAndSaysWhetherItWasThere) {
    EXPECT_EQ(kCloseRequestScript.size(), 36u);
    const std::string probe = close_request_probe_script();
    EXPECT_NE(probe.find("window.KVUnsavedWork?.requestClose()"), std::string::npos);
    EXPECT_EQ(probe, "window.KVUnsavedWork ? (window.KVUnsavedWork?.requestClose(), true) : false");
}

}  // namespace
}  // namespace corv
