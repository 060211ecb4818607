#include "common/test_file_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace corv::test {
namespace {

namespace fs = std::filesystem;

// Every test that compares stored bytes leans on these: bytes come back as written, and the two
// readers part only on a file that cannot be opened.
TEST(TestFileSupport, ReadersGiveTheStoredBytesAndPartOnAMissingFile) {
    const ScratchTestFolder folder("corv-file-support");
    constexpr char kStored[] = "line\r\nnul \0 end\x1a\xff";
    const std::string bytes(kStored, sizeof kStored - 1);
    std::ofstream(folder.path() / "stored", std::ios::binary) << bytes;
    std::ofstream(folder.path() / "empty", std::ios::binary).close();

    EXPECT_EQ(read_file(folder.path() / "stored"), bytes);
    EXPECT_EQ(read_existing_file(folder.path() / "stored"), std::optional<std::string>(bytes));
    EXPECT_EQ(read_existing_file(folder.path() / "empty"), std::optional<std::string>(""));
    EXPECT_EQ(read_file(folder.path() / "missing"), "");
    EXPECT_EQ(read_existing_file(folder.path() / "missing"), std::nullopt);
}

TEST(TestFileSupport, ScratchFoldersAreFreshAndTakeOnlyThemselvesAlong) {
    const ScratchTestFolder outside("corv-file-support");
    std::ofstream(outside.path() / "kept") << "kept";
    fs::path gone;
    {
        const ScratchTestFolder first("corv-file-support");
        const ScratchTestFolder second("corv-file-support");
        EXPECT_NE(first.path(), second.path());
        EXPECT_TRUE(fs::is_empty(first.path()));
        fs::create_directories(first.path() / "a" / "b");
        std::ofstream(first.path() / "a" / "b" / "file") << "x";
        // A link out of the folder goes with it; what it points at stays.
        fs::create_directory_symlink(outside.path(), first.path() / "a" / "out");
        gone = first.path();
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(read_file(outside.path() / "kept"), "kept");
}

}  // namespace
}  // namespace corv::test
