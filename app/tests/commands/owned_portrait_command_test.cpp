// native_project_portrait_g258 through the dispatcher: the page's whole conversation (begin,
// nineteen chunks, generate, apply, one undo) on a stand-in portrait engine, and the refusals that
// end a job.

#include "commands/owned_portrait_command.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "commands/project_commands.hpp"
#include "common/base64.hpp"
#include "owned/owned_portrait_fixtures.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Runs the real job and session code around a stub engine. Besides the portrait command it
// registers the project commands, because the test undoes the change through them.
struct OwnedPortraitCommandTest : testing::OwnedCommandFixture {
    // Shared with the engine lambda, which holds its own copy of the pointer, so the counter stays
    // valid even if a run outlasts the fixture.
    std::shared_ptr<int> engine_runs = std::make_shared<int>(0);

    void SetUp() override {
        OwnedCommandFixture::SetUp();
        states->emplace<Portraits>();
        OwnedPortraitServices services;
        // The runtime check succeeds and the asset folder is only a name: the stub engine ignores
        // the path, so nothing has to exist on disk.
        services.runtime_check = [] { return std::expected<void, std::string>(); };
        services.resolve_assets = [] { return std::expected<std::filesystem::path, std::string>("/assets"); };
        // Ignores the frame and returns 25 points for each run, the number of stones the preview
        // is checked for.
        services.run_portrait = [runs = engine_runs](const std::filesystem::path&, PortraitRequest, const CancelFlag&,
                                                     const Framing&) -> std::expected<json, std::string> {
            ++*runs;
            return test::portrait_generation(test::portrait_points(25));
        };
        auto table = std::make_shared<CommandTable>();
        ASSERT_TRUE(register_owned_portrait_command(*table, std::move(services)));
        ASSERT_TRUE(register_project_commands(*table));
        start(std::move(table));
    }

    CommandAnswer call(const json& request) { return call_request("native_project_portrait_g258", request); }

    // Sends a complete, valid begin and returns the parsed reply. A refusal is recorded with
    // EXPECT, as the function returns a value, and gives a null json.
    json begin(std::uint64_t session, std::uint64_t revision = 0) {
        auto answer = call({{"operation", "begin"},
                            {"session", session},
                            {"revision", revision},
                            {"size", "SS10"},
                            {"interpretation", "p06-p10-p12-mask-only-v1"},
                            {"subject_kind", "people"},
                            {"shadow_lift", 20},
                            {"framing", {{"mode", "original"}}}});
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }

    // Reads the document as text at a given revision, so that two states can be compared exactly.
    // It takes the sessions lock itself, so it must not be called with that lock held. If the
    // session has no such revision the result is "unavailable", which then differs from the text
    // it is compared with.
    std::string text(std::uint64_t session, std::uint64_t revision) {
        auto guard = sessions->mutex.lock();
        auto written = session_document_text(sessions->data, "main", session, revision);
        return written.value_or("unavailable");
    }
};

