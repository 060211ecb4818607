// The update preference is read and stored under one settings lock. A load that fails by an
// exception at any one of its allocations (no memory for the file's path, its text or a refusal's
// sentence) has changed nothing, and neither has a store that fails so before its file replaces the
// old one: either must leave that lock usable, otherwise every later load and store answers
// settings-unavailable for the rest of the session. Each load and store is run again and again in a
// child process, failing its first allocation, then its second, and so on, until a run meets no
// failure.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/allocation_failure_points.hpp"
#include "common/test_file_support.hpp"
#include "updates/update_preferences.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace update_settings_failures {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kId = "com.example.settings-failures";

// The child's answers.
constexpr int kSettingsLockPoisoned = 20;
constexpr int kNextLoadWrong = 21;  // the same load, run again unfailed, answered otherwise
constexpr int kStoredChanged = 22;  // a store that failed changed the stored preference, or one that answered did not
constexpr int kTemporaryLeft = 23;  // a failed store left its temporary file in the settings folder
constexpr int kNextStoreFailed = 24;  // the same store, run again unfailed, failed

class UpdateSettingsFailures : public ::testing::Test {
protected:
    test::ScratchTestFolder scratch{"corv-update-settings-failures"};
    fs::path config = scratch.path() / "config";
    std::optional<std::string> kept_config;

    void SetUp() override {
        if (const char* value = std::getenv("XDG_CONFIG_HOME")) kept_config = value;
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    void TearDown() override {
        if (kept_config) {
            ::setenv("XDG_CONFIG_HOME", kept_config->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
};

struct LoadCase {
    const char* name;
    std::optional<std::string> stored;  // the settings file's text; nothing: no file
    // The points whose failure may end the child: those where a JSON value freed as the load goes
    // finds no room for its destructor's stack.
    long ended_pinned = 0;
};

TEST_F(UpdateSettingsFailures, ALoadFailingAtAnyAllocationLeavesTheSettingsLockUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const LoadCase cases[] = {
        {"a stored preference", R"({"checkOnStartup":false})", 1},
        {"no file", std::nullopt},
        // Refused as unreadable: the refusal's sentence is made under the lock too.
        {"a file of another shape", R"({"checkOnStartup":1})", 1},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = config / kId / kUpdateSettingsFolder / kUpdateSettingsFile;
        fs::remove_all(config);
        if (c.stored) {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << *c.stored;
        }
        PoisonableMutex lock;
        const auto load = [&] {
            auto loaded = load_update_settings(lock, kId);
            if (!loaded) return loaded.error().code + ": " + loaded.error().message;
            return std::string(loaded->check_on_startup ? "check" : "no check");
        };
        const std::string expected = load();

        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { (void)load(); }))
                return test::kAllocationNotReached;
            if (!lock.lock()) return kSettingsLockPoisoned;
            return load() == expected ? 0 : kNextLoadWrong;
        });
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, c.ended_pinned,
                                               "20: the settings lock poisoned, 21: the next load answered "
                                               "otherwise"));
    }
}

// A store stages the new file beside the old one and renames it over it, and nothing in memory
// changes: one that fails before the rename answers its failure (or passes its exception on) and the
// stored preference stays what it was.
TEST_F(UpdateSettingsFailures, AStoreFailingAtAnyAllocationLeavesTheLockUsableAndThePreferenceAsItWas) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const LoadCase cases[] = {
        {"a stored preference", R"({"checkOnStartup":true})"},
        {"no file, nor its folder", std::nullopt},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = config / kId / kUpdateSettingsFolder / kUpdateSettingsFile;
        const auto put_stored = [&] {
            fs::remove_all(config);
            if (!c.stored) return;
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << *c.stored;
        };
        const auto stored = [&] {
            PoisonableMutex own_lock;
            auto loaded = load_update_settings(own_lock, kId);
            if (!loaded) return std::string("unreadable");
            return std::string(loaded->check_on_startup ? "check" : "no check");
        };
        put_stored();
        const std::string before = stored();
        ASSERT_EQ(before, "check");

        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            put_stored();
            PoisonableMutex lock;
            bool answered = false;
            if (!test::attempt_with_allocation_failing(allocation, [&] {
                    answered = store_update_settings(lock, kId, UpdateSettings{false}).has_value();
                }))
                return test::kAllocationNotReached;
            if (stored() != (answered ? "no check" : before)) return kStoredChanged;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
                if (entry.path() != file) return kTemporaryLeft;
            }
            if (!lock.lock()) return kSettingsLockPoisoned;
            if (!store_update_settings(lock, kId, UpdateSettings{false})) return kNextStoreFailed;
            return stored() == "no check" ? 0 : kStoredChanged;
        });
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, 0,
                                               "20: the settings lock poisoned, 22: the stored preference "
                                               "changed by a failed store, 23: a temporary file left, 24: the "
                                               "next store failed"));
    }
}

}  // namespace
}  // namespace update_settings_failures
}  // namespace corv
