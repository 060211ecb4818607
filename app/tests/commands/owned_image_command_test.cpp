/*
 * Takes a current image through the owned image command: begin gives the job and the frame size,
 * the pixels follow in chunks, generate makes the preview and apply commits it as revision 1. The
 * test sizes its upload from the begin reply and not from fixed numbers. Applying ends the job,
 * after which generate is refused while cancel still answers "true".
 */
#include "commands/owned_image_command.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "owned/image_step_fixtures.hpp"
#include "owned/owned_image_fixtures.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;

// The image service is a test function and the time comes from the fixture's clock, so neither a
// real engine nor real time decides the result. All states and commands are in place before
// start() takes the table.
struct OwnedImageCommandTest : testing::OwnedCommandFixture {
    void SetUp() override {
        OwnedCommandFixture::SetUp();
        states->emplace<ImageGenerations>();
        auto table = std::make_shared<CommandTable>();
        ASSERT_TRUE(
            register_owned_image_command(*table, OwnedImageServices{test::keep_captured_image, clock.source()}));
        start(std::move(table));
    }

    CommandAnswer call(const json& request) {
        return call_request("native_project_image_g160", request);
    }
};

TEST_F(OwnedImageCommandTest, TheRoadThroughTheCommand) {
    const std::uint64_t session = test::open_session(sessions->data, test::image_owner_project(), "main");
    auto begun = call({{"operation", "begin_current"}, {"session", session}, {"revision", 0}});
    ASSERT_TRUE(begun.ok) << begun.text;
    const json reply = json::parse(begun.text);
    const std::uint64_t job = reply["job"];
    // Image jobs have numbers from a range with a lower bound; the low number tried at the end of
    // this test falls foul of that bound.
    EXPECT_GE(job, kMinImagePageId);
    EXPECT_EQ(reply["preserveCurrent181"], true);

    // Four bytes for each pixel, all 255, in the size the reply asks for.
    std::vector<std::uint8_t> pixels(reply["width"].get<std::size_t>() * reply["height"].get<std::size_t>() * 4, 255);
    // Sends at most 1,048,576 bytes a chunk, with the rest in the last one. A frame of 2,500,000
    // bytes would go as two full chunks and one of 402,848.
    for (std::size_t offset = 0; offset < pixels.size(); offset += 1'048'576) {
        const std::size_t n = std::min<std::size_t>(1'048'576, pixels.size() - offset);
        auto chunk = call({{"operation", "chunk"},
                           {"job", job},
                           {"offset", offset},
                           {"chunk", encode_base64(std::span(pixels).subspan(offset, n))}});
        ASSERT_TRUE(chunk.ok) << chunk.text;
        EXPECT_EQ(chunk.text, "true");
    }
    auto preview = call({{"operation", "generate"}, {"job", job}});
    ASSERT_TRUE(preview.ok) << preview.text;
    // Apply is open to the page only when the preview says so, hence the check before the apply.
    EXPECT_EQ(json::parse(preview.text)["canApply"], true);
    auto snapshot = call({{"operation", "apply"}, {"job", job}});
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    EXPECT_EQ(json::parse(snapshot.text)["revision"], 1u);
    // This number is in the valid range but its job has ended, so the answer is the mismatch and
    // not the identity message below.
    auto again = call({{"operation", "generate"}, {"job", job}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "Owned generation owner/job mismatch");
    // Cancel accepts the finished job and also 5, a number far below the range that generate
    // insists on.
    for (const std::uint64_t unknown : {job, std::uint64_t{5}}) {
        auto cancel = call({{"operation", "cancel"}, {"job", unknown}});
        ASSERT_TRUE(cancel.ok);
        EXPECT_EQ(cancel.text, "true");
    }
    // The number alone is refused here, before any question of owner or job.
    auto low = call({{"operation", "generate"}, {"job", 9'999'999'999'999ULL}});
    EXPECT_EQ(low.text, "Invalid native image job identity");
    // `preview` is not an operation of this command; the preview comes back from generate.
    auto unknown = call({{"operation", "preview"}, {"job", job}});
    EXPECT_FALSE(unknown.ok);
}

// The image request names its operation and each member once.
TEST(OwnedImageCommandTestRepeats, TheRequestRefusesAMemberNamedTwice) {
    // The second case repeats `chunk` with equal values, so a reader that compared only differing
    // values would miss it.
    testing::expect_repeats_refused({
        {"native_project_image_g160", R"({"request":{"operation":"chunk","operation":"chunk"}})", "operation"},
        {"native_project_image_g160", R"({"request":{"operation":"chunk","chunk":"","chunk":""}})", "chunk"},
    });
}

}  // namespace
}  // namespace corv