TEST_F(OwnedPortraitCommandTest, TheScriptedRunCommitsOneUndoableChange) {
    const std::uint64_t session = test::open_portrait_session(sessions->data, test::portrait_project_text());
    // Kept for two comparisons: after generate, which must change nothing, and after the undo.
    const std::string before = text(session, 0);
    const json begun = begin(session);
    // `options` is copied from the reply, so this comparison shows only that the member exists
    // there. The other members are fixed, and an additional one would make the objects unequal.
    // 640 * 640 pixels at 3 bytes each give the 1,228,800 bytes.
    const json expected = {{"schema", 1},        {"algorithm", "owned-portrait-g258-v1"},
                           {"job", 8'000'000'000'001ULL}, {"session", session},
                           {"revision", 0},      {"options", begun["options"]},
                           {"bytes", 1228800},   {"width", 640},
                           {"height", 640}};
    EXPECT_EQ(begun, expected);
    const std::uint64_t job = begun["job"];

    // Eighteen chunks of 65,536 bytes and one of 49,152, none over 87,384 characters.
    const std::vector<std::uint8_t> frame = test::portrait_frame();
    int chunks = 0;
    // 18 * 65,536 is 1,179,648, which leaves 49,152 of the 1,228,800 bytes for the last pass.
    for (std::size_t at = 0; at < frame.size(); at += 65'536) {
        const std::size_t n = std::min<std::size_t>(65'536, frame.size() - at);
        const std::string piece = encode_base64(std::span(frame).subspan(at, n));
        // Base64 turns each started group of 3 bytes into 4 characters: 65,536 bytes are 21,846
        // groups, so 87,384 characters.
        EXPECT_LE(piece.size(), 87'384u);
        auto sent = call({{"operation", "chunk"}, {"job", job}, {"offset", at}, {"chunk", piece}});
        ASSERT_TRUE(sent.ok) << sent.text;
        EXPECT_EQ(sent.text, "true");
        ++chunks;
    }
    EXPECT_EQ(chunks, 19);

    auto preview = call({{"operation", "generate"}, {"job", job}});
    ASSERT_TRUE(preview.ok) << preview.text;
    const json drawn = json::parse(preview.text);
    EXPECT_EQ(drawn["job"], job);
    EXPECT_EQ(drawn["stones"].size(), 25u);
    EXPECT_EQ(drawn["canApply"], true);
    // Still revision 0 with the same text: generating only makes a preview, and the document
    // changes with apply.
    EXPECT_EQ(text(session, 0), before);

    auto snapshot = call({{"operation", "apply"}, {"job", job}});
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    const json committed = json::parse(snapshot.text);
    EXPECT_EQ(committed["revision"], 1);
    EXPECT_EQ(committed["canUndo"], true);
    // One run for generate and none for apply, which commits the previewed result.
    EXPECT_EQ(*engine_runs, 1);
    // A second apply finds no job. The message does not tell a finished job from one of another
    // window.
    EXPECT_EQ(call({{"operation", "apply"}, {"job", job}}).text, "Portrait preview expired or belongs to another window");

    // Sent directly because call() is tied to the portrait command, and because this command takes
    // its members at the top level without a `request` around them.
    auto undone = testing::call_and_wait(*dispatcher, testing::json_call("native_project_edit_g139",
                                                       json{{"session", session},
                                                            {"expectedRevision", 1},
                                                            {"jobId", 939000001},
                                                            {"edit", {{"action", "undo"}}}}
                                                           .dump()));
    ASSERT_TRUE(undone.ok) << undone.text;
    // An undo is a new revision, 2, and not a return to 0; its text must equal the first one byte
    // for byte.
    EXPECT_EQ(text(session, 2), before);
}

// Unlike a refused begin, a bad chunk costs the page its job: it has to begin again and send the
// whole frame anew.
TEST_F(OwnedPortraitCommandTest, AFailedStepEndsTheJob) {
    const std::uint64_t session = test::open_portrait_session(sessions->data, test::portrait_project_text());
    const std::uint64_t job = begin(session)["job"];
    // The first chunk must start at offset 0. The data itself is valid base64 for 3 bytes, so the
    // offset is what is wrong.
    auto wrong = call({{"operation", "chunk"}, {"job", job}, {"offset", 3}, {"chunk", "AAAA"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.text, "Portrait source upload is out of order or incomplete");
    // The text for a job that is gone, not the one for an incomplete frame, which shows that the
    // failed chunk removed it.
    EXPECT_EQ(call({{"operation", "generate"}, {"job", job}}).text,
              "Portrait preview expired or belongs to another window");

    // Nothing was committed, so the new begin can still name revision 0. It gets the next number,
    // and the old one is not used again.
    const std::uint64_t next = begin(session)["job"];
    EXPECT_EQ(next, job + 1);
    // This job exists but has received no chunk, so generate is refused for the frame and the
    // engine is not called.
    EXPECT_EQ(call({{"operation", "generate"}, {"job", next}}).text,
              "Portrait frame is incomplete or generation is already running");
    EXPECT_EQ(call({{"operation", "cancel"}, {"job", next}}).text, "true");
    // Cancel answers "true" for a number that never was a job as well.
    EXPECT_EQ(call({{"operation", "cancel"}, {"job", 12345}}).text, "true");

    // Size and interpretation both differ from the valid begin above. Only the start of the
    // message is compared, so the test leaves open which of them is named.
    auto unknown = call({{"operation", "begin"}, {"session", session}, {"revision", 0}, {"size", "SS8"},
                         {"interpretation", "x"}, {"subject_kind", "people"}, {"shadow_lift", 0},
                         {"framing", {{"mode", "original"}}}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text.rfind("invalid args `request` for command `native_project_portrait_g258`: ", 0), 0u)
        << unknown.text;
    // No step of this test may reach the engine, since none had a complete frame.
    EXPECT_EQ(*engine_runs, 0);
}

// The portrait request names its operation and each member once, its framing too.
TEST(OwnedPortraitCommandTestRepeats, TheRequestRefusesAMemberNamedTwice) {
    // In the last case the repeat sits inside `framing`, so the rule has to hold for nested
    // objects and not just for the request's own members.
    testing::expect_repeats_refused({
        {"native_project_portrait_g258", R"({"request":{"operation":"chunk","operation":"chunk"}})", "operation"},
        {"native_project_portrait_g258", R"({"request":{"operation":"chunk","job":1,"job":2}})", "job"},
        {"native_project_portrait_g258", R"({"request":{"operation":"begin","framing":{"mode":"original","mode":"subject"}}})", "mode"},
    });
}

}  // namespace
}  // namespace corv
