// Committing staged packages: a fresh install, over a verified installation, over an invalid one
// that is set aside, and the moves that fail.

#include "portrait/package_commit.hpp"

#include "common/test_file_support.hpp"
#include "portrait/package_fixture.hpp"
#include "portrait/package_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace corv {
namespace {

namespace fs = std::filesystem;

// Takes the place of a move in the commit and fails as a system call does, with -1 and the reason
// in errno. In the pair handed to the commit, the first function moves the new package into place
// and the second moves the old copy back.
int refuse_move(const char*, const char*) {
    errno = EIO;
    return -1;
}

class PackageCommitTest : public ::testing::Test {
protected:
    // Builds the archive from the current manifest, then pins that very archive, so the file on
    // disk is one that staging accepts.
    void SetUp() override {
        package_ = test::gzip_member(test::tar_stream(test::entries_of(pins_.current)));
        test::pin_current_package(pins_, package_);
        file_ = dir_ / "package.kvmp";
        std::ofstream(file_, std::ios::binary) << package_;
    }
    // Stages the same file afresh on each call, because a commit takes its staged package over. It
    // throws since a gtest ASSERT cannot be used in a function that returns a value.
    StagedPackage stage() const {
        auto staged = stage_portrait_package(root_, file_, pins_);
        if (!staged) throw std::runtime_error(staged.error());
        return std::move(*staged);
    }
    // The names in the root, apart from the installed package's, by their prefix.
    int named(const std::string& prefix) const {
        int count = 0;
        // starts_with gives a bool, which adds one for a match and zero otherwise.
        for (const auto& entry : fs::directory_iterator(root_)) count += entry.path().filename().string().starts_with(prefix);
        return count;
    }
    // Brings success and failure into one string, so a test compares either with a single
    // expectation.
    std::string outcome(const std::expected<InstallOutcome, std::string>& result) const {
        return result ? write_install_outcome(*result) : result.error();
    }
    fs::path target() const { return root_ / kCurrentPackageId; }

    // The order of these members matters: dir_ is taken from folder_, and root_ from dir_.
    test::ScratchTestFolder folder_{"corv-commit"};
    const fs::path dir_ = folder_.path();
    const fs::path root_ = dir_ / "PortraitPackages";
    fs::path file_;
    std::string package_;
    PortraitPins pins_ = test::small_package_pins();
};

TEST_F(PackageCommitTest, InstallsOnceAndKeepsAVerifiedInstallation) {
    const std::string id = std::string(kCurrentPackageId);
    EXPECT_EQ(outcome(commit_staged_package(stage())),
              "{\"alreadyInstalled\":false,\"installed\":true,\"packageId\":\"" + id + "\",\"previousInvalidCopyPreserved\":false}");
    EXPECT_TRUE(verify_package_folder(target(), pins_.current).has_value());
    EXPECT_EQ(named("portrait-stage-"), 0);

    // The inode number tells the kept folder from a new one with the same contents under the same
    // name.
    struct stat before {};
    ASSERT_EQ(::stat(target().c_str(), &before), 0);
    EXPECT_EQ(outcome(commit_staged_package(stage())),
              "{\"alreadyInstalled\":true,\"installed\":true,\"packageId\":\"" + id + "\",\"previousInvalidCopyPreserved\":false}");
    struct stat after {};
    ASSERT_EQ(::stat(target().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the installation is untouched";
    // The second staged package was not needed, and its staging folder must be gone as well.
    EXPECT_EQ(named("portrait-stage-"), 0);
    EXPECT_EQ(named("portrait-previous-invalid-"), 0);
}

TEST_F(PackageCommitTest, AnInvalidInstallationIsSetAside) {
    ASSERT_TRUE(commit_staged_package(stage()).has_value());
    // Every pinned file is still intact; a single file the manifest does not list is enough to
    // make the installation invalid.
    std::ofstream(target() / "NOTICES/stray.txt") << "stray";
    const auto result = commit_staged_package(stage());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->previous_invalid_copy_preserved);
    EXPECT_FALSE(result->already_installed);
    EXPECT_TRUE(verify_package_folder(target(), pins_.current).has_value());
    ASSERT_EQ(named("portrait-previous-invalid-"), 1);
    for (const auto& entry : fs::directory_iterator(root_)) {
        if (entry.path().filename().string().starts_with("portrait-previous-invalid-")) {
            EXPECT_TRUE(fs::exists(entry.path() / "NOTICES/stray.txt")) << "the set-aside copy is the old one";
            // The prefix has 26 characters and six more follow, so the whole name has 32.
            EXPECT_EQ(entry.path().filename().string().size(), std::string("portrait-previous-invalid-").size() + 6);
        }
    }
    EXPECT_EQ(named("portrait-stage-"), 0);
}

TEST_F(PackageCommitTest, FailedMovesLeaveTheOldCopyOrSayWhereItIs) {
    // Nothing installed yet: the failed move installs nothing.
    EXPECT_EQ(outcome(commit_staged_package(stage(), {refuse_move, nullptr})), kPackageInstallFailedText);
    // With no earlier copy there is nothing to move back, so the name stays free.
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(named("portrait-stage-"), 0);

    // Over an invalid copy: it is moved back under its name.
    ASSERT_TRUE(commit_staged_package(stage()).has_value());
    std::ofstream(target() / "NOTICES/stray.txt") << "stray";
    // The invalid copy has been set aside by the time the new package's move is refused. The null
    // second function leaves the move back working, as the stray file under the old name shows.
    EXPECT_EQ(outcome(commit_staged_package(stage(), {refuse_move, nullptr})), kPackageInstallFailedText);
    EXPECT_TRUE(fs::exists(target() / "NOTICES/stray.txt"));
    EXPECT_EQ(named("portrait-previous-invalid-"), 0);
    EXPECT_EQ(named("portrait-stage-"), 0);

    // And when it cannot be moved back, it stays set aside.
    EXPECT_EQ(outcome(commit_staged_package(stage(), {refuse_move, refuse_move})), kPreviousCopyPreservedText);
    // This starts from the invalid copy the previous step put back. Both moves fail, so the
    // package's name is left empty and the old copy remains under its set-aside name.
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(named("portrait-previous-invalid-"), 1);
    EXPECT_EQ(named("portrait-stage-"), 0);

    // A plain file under the package's name is not a folder to install over.
    std::ofstream(target()) << "not a folder";
    // The step before left the name free, which is why a plain file could be created there.
    EXPECT_EQ(outcome(commit_staged_package(stage())), kPackageInstallFailedText);
}

}  // namespace
}  // namespace corv
