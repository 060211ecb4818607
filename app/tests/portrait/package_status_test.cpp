// The status query's own steps: the busy answer and its flags, and the reply objects for the states
// of an installed package.

#include "portrait/package_status.hpp"

#include "common/test_file_support.hpp"
#include "portrait/package_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

namespace corv {
namespace {

namespace fs = std::filesystem;

// A query claims jobs.status_query through the hold it gets back, so each inner block below sets
// how long a job counts as running. A refused caller gets the finished busy reply as a string in
// place of a hold.
TEST(PackageStatusQuery, BusyWhileAPackageOperationOrAnotherQueryRuns) {
    const std::string busy = "{\"packageId\":\"p06-p12-mi02-v2\",\"privateOnly\":true,\"state\":\"busy\"}";
    PortraitJobs jobs;
    {
        // Held until the block closes; the second call has to come before that to be refused.
        auto first = begin_status_query(jobs);
        ASSERT_TRUE(std::holds_alternative<PortraitFlagHold>(first));
        auto second = begin_status_query(jobs);
        ASSERT_TRUE(std::holds_alternative<std::string>(second));
        EXPECT_EQ(std::get<std::string>(second), busy);
    }
    EXPECT_FALSE(is_cancelled(jobs.status_query)) << "the query's flag is cleared when it ends";
    {
        auto import = begin_package_operation(jobs);
        ASSERT_TRUE(import.has_value());
        auto during = begin_status_query(jobs);
        ASSERT_TRUE(std::holds_alternative<std::string>(during));
        EXPECT_EQ(std::get<std::string>(during), busy);
        // The refusal must leave this flag alone, since no hold exists that would clear it later.
        EXPECT_FALSE(is_cancelled(jobs.status_query)) << "the status flag is not taken while an import runs";
    }
    // The import's hold is gone by now, so the query is admitted; its own hold is a temporary that
    // ends with this statement.
    EXPECT_TRUE(std::holds_alternative<PortraitFlagHold>(begin_status_query(jobs)));
    EXPECT_EQ(write_status_failure(kStatusManifestCode), "{\"code\":\"MONO_STATUS_MANIFEST\"}");
}

// One scratch root is taken through the states in order, and each step builds on what the previous
// one left on disk, so the steps cannot be reordered.
TEST(PackageStatusQuery, RepliesFollowTheInstalledPackage) {
    const test::ScratchTestFolder scratch("corv-status");
    const fs::path& root = scratch.path();
    PortraitPins pins = test::small_package_pins();
    pins.package_bytes = 123'456;
    // A failed query yields its error text, which then shows up as a mismatch in the comparison
    // instead of ending the test.
    const auto reply = [&] {
        auto status = query_package_status(root, pins);
        return status ? write_package_status_reply(*status, true, pins.package_bytes) : status.error();
    };
    const auto install = [&](const Pins& manifest) {
        const fs::path folder = installed_package_folder(root, manifest);
        for (const Pin& pin : manifest.files) {
            fs::create_directories((folder / pin.path).parent_path());
            // The parent folders come first because a stream does not create them, and the
            // temporary stream closes at the end of the statement, so the file is complete before
            // the next query.
            std::ofstream(folder / pin.path, std::ios::binary) << "content of " << pin.path;
        }
        return folder;
    };
    // Sizes come from the pins, not the disk: the missing state still reports the earlier
    // package's full total.
    std::uint64_t earlier_bytes = 0;
    for (const Pin& pin : pins.earlier.files) earlier_bytes += pin.bytes;
    std::uint64_t current_bytes = 0;
    for (const Pin& pin : pins.current.files) current_bytes += pin.bytes;
    // Members in ascending order of their names.
    const auto expected = [&](std::string_view state, std::string_view id, std::uint64_t bytes,
                              std::string_view upgrade_from = {}) {
        // The 123456 here has to match pins.package_bytes set above.
        std::string text = "{\"bytes\":" + std::to_string(bytes) +
                           ",\"downloadAvailable\":true,\"downloadBytes\":123456,\"installationAvailable\":true,"
                           "\"packageId\":\"" + std::string(id) + "\",\"privateOnly\":true,\"runtimeReady\":true,"
                           "\"source\":\"optional-package\",\"state\":\"" + std::string(state) + "\"";
        if (!upgrade_from.empty()) text += ",\"upgradeFromPackageId\":\"" + std::string(upgrade_from) + "\"";
        return text + "}";
    };
    const std::string earlier = std::string(kEarlierPackageId);
    const std::string current = std::string(kCurrentPackageId);

    EXPECT_EQ(reply(), expected("missing", earlier, earlier_bytes));
    install(pins.earlier);
    EXPECT_EQ(reply(), expected("upgrade-available", earlier, earlier_bytes, earlier));
    // A plain file under the current package's name makes the state invalid, even though the
    // earlier package is still installed.
    std::ofstream(root / kCurrentPackageId) << "a plain file";
    EXPECT_EQ(reply(), expected("invalid", current, current_bytes));
    // The name has to be free again before the current package is installed.
    fs::remove(root / kCurrentPackageId);
    const fs::path folder = install(pins.current);
    EXPECT_EQ(reply(), expected("installed", current, current_bytes));
    // No pinned file changes here; one file outside the manifest is enough to turn installed into
    // invalid.
    std::ofstream(folder / "NOTICES/extra.txt") << "x";
    EXPECT_EQ(reply(), expected("invalid", current, current_bytes));
}

}  // namespace
}  // namespace corv
