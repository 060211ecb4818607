// Listing a folder and removing a folder tree by the system's own calls: names are taken byte for
// byte, whatever they hold, and a link met anywhere is itself, never the way to what it names.

#include "common/folder_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_file_support.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace folder_tree_test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Names no text rule would pass: bytes that are no UTF-8, a line break, a backslash, a leading dash,
// a leading dot, white space, and the longest name a folder holds.
const std::vector<std::string> kOddNames = {"\xff\xfe bytes", "line\nbreak", "back\\slash", "-dash", ".dot", " ",
                                            std::string(255, 'n')};

class FolderTree : public ::testing::Test {
protected:
    test::ScratchTestFolder scratch_{"corv-folder-tree"};
    const fs::path root_ = scratch_.path();
    const fs::path outside_ = root_ / "outside";

    void SetUp() override { write(outside_ / "kept.bin", "kept"); }
    // What lies outside the tree, untouched by anything done to it.
    void expect_outside_kept() const {
        EXPECT_EQ(test::read_file(outside_ / "kept.bin"), "kept") << "a link is removed, never followed";
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(outside_)));
    }
};

TEST_F(FolderTree, AListingGivesEveryNameByteForByteWithItsOwnType) {
    const fs::path folder = root_ / "listed";
    for (const std::string& name : kOddNames) write(folder / name, name);
    fs::create_directories(folder / "\x80sub");
    fs::create_directory_symlink(outside_, folder / "link\xc0");
    auto listed = list_folder(folder, false);
    ASSERT_TRUE(listed.has_value()) << listed.error().error;
    std::vector<std::pair<std::string, fs::file_type>> got;
    for (const FolderEntry& entry : *listed) got.emplace_back(entry.name, entry.type);
    std::ranges::sort(got);
    std::vector<std::pair<std::string, fs::file_type>> expected;
    for (const std::string& name : kOddNames) expected.emplace_back(name, fs::file_type::regular);
    expected.emplace_back("\x80sub", fs::file_type::directory);
    expected.emplace_back("link\xc0", fs::file_type::symlink);
    std::ranges::sort(expected);
    EXPECT_EQ(got, expected);
    for (const FolderEntry& entry : *listed) {
        if (entry.type == fs::file_type::regular) {
            EXPECT_EQ(test::read_file(folder / entry.name), entry.name);
        }
    }

    // A folder that is a link is listed only when links may be followed.
    const fs::path link = root_ / "linked";
    fs::create_directory_symlink(folder, link);
    const auto refused = list_folder(link, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().step, FolderListingFailure::open);
    EXPECT_NE(refused.error().error, 0) << "the system's number for a link where a folder was asked for";
    const auto followed = list_folder(link, true);
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->size(), expected.size());

    const auto missing = list_folder(root_ / "missing", true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().step, FolderListingFailure::open);
    EXPECT_EQ(missing.error().error, ENOENT);
}

// Links planted at every depth of a tree whose names are odd, to a folder and to a file outside it:
// the removal takes the tree and the links and leaves what they name.
TEST_F(FolderTree, ARemovalTakesOddNamesAndNeverReachesThroughAPlantedLink) {
    const fs::path tree = root_ / "staging";
    fs::path at = tree;
    for (const std::string& odd : kOddNames) {
        fs::create_directories(at);
        const std::string name = odd.substr(0, 200);  // room for what is added to it
        write(at / (name + ".bin"), "inside");
        fs::create_directory_symlink(outside_, at / (name + ".folder-link"));
        fs::create_symlink(outside_ / "kept.bin", at / (name + ".file-link"));
        fs::create_directory_symlink(fs::relative(outside_, at), at / (name + ".relative-link"));
        at /= name;
    }
    write(at / kOddNames.front(), "leaf");
    remove_folder_tree(tree);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    expect_outside_kept();
    int outside_entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside_)) ++outside_entries;
    EXPECT_EQ(outside_entries, 1) << "nothing outside was removed";
}

// The deepest tree the program makes, a staged package's, nests fewer than 90 folders: such a tree
// goes whole.
TEST_F(FolderTree, ARemovalTakesATreeAsDeepAsAStagedPackagesPath) {
    const fs::path tree = root_ / "deep";
    fs::path at = tree;
    for (int depth = 0; depth < 90; ++depth) at /= "d";
    write(at / "leaf.bin", "leaf");
    fs::create_directory_symlink(outside_, at / "link");
    remove_folder_tree(tree);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    expect_outside_kept();
}

TEST_F(FolderTree, ANewFolderGoesWhenItsKeeperFails) {
    const fs::path made = root_ / "made";
    fs::create_directory(made);
    EXPECT_THROW(keep_new_folder(made.c_str(), []() -> int { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

    fs::create_directory(made);
    EXPECT_EQ(keep_new_folder(made.c_str(), [] { return 7; }), 7);
    EXPECT_TRUE(fs::is_directory(made)) << "a kept folder stays";

    // A folder that holds something is no longer the new one: it stays.
    write(made / "held.bin", "held");
    remove_empty_folder(made.c_str());
    EXPECT_EQ(test::read_file(made / "held.bin"), "held");
}

}  // namespace
}  // namespace folder_tree_test
}  // namespace corv
