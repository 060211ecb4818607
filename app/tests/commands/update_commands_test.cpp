#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "command_fixture.hpp"
#include "common/json.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

struct UpdateCommands : testing::CommandFixture {
    fs::path config = fs::temp_directory_path() / ("corv-update-commands-" + std::to_string(::getpid()));
    fs::path file = config / "com.corvensteadstudio.zereraruredevirizuv" / "PrivateUpdater41" / "settings.json";

    void SetUp() override {
        CommandFixture::SetUp();
        fs::remove_all(config);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(config); }
    std::string stored() const {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(UpdateCommands, VersionHistoryAndPreferenceAnswerSynchronously) {
    EXPECT_EQ(call("update_version41", "{}").text, "\"1.0.17\"");
    const auto history = nlohmann::json::parse(call("update_history41", "{}").text);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["date"], "Bundled release");

    EXPECT_EQ(call("update_settings41", "{}").text, R"({"checkOnStartup":true})");
    EXPECT_FALSE(fs::exists(file));
    const CommandAnswer set = call("update_set_settings41", R"({"settings":{"checkOnStartup":false}})");
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.text, R"({"checkOnStartup":false})");
    EXPECT_EQ(stored(), R"({"checkOnStartup":false})");
    EXPECT_EQ(call("update_set_settings41", R"({"settings":[true]})").text, R"({"checkOnStartup":true})");
}

TEST_F(UpdateCommands, BadSettingsArgumentsNeverTouchTheFile) {
    ASSERT_TRUE(call("update_set_settings41", R"({"settings":{"checkOnStartup":false}})").ok);
    for (const char* args : {R"({"settings":{"checkOnStartup":true,"other":1}})",
                             R"({"settings":{"checkOnStartup":true,"checkOnStartup":true}})",
                             R"({"settings":{"checkOnStartup":"yes"}})", R"({"settings":[true,false]})", "{}"}) {
        const CommandAnswer refused = call("update_set_settings41", args);
        EXPECT_FALSE(refused.ok) << args;
        EXPECT_FALSE(refused.failure_value) << "the host's argument failure is a sentence: " << args;
        EXPECT_TRUE(refused.text.starts_with("invalid args `settings` for command `update_set_settings41`: "))
            << refused.text;
    }
    EXPECT_EQ(stored(), R"({"checkOnStartup":false})");
}

TEST_F(UpdateCommands, PreferenceFailuresAreCodeAndMessageObjects) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
    const CommandAnswer refused = call("update_settings41", "{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.failure_value);
    EXPECT_EQ(refused.text,
              R"({"code":"settings-unavailable","message":"Local update preferences could not be read or saved. Update preferences remain unchanged."})");
}

}  // namespace
}  // namespace corv
