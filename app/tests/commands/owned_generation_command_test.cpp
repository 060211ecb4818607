/*
 * Runs the owned generation command from begin to apply with stub engines, so that the steps, the
 * messages and the revision are tested and not the layout. Begin answers with a job number and a
 * pixel size, the chunks then fill that frame in order, generate calls the engine and apply
 * commits a transaction. A job ends with its apply; later steps on it are refused, apart from
 * cancel. Malformed requests are refused by the decoder or by the command before any job starts.
 */
#include "commands/owned_generation_command.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "document/read_model_fixtures.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Replaces the engines and the apply step with short functions, while the job handling, the chunk
// upload and the session state stay real.
struct OwnedGenerationCommandTest : testing::OwnedCommandFixture {
    // Counts the calls of the filled engine. The lambda below captures `this`, so the fixture must
    // outlive any generation it starts.
    int engine_runs = 0;

    void SetUp() override {
        OwnedCommandFixture::SetUp();
        states->emplace<Generations>();
        OwnedGenerationServices services;
        // Returns one stone with one colour whatever the pixels are, which is why the preview
        // below has exactly one stone.
        services.engines.filled = [this](const FilledEngineCall&) -> std::expected<json, std::string> {
            ++engine_runs;
            return json{{"stones", json::array({{{"x", 5}, {"y", 5}, {"color", 0}}})}, {"palette", {"#112233"}}};
        };
        // Hands the new layout back unchanged, as if there were no manual work to merge.
        services.engines.manual_workflow = [](const json& w, SharedJson, std::shared_ptr<PreviousStonesAhead>, std::shared_ptr<const WrittenStones>, const CancelFlag&) -> std::expected<json, std::string> {
            return w.at("core").at("result");
        };
        // Apply must return a real transaction for the sessions to accept, so this one renames the
        // project. It passes on the owner, session and revision of the job, so a commit still
        // depends on them.
        services.apply = [](DocumentSessions& sessions, const OwnedGenerationContext& context, SharedJson,
                            const CancelFlag&, std::shared_ptr<const KnownGridInspection>) -> std::expected<ProjectTransaction, std::string> {
            return test::project_rename(sessions, "Generated", context.owner, context.session, context.revision);
        };
        auto table = std::make_shared<CommandTable>();
        ASSERT_TRUE(register_owned_generation_command(*table, std::move(services)));
        start(std::move(table));
    }

    CommandAnswer call(const json& request) {
        return call_request("native_project_generation_g143", request);
    }
};

// The plain image project with its frame in whole numbers, as the page writes them.
json page_project() {
    json project = test::generation_project();
    // With these sizes the begin reply gives 1000 by 50 pixels, five pixels to each unit.
    project["options"]["width"] = 200;
    project["options"]["height"] = 10;
    return project;
}

TEST_F(OwnedGenerationCommandTest, TheRoadThroughTheCommand) {
    const std::uint64_t session = test::open_session(sessions->data, page_project(), "main");
    auto begun = call({{"operation", "begin"}, {"session", session}, {"revision", 0}, {"color", "#7655c5"}});
    ASSERT_TRUE(begun.ok) << begun.text;
    const json reply = json::parse(begun.text);
    const std::uint64_t job = reply["job"];
    EXPECT_EQ(reply["width"], 1000u);
    EXPECT_EQ(reply["height"], 50u);
    // Compared as raw text because parsing would lose the order of the members: the reply lists
    // them alphabetically, with `algorithm` first.
    EXPECT_EQ(begun.text.find(R"({"algorithm":"owned-generation-g143-v1","color":"#7655c5","height":50,"job":)"), 0u)
        << begun.text;

    // Four bytes a pixel make 1000 * 50 * 4 = 200,000 bytes, sent as two chunks of 100,000 at
    // offsets 0 and 100,000.
    std::vector<std::uint8_t> pixels(1000 * 50 * 4, 255);
    const std::size_t half = pixels.size() / 2;
    // Both elements need the same type for the list to be deduced, hence the explicit std::size_t
    // around the zero.
    for (std::size_t offset : {std::size_t{0}, half}) {
        auto chunk = call({{"operation", "chunk"},
                           {"job", job},
                           {"offset", offset},
                           {"chunk", encode_base64(std::span(pixels).subspan(offset, half))}});
        ASSERT_TRUE(chunk.ok) << chunk.text;
        EXPECT_EQ(chunk.text, "true");
    }
    auto preview = call({{"operation", "generate"}, {"job", job}});
    ASSERT_TRUE(preview.ok) << preview.text;
    EXPECT_EQ(json::parse(preview.text)["stones"].size(), 1u);
    auto snapshot = call({{"operation", "apply"}, {"job", job}});
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    EXPECT_EQ(json::parse(snapshot.text)["revision"], 1u);
    // The job is gone after its apply, and the message is the same as for a job of another owner.
    auto again = call({{"operation", "apply"}, {"job", job}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "Owned generation owner/job mismatch");
    // Cancel is the exception: on a finished job it still answers "true".
    auto cancel = call({{"operation", "cancel"}, {"job", job}});
    ASSERT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.text, "true");
    // Only generate ran the engine; apply used the result that was already there.
    EXPECT_EQ(engine_runs, 1);
}

// None of these requests reaches a running job, so the session stays at revision 0 throughout and
// each begin may name it.
TEST_F(OwnedGenerationCommandTest, RefusedRequests) {
    const std::uint64_t session = test::open_session(sessions->data, page_project(), "main");
    // The `engine` member is known to this operation, so the refusal is a message of its own and
    // not a decoder error about an unknown field.
    auto engine = call({{"operation", "begin_configured"}, {"session", session}, {"revision", 0}, {"engine", "x"}});
    EXPECT_FALSE(engine.ok);
    EXPECT_EQ(engine.text, "Corvenstead selects the engine for this mode.");
    // The member is `color`; the spelling `colour` is unknown, and the request is refused instead
    // of running with the colour left out.
    auto unknown = call({{"operation", "begin"}, {"session", session}, {"revision", 0}, {"colour", "#000000"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text.rfind("invalid args `request` for command `native_project_generation_g143`: ", 0), 0u)
        << unknown.text;
    // The number type is checked while decoding, so 1.5 is refused as not being a u64 before any
    // job is looked up.
    auto fraction = call({{"operation", "generate"}, {"job", 1.5}});
    EXPECT_FALSE(fraction.ok);
    EXPECT_NE(fraction.text.find("expected u64"), std::string::npos) << fraction.text;
}

// Every owned-job request names its operation and each member once.
TEST(OwnedGenerationCommandTestRepeats, OwnedRequestsRefuseAMemberNamedTwice) {
    // Covers the enable, sizes and repair commands too, although this fixture registers only the
    // generation command.
    testing::expect_repeats_refused({
        {"native_project_generation_g143", R"({"request":{"operation":"chunk","operation":"chunk"}})", "operation"},
        {"native_project_generation_g143", R"({"request":{"operation":"chunk","job":1,"job":2}})", "job"},
        {"native_project_enable_g158", R"({"request":{"operation":"begin","operation":"begin"}})", "operation"},
        {"native_project_sizes_g157", R"({"request":{"operation":"cancel","operation":"cancel"}})", "operation"},
        {"native_project_repair_g153", R"({"request":{"operation":"run","action":"analyze","action":"propose"}})", "action"},
    });
}

}  // namespace
}  // namespace corv
