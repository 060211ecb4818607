// Staging a package file that finds no memory at any one of its allocations fails the staging and
// ends no process, and its staging folder goes with it: the folder is removed as the failure unwinds
// and when a staged package is dropped, where the standard library's removal, which iterates the
// folder, would end the process for want of memory. A commit that finds none leaves no folder of
// its own behind either. Each is run again and again in a child process, failing its first
// allocation, then its second, and so on, until a run meets no failure.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/allocation_failure_sweep.hpp"
#include "common/test_file_support.hpp"
#include "portrait/package_commit.hpp"
#include "portrait/package_fixture.hpp"
#include "portrait/package_folder.hpp"
#include "portrait/package_staging.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace package_staging_failures {
namespace {

namespace fs = std::filesystem;

// The child's answers.
constexpr int kStagingLeft = 20;      // a staging folder stayed behind
constexpr int kNextStagingWrong = 21;  // the same staging, run again unfailed, answered otherwise
constexpr int kNotPrepared = 22;       // the installation to commit over could not be made unfailed
constexpr int kEmptySetAsideLeft = 23;  // an empty set-aside folder stayed behind
constexpr int kInstallationLost = 24;   // neither the old copy nor the new one stands under the name

TEST(PackageStagingFailures, AStagingFailingAtAnyAllocationEndsNothingAndLeavesNoFolder) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const test::ScratchTestFolder scratch{"corv-staging-failures"};
    const fs::path root = scratch.path() / "PortraitPackages";
    PortraitPins pins = test::small_package_pins();
    const std::string current = test::gzip_member(test::tar_stream(test::entries_of(pins.current)));
    test::pin_current_package(pins, current);
    auto damaged = test::entries_of(pins.earlier);
    damaged.back().data[3] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        // Staged whole, its nested folders included, then dropped.
        {"the current package", current},
        // Refused at its last entry, with the others written.
        {"a package whose last entry is damaged", test::gzip_member(test::tar_stream(damaged))},
    };
    const auto staging_folders = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root, ec)) names.push_back(entry.path().filename().string());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        const fs::path file = scratch.path() / "package.kvmp";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        const auto stage = [&] {
            const auto staged = stage_portrait_package(root, file, pins);
            return staged ? std::string("staged ") + staged->pins().package_id : "failed: " + staged.error();
        };
        const std::string expected = stage();
        ASSERT_TRUE(staging_folders().empty());

        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            // A child ended inside a removal left its folder: it is not this run's.
            fs::remove_all(root);
            if (!test::attempt_with_allocation_failing(allocation, [&] { (void)stage(); }))
                return test::kAllocationNotReached;
            if (!staging_folders().empty()) return kStagingLeft;
            return stage() == expected ? 0 : kNextStagingWrong;
        });
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, 0,
                                               "20: a staging folder left behind, 21: the next staging "
                                               "answered otherwise"));
    }
}

// A commit over an installed copy that does not verify makes an empty set-aside folder and moves the
// copy onto it. One that finds no memory before that move must not leave the empty folder behind,
// where it would stand as a preserved copy; the installation stays under its name, old or new.
TEST(PackageStagingFailures, ACommitOverAnInvalidCopyFailingAtAnyAllocationLeavesNoEmptySetAsideFolder) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const test::ScratchTestFolder scratch{"corv-commit-failures"};
    const fs::path root = scratch.path() / "PortraitPackages";
    const fs::path target = root / kCurrentPackageId;
    PortraitPins pins = test::small_package_pins();
    const std::string current = test::gzip_member(test::tar_stream(test::entries_of(pins.current)));
    test::pin_current_package(pins, current);
    const fs::path file = scratch.path() / "package.kvmp";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << current;

    const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
        fs::remove_all(root);
        auto installed = stage_portrait_package(root, file, pins);
        if (!installed || !commit_staged_package(std::move(*installed))) return kNotPrepared;
        std::ofstream(target / "NOTICES" / "stray.txt") << "stray";  // the copy no longer verifies
        auto staged = stage_portrait_package(root, file, pins);
        if (!staged) return kNotPrepared;
        if (!test::attempt_with_allocation_failing(allocation, [&] { (void)commit_staged_package(std::move(*staged)); }))
            return test::kAllocationNotReached;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root)) {
            if (entry.path().filename().string().starts_with("portrait-previous-invalid-") &&
                fs::is_empty(entry.path(), ec)) {
                return kEmptySetAsideLeft;
            }
        }
        const bool old_copy = fs::exists(target / "NOTICES" / "stray.txt");
        return old_copy || verify_package_folder(target, pins.current) ? 0 : kInstallationLost;
    });
    EXPECT_TRUE(test::sweep_found_no_fault(sweep, 0,
                                           "22: the installation could not be prepared, 23: an empty set-aside "
                                           "folder left behind, 24: the installation lost"));
}

}  // namespace
}  // namespace package_staging_failures
}  // namespace corv
