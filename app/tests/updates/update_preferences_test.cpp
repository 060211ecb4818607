/*
 * Exercises loading and storing of the update preference through a real file, then the JSON texts
 * that describe the installed version. The fixture points XDG_CONFIG_HOME at a scratch folder
 * before each test, so the calls under test find their path through the environment. Tests fill
 * the file by a store or with raw text, then compare what a load answers with what is on disk.
 */
#include "updates/update_preferences.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/json.hpp"
#include "common/test_file_support.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kId = "com.example.updates-test";

class UpdatePreferences : public ::testing::Test {
protected:
    test::ScratchTestFolder scratch{"corv-update-prefs"};
    // Not made here: reading the default must not make it either.
    fs::path config = scratch.path() / "config";
    fs::path file = config / kId / "PrivateUpdater41" / "settings.json";
    PoisonableMutex lock;

    void SetUp() override { ::setenv("XDG_CONFIG_HOME", config.c_str(), 1); }

    void put(const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string stored() const { return test::read_file(file); }
};

TEST_F(UpdatePreferences, MissingFileReadsTheDefaultAndWritesNothing) {
    auto read = load_update_settings(lock, kId);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->check_on_startup);
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(UpdatePreferences, StoredValueReadsBackFromTheCompactFile) {
    // The config folder does not exist yet, so this store also has to create the folders above the
    // file.
    auto written = store_update_settings(lock, kId, UpdateSettings{false});
    ASSERT_TRUE(written);
    EXPECT_EQ(stored(), R"({"checkOnStartup":false})");
    auto read = load_update_settings(lock, kId);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->check_on_startup);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file stays behind";
}

TEST_F(UpdatePreferences, OnlyTheSettingsShapeWithinTheLimitReads) {
    const std::string object = R"({"checkOnStartup":false})";
    // The object is 24 characters, so 4,072 spaces bring the text to exactly 4,096 bytes, which
    // still reads; the next case adds one space and is refused.
    const std::string padded = object + std::string(4'096 - object.size(), ' ');
    // std::nullopt marks a text that must be refused. Besides the object with its one key, an
    // array of exactly one boolean is accepted.
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {padded, false},
        {padded + " ", std::nullopt},
        {"[true]", true},
        {" \n[false]\t", false},
        {R"({"checkOnStartup":true,"other":1})", std::nullopt},
        {R"({"checkOnStartup":"yes"})", std::nullopt},
        {"{}", std::nullopt},
        {R"({"checkOnStartup":true} {"checkOnStartup":true})", std::nullopt},
        {R"({"checkOnStartup":true,"checkOnStartup":false})", std::nullopt},
        {"[true,false]", std::nullopt},
        {"true", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        put(text);
        auto read = load_update_settings(lock, kId);
        if (expected) {
            ASSERT_TRUE(read) << text.substr(0, 60);
            EXPECT_EQ(read->check_on_startup, *expected) << text.substr(0, 60);
        } else {
            ASSERT_FALSE(read) << text.substr(0, 60);
            EXPECT_EQ(read.error().code, "settings-unavailable");
            EXPECT_EQ(stored(), text) << "a bad file is reported, not repaired";
        }
    }
}

TEST_F(UpdatePreferences, UnresolvableFolderOrBrokenLockIsUnavailable) {
    ::unsetenv("XDG_CONFIG_HOME");
    // Copied into a string because the pointer from getenv need not stay valid once the variable
    // is unset.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("HOME");
    auto read = load_update_settings(lock, kId);
    auto write = store_update_settings(lock, kId, UpdateSettings{true});
    // Restored ahead of the assertions, since a failing ASSERT leaves the test at once and HOME
    // would stay unset for later tests.
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    ASSERT_FALSE(read);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message,
              "Local update preferences could not be read or saved. Update preferences remain unchanged.");

    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The exception unwinds through the guard's scope, which is what breaks the lock. The config
    // folder resolves again and a missing file would read as the default, so the refusal below
    // comes from the lock.
    try {
        auto guard = lock.lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(load_update_settings(lock, kId));
}

TEST(UpdateHistory, OneBundledEntryOfTheInstalledVersion) {
    auto entries = nlohmann::json::parse(update_history_json("1.0.17"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["version"], "1.0.17");
    EXPECT_EQ(entries[0]["date"], "Bundled release");
    EXPECT_TRUE(entries[0]["notes"].get<std::string>().starts_with("Version 1.0.17\nFixes "));
    EXPECT_TRUE(entries[0]["notes"].get<std::string>().ends_with("This build runs natively on Linux."));
    // Notes of whitespace alone count as none and give the fallback sentence.
    EXPECT_EQ(update_history_json("1.0.17", " \n\t"),
              R"([{"version":"1.0.17","notes":"No release notes were bundled with this build. See the official update history after an approved release.","date":"Bundled release"}])");
    EXPECT_EQ(update_version_json("1.0.17"), "\"1.0.17\"");
}

}  // namespace
}  // namespace corv
