/*
 * Runs the preparation of the library's folder tree against a real scratch directory, then the
 * choice of the data folder from the environment. Each fixture test starts with an empty folder,
 * puts an obstacle, a mode or a link in place, calls prepare_library_folders and looks at both its
 * result and what is left on disk. The order in which folders are made matters, because the error
 * names the first one that failed and the earlier ones remain. Umask and environment variables
 * belong to the whole process, so tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/test_file_support.hpp"
#include "host/library_folders.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

class LibraryFolders : public ::testing::Test {
protected:
    // A test may take the folder's own write permission away: given back, the folder can go.
    void TearDown() override { fs::permissions(data_, fs::perms::owner_all, fs::perm_options::add); }
    // Must be declared before data_, which is initialised from its path; members are built in
    // declaration order.
    test::ScratchTestFolder scratch_{"corv-library"};
    const fs::path data_ = scratch_.path();
};

TEST_F(LibraryFolders, CreatesTheTreeAndAcceptsAnExistingOne) {
    auto root = prepare_library_folders(data_);
    ASSERT_TRUE(root.has_value()) << root.error();
    EXPECT_EQ(*root, data_ / "PersonalLibrary");
    for (const char* folder : {"blobs", "thumbs", "collection_cache/thumbs", "collection_cache/assets"}) {
        EXPECT_TRUE(fs::is_directory(*root / folder)) << folder;
    }
    // The marker file shows that a second call keeps what the folders hold instead of making them
    // anew.
    std::ofstream(*root / "blobs" / "keep") << "x";
    ASSERT_TRUE(prepare_library_folders(data_).has_value());
    EXPECT_TRUE(fs::exists(*root / "blobs" / "keep"));
}

TEST_F(LibraryFolders, FileInPlaceOfBlobsStopsBeforeAnythingElse) {
    fs::create_directories(data_ / "PersonalLibrary");
    std::ofstream(data_ / "PersonalLibrary" / "blobs") << "not a folder";
    auto root = prepare_library_folders(data_);
    ASSERT_FALSE(root.has_value());
    const std::string prefix = "Cannot initialize library blobs directory: ";
    ASSERT_TRUE(root.error().starts_with(prefix)) << root.error();
    EXPECT_GT(root.error().size(), prefix.size()) << "the system's description follows";
    // Neither later folder may exist: preparation stops at the first failure, and blobs comes
    // first.
    EXPECT_FALSE(fs::exists(data_ / "PersonalLibrary" / "thumbs"));
    EXPECT_FALSE(fs::exists(data_ / "PersonalLibrary" / "collection_cache"));
}

TEST_F(LibraryFolders, EachFolderHasItsOwnSentenceAndEarlierFoldersStay) {
    struct Case {
        std::string blocker;  // relative to the library root, made a file
        std::string sentence;
    };
    // A file named collection_cache blocks both folders beneath it, yet the sentence is the one
    // for its thumbs, which is made before assets. To reach the assets sentence the blocker has to
    // sit at collection_cache/assets itself, with its parent a real folder.
    const Case cases[] = {
        {"thumbs", "Cannot initialize library thumbs directory: "},
        {"collection_cache", "Cannot initialize collection cache thumbs: "},
        {"collection_cache/assets", "Cannot initialize collection cache assets: "},
    };
    for (const Case& c : cases) {
        // Clears the previous case's blocker, which would otherwise fail the next call too early:
        // a leftover thumbs file would hide the collection_cache sentence.
        fs::remove_all(data_ / "PersonalLibrary");
        const fs::path blocker = data_ / "PersonalLibrary" / c.blocker;
        fs::create_directories(blocker.parent_path());
        std::ofstream(blocker) << "x";
        auto root = prepare_library_folders(data_);
        ASSERT_FALSE(root.has_value()) << c.blocker;
        EXPECT_TRUE(root.error().starts_with(c.sentence)) << root.error();
        EXPECT_TRUE(fs::is_directory(data_ / "PersonalLibrary" / "blobs")) << c.blocker;
    }
}

TEST_F(LibraryFolders, UnwritableDataFolderFailsAtBlobs) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    // Read and search permission stay, so the folder can be looked into but nothing can be created
    // in it. The root itself cannot be made then, and that failure is reported with the blobs
    // sentence.
    fs::permissions(data_, fs::perms::owner_read | fs::perms::owner_exec);
    auto root = prepare_library_folders(data_);
    ASSERT_FALSE(root.has_value());
    EXPECT_TRUE(root.error().starts_with("Cannot initialize library blobs directory: ")) << root.error();
}

TEST_F(LibraryFolders, TheRootIsPrivateWhateverTheUmask) {
    // The masks pull in different directions: under 0000 a plain mkdir with mode 0777 would leave
    // the root open to everyone, while 0077 alone would already give 0700. The result has to be
    // 0700 for each.
    for (const mode_t mask : {0000, 0022, 0077, 0027}) {
        SCOPED_TRACE(mask);
        fs::remove_all(data_ / "PersonalLibrary");
        // Put back straight after the call and before the assertions, since a failed ASSERT
        // returns from the test and would leave the mask in force for later ones.
        const mode_t old = ::umask(mask);
        auto root = prepare_library_folders(data_);
        ::umask(old);
        ASSERT_TRUE(root.has_value()) << root.error();
        struct stat info {};
        ASSERT_EQ(::stat(root->c_str(), &info), 0);
        // The mask 07777 drops the file type bits from st_mode but keeps setuid, setgid and
        // sticky, so none of those may be set either.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        for (const char* folder : {"blobs", "thumbs", "collection_cache/thumbs", "collection_cache/assets"}) {
            EXPECT_TRUE(fs::is_directory(*root / folder)) << folder;
        }
    }
    // A root an earlier version left open is narrowed.
    fs::permissions(data_ / "PersonalLibrary", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The root stands at 0744 before this call, so success alone is not enough: the mode is read
    // again below.
    ASSERT_TRUE(prepare_library_folders(data_).has_value());
    struct stat info {};
    ASSERT_EQ(::stat((data_ / "PersonalLibrary").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A library root that is a link (the user's library kept on another disk) is used where it points,
// and the folder it points at keeps its own mode: nothing is narrowed through a link.
TEST_F(LibraryFolders, ALinkInPlaceOfTheRootLeavesWhatItPointsAtAsItWas) {
    const fs::path elsewhere = data_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_directory_symlink(elsewhere, data_ / "PersonalLibrary");
    auto root = prepare_library_folders(data_);
    ASSERT_TRUE(root.has_value()) << root.error();
    EXPECT_TRUE(fs::is_symlink(data_ / "PersonalLibrary"));
    EXPECT_TRUE(fs::is_directory(elsewhere / "blobs"));
    struct stat info {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
    // Still 0750 as set above; narrowing through the link would have made it 0700.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// Sets an environment variable for one block, or removes it when value is null, and restores the
// earlier state at the block's end. The environment is shared by the whole process, so no other
// thread should be reading it meanwhile.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string before the change, because setenv and unsetenv may invalidate the
        // pointer getenv returned. An unset variable leaves old_ empty, which the destructor tells
        // apart from one set to "".
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Holds the caller's pointer, not a copy, so the name must outlive this object; the string
    // literals used below do.
    const char* name_;
    std::optional<std::string> old_;
};

// An absolute XDG_DATA_HOME is used directly with the identifier appended. A relative one counts
// as unset, so both remaining cases fall back to .local/share under HOME.
TEST(LocalDataFolder, XdgDataHomeThenHome) {
    {
        ScopedEnv data("XDG_DATA_HOME", "/tmp/xdg-data");
        EXPECT_EQ(local_data_folder("com.example.app").value(), fs::path("/tmp/xdg-data/com.example.app"));
    }
    {
        ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(local_data_folder("id").value(), fs::path("/home/someone/.local/share/id"));
    }
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", "/home/other");
        EXPECT_EQ(local_data_folder("id").value(), fs::path("/home/other/.local/share/id"));
    }
}

}  // namespace
}  // namespace corv
