// The quick portrait command over the dispatcher: the contract before the job id, the id's range,
// the package flag and the cancellation table's limits, an accepted call that reaches the package
// check and leaves both registries empty after its reply, a checked portrait from an installed
// test package, and a second call and the job-cancel command while a portrait waits to run.

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "command_fixture.hpp"
#include "commands/scratch_data_home.hpp"
#include "common/sha256.hpp"
#include "portrait/installed_test_package.hpp"
#include "portrait/package_folder.hpp"
#include "portrait/quick_portrait.hpp"
#include "portrait/runtime_prerequisites.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// A bright disc on a dark ground.
std::string bright_disc_frame() {
    std::string rgb(640 * 640 * 3, static_cast<char>(25));
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) {
            if ((x - 320) * (x - 320) + (y - 320) * (y - 320) > 180 * 180) continue;
            char* p = rgb.data() + (static_cast<std::size_t>(y) * 640 + x) * 3;
            p[0] = static_cast<char>(170 + (x + y) % 70);
            p[1] = static_cast<char>(210);
            p[2] = static_cast<char>(160 + (3 * x) % 80);
        }
    }
    return rgb;
}

// The call's text for a frame (black when none is given).
std::string generate_args(std::uint64_t job_id, std::uint32_t schema = 1, const std::string& frame = {}) {
    const std::string pixels = frame.empty() ? std::string(640 * 640 * 3, '\0') : frame;
    std::string rgb = "[";
    rgb.reserve(pixels.size() * 4 + 2);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (i) rgb += ',';
        rgb += std::to_string(static_cast<unsigned char>(pixels[i]));
    }
    rgb += "]";
    const std::string digest = sha256_hex(pixels);
    return R"({"jobId":)" + std::to_string(job_id) + R"(,"request":{"schema":)" + std::to_string(schema) +
           R"(,"algorithm":"divererara-p06-p12-mi02-v2","interpretation":"p06-p10-p12-mask-only-v1",)"
           R"("subjectKind":"other","sourceSha256":")" +
           digest + R"(","revision":3,"physical":{"width":100,"height":100,"diameter":2.8,"holeExtra":0.2,)"
                    R"("gap":0.6,"density":100,"spaceX":0,"spaceY":0,"size":"SS10"},"rgb":)" +
           rgb + "}}";
}

struct PortraitGenerateCommandTest : testing::CommandFixture {
    void SetUp() override {
        testing::CommandFixture::SetUp();
        ASSERT_TRUE(home.enter("corv-portrait-generate"));
        portraits = states->get<PortraitJobs>();
        filled = states->get<FilledJobs>();
    }
    void TearDown() override { home.leave(); }
    testing::ScratchDataHome home;
    std::shared_ptr<PortraitJobs> portraits;
    std::shared_ptr<FilledJobs> filled;
};

constexpr std::uint64_t kLargestPortraitJobId = (std::uint64_t{1} << 53) - 1;

TEST_F(PortraitGenerateCommandTest, RefusesBeforeRegistering) {
    const CommandAnswer contract = call("native_portrait_generate", generate_args(kLargestPortraitJobId + 1, 2));
    EXPECT_FALSE(contract.ok);
    EXPECT_EQ(contract.text, "Unsupported native portrait contract");
    const CommandAnswer identity = call("native_portrait_generate", generate_args(kLargestPortraitJobId + 1));
    EXPECT_EQ(identity.text, "Unsupported portrait job identity");

    portraits->package_operation->store(true);
    EXPECT_EQ(call("native_portrait_generate", generate_args(8)).text, kPortraitResourcesInstallingText);
    portraits->package_operation->store(false);

    filled->jobs.emplace(8, make_cancel_flag());
    EXPECT_EQ(call("native_portrait_generate", generate_args(8)).text, kPortraitStillFinishingText);
    for (std::uint64_t k = 20; k < 23; ++k) filled->jobs.emplace(k, make_cancel_flag());
    EXPECT_EQ(call("native_portrait_generate", generate_args(9)).text, kPortraitStillFinishingText);
    EXPECT_EQ(filled->jobs.size(), 4u);
    EXPECT_FALSE(portraits->running.has_value());
}

