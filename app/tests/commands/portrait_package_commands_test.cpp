// The portrait package status command over the dispatcher: the reply of an empty package root with
// the compiled-in pins, and the busy reply while an import holds the state.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "command_fixture.hpp"
#include "portrait/package_status.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

struct PortraitPackageCommandsTest : testing::CommandFixture {
    void SetUp() override {
        testing::CommandFixture::SetUp();
        std::string pattern = (fs::temp_directory_path() / "corv-package-status-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_home = pattern;
        const char* saved = std::getenv("XDG_DATA_HOME");
        had_saved = saved != nullptr;
        if (had_saved) kept = saved;
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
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
    std::string kept;
    bool had_saved = false;
};

TEST_F(PortraitPackageCommandsTest, StatusOfAnEmptyRootAndWhileBusy) {
    // The placeholder pins: fifteen files of one byte in the earlier manifest, no download offered.
    const CommandAnswer empty = call("portrait_package_status", "{}");
    ASSERT_TRUE(empty.ok) << empty.text;
    EXPECT_EQ(empty.text,
              "{\"state\":\"missing\",\"packageId\":\"p06-p12-mi02-v2\",\"source\":\"optional-package\",\"bytes\":15,"
              "\"privateOnly\":true,\"installationAvailable\":true,\"runtimeReady\":true,\"downloadAvailable\":true,"
              "\"downloadBytes\":0}");
    EXPECT_FALSE(fs::exists(data_home / "com.corvensteadstudio.zereraruredevirizuv")) << "the query creates nothing";

    auto jobs = states->get<PortraitJobs>();
    {
        auto import = begin_package_operation(*jobs);
        ASSERT_TRUE(import.has_value());
        const CommandAnswer busy = call("portrait_package_status", "{}");
        ASSERT_TRUE(busy.ok);
        EXPECT_EQ(busy.text, "{\"state\":\"busy\",\"packageId\":\"p06-p12-mi02-v2\",\"privateOnly\":true}");
    }
    EXPECT_FALSE(is_cancelled(jobs->status_query));
    EXPECT_TRUE(call("portrait_package_status", "{}").ok);
    EXPECT_FALSE(is_cancelled(jobs->status_query)) << "the flag is cleared once the query has answered";
}

}  // namespace
}  // namespace corv
