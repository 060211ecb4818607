// The host's pieces of the file commands and the close handshake that run without a display.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <cstdint>
#include <string>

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

// What a page makes of the close probe: the probe's value and how many close requests the page's
// handshake object received, in a script engine whose clock reads `now_ms`.
struct ProbeRun {
    std::string value;
    int requests = 0;
};

ProbeRun run_probe(const std::string& probe, std::int64_t now_ms, bool page_has_handshake) {
    JSCContext* context = jsc_context_new();
    std::string setup = "var window = globalThis; var requests = 0; Date.now = () => " + std::to_string(now_ms) + ";";
    if (page_has_handshake) setup += "window.KVUnsavedWork = { requestClose() { requests += 1; } };";
    g_object_unref(jsc_context_evaluate(context, setup.c_str(), -1));
    JSCValue* value = jsc_context_evaluate(context, probe.c_str(), -1);
    char* text = jsc_value_to_string(value);
    JSCValue* requests = jsc_context_evaluate(context, "requests", -1);
    ProbeRun run{text, jsc_value_to_int32(requests)};
    g_free(text);
    g_object_unref(requests);
    g_object_unref(value);
    g_object_unref(context);
    return run;
}

TEST(FileHost, TheCloseProbeRunsThePagesCloseScriptOnlyUntilItsDeadline) {
    EXPECT_EQ(kCloseRequestScript.size(), 36u);
    constexpr std::int64_t deadline = 1'800'000'000'000;
    const std::string probe = close_request_probe_script(deadline);
    EXPECT_NE(probe.find("window.KVUnsavedWork?.requestClose()"), std::string::npos);
    struct Case {
        const char* what;
        std::int64_t now_ms;
        bool page_has_handshake;
        const char* value;
        int requests;
    };
    // A page stopped past the deadline (busy, or its process paused) runs the probe only once it goes
    // on, after the host has asked by itself: a second prompt then would ask again what the user
    // has already answered.
    const Case cases[] = {
        {"in time", deadline - 4500, true, "true", 1},
        {"at the deadline", deadline, true, "true", 1},
        {"after the deadline", deadline + 1, true, "false", 0},
        {"no handshake object", deadline - 4500, false, "false", 0},
    };
    for (const Case& c : cases) {
        const ProbeRun run = run_probe(probe, c.now_ms, c.page_has_handshake);
        EXPECT_EQ(run.value, c.value) << c.what;
        EXPECT_EQ(run.requests, c.requests) << c.what;
    }
}

}  // namespace
}  // namespace corv
