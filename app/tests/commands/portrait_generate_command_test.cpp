// The quick portrait command over the dispatcher: the contract before the job id, the id's range,
// the package flag and the cancellation table's limits, and an accepted call that reaches the
// package check and leaves both registries empty after its reply.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "command_fixture.hpp"
#include "common/sha256.hpp"
#include "portrait/quick_portrait.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

std::string generate_args(std::uint64_t job_id, std::uint32_t schema = 1) {
    std::string rgb = "[0";
    rgb.reserve(640 * 640 * 3 * 2 + 2);
    for (std::size_t i = 1; i < 640 * 640 * 3; ++i) rgb += ",0";
    rgb += "]";
    const std::string digest = sha256_hex(std::string(640 * 640 * 3, '\0'));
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
        std::string pattern = (fs::temp_directory_path() / "corv-portrait-generate-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_home = pattern;
        const char* saved = std::getenv("XDG_DATA_HOME");
        had_saved = saved != nullptr;
        if (had_saved) kept = saved;
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        portraits = states->get<PortraitJobs>();
        filled = states->get<FilledJobs>();
    }
    void TearDown() override {
        if (had_saved) {
            ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        std::error_code ignored;
        fs::remove_all(data_home, ignored);
    }
    fs::path data_home;
    bool had_saved = false;
    std::string kept;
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

}  // namespace
}  // namespace corv