TEST_F(PortraitGenerateCommandTest, AcceptedCallReachesThePackageAndCleansUp) {
    // No package is installed under the empty data folder: the accepted call fails at the package
    // check, after its registration, and leaves nothing registered.
    const CommandAnswer answer = call("native_portrait_generate", generate_args(kLargestPortraitJobId));
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text, kPortraitStillFinishingText);
    EXPECT_NE(answer.text, "Unsupported portrait job identity");
    EXPECT_FALSE(answer.text.empty());
    EXPECT_FALSE(portraits->running.has_value());
    EXPECT_FALSE(filled->jobs.contains(kLargestPortraitJobId));
    // The same id is accepted again.
    EXPECT_EQ(call("native_portrait_generate", generate_args(kLargestPortraitJobId)).text, answer.text);
}

TEST_F(PortraitGenerateCommandTest, InstalledTestPackageGivesACheckedPortrait) {
    // With nothing installed the call ends with the package check's own sentence.
    const test::InstalledTestPackage package(home.path / "PortraitPackages");
    auto empty = std::make_shared<PortraitPackageSettings>(*package.settings());
    empty->package_root = [root = home.path / "EmptyRoot"]() -> std::expected<fs::path, std::string> { return root; };
    portraits->package_settings = empty;
    const CommandAnswer missing = call("native_portrait_generate", generate_args(12, 1, bright_disc_frame()));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, kPortraitResourcesMissingText);

    portraits->package_settings = package.settings();
    const CommandAnswer answer = call("native_portrait_generate", generate_args(12, 1, bright_disc_frame()));
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto reply = nlohmann::json::parse(answer.text);
    EXPECT_EQ(reply["jobId"], 12u);
    EXPECT_GE(reply["points"].size(), 1u);
    EXPECT_EQ(reply["validation"]["exact"]["pass"], true);
    EXPECT_EQ(reply["mask"].size(), 640u * 640u);
    EXPECT_TRUE(reply["faceCount"].is_null());
    EXPECT_EQ(reply["effectiveFrameSHA256"], reply["sourceSHA256"]);
    EXPECT_FALSE(portraits->running.has_value());
    EXPECT_FALSE(filled->jobs.contains(12));
}

// True once the portrait slot records `id` (waits up to ten seconds).
bool wait_registered(PortraitJobs& portraits, std::uint64_t id) {
    for (int i = 0; i < 1000; ++i) {
        {
            auto slot = portraits.mutex.lock();
            if (slot && portraits.running && portraits.running->job_id == id) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(PortraitGenerateCommandTest, SecondCallAndCancelWhileOneWaits) {
    // The one blocking thread is held, so the first portrait stays registered with its task queued.
    testing::PoolBlocker blocker(dispatcher->blocking_pool());
    std::future<CommandAnswer> first =
        std::async(std::launch::async, [this] { return call("native_portrait_generate", generate_args(31)); });
    ASSERT_TRUE(wait_registered(*portraits, 31));
    const CancelFlag first_flag = portraits->running->cancel;

    EXPECT_EQ(call("native_portrait_generate", generate_args(32)).text, kPortraitStillFinishingText);
    EXPECT_EQ(call("native_portrait_generate", generate_args(31)).text, kPortraitStillFinishingText);
    {
        auto slot = portraits->mutex.lock();
        ASSERT_TRUE(slot.has_value());
        ASSERT_TRUE(portraits->running.has_value());
        EXPECT_EQ(portraits->running->job_id, 31u);
        EXPECT_EQ(portraits->running->cancel, first_flag);
        auto table = filled->mutex.lock();
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(filled->jobs.size(), 1u);
        EXPECT_EQ(filled->jobs.at(31), first_flag);
    }

    EXPECT_EQ(call("native_filled_cancel", R"({"jobId":31})").text, "true");
    blocker.open();
    const CommandAnswer cancelled = first.get();
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.text, kCancelledPortraitDiscardedText);
    EXPECT_FALSE(portraits->running.has_value());
    EXPECT_FALSE(filled->jobs.contains(31));

    // A later call with the same id is accepted: it runs to the package check of the empty root.
    EXPECT_EQ(call("native_portrait_generate", generate_args(31)).text, kPortraitResourcesMissingText);
    EXPECT_FALSE(filled->jobs.contains(31));
}

// The portrait request names each member once, its physical record too.
TEST(PortraitGenerateCommandTestRepeats, TheRequestRefusesAMemberNamedTwice) {
    testing::expect_repeats_refused({
        {"native_portrait_generate", R"({"jobId":1,"request":{"rgb":"","rgb":""}})", "rgb"},
        {"native_portrait_generate", R"({"jobId":1,"request":{"physical":{"gap":1,"gap":2}}})", "gap"},
    });
}

}  // namespace
}  // namespace corv
