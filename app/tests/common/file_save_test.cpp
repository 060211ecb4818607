#include "common/file_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_access.hpp"
#include "common/test_file_support.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

class FileSaveTest : public ::testing::Test {
protected:
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Names in the folder other than `keep`: a temporary file left behind shows up here.
    std::vector<std::string> leftovers(const std::string& keep = {}) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name != keep) names.push_back(name);
        }
        return names;
    }
    static std::span<const char> bytes(const std::string& s) { return {s.data(), s.size()}; }

    test::ScratchTestFolder scratch_{"corv-file-save"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(FileSaveTest, TemporaryNamesAreDotTmpAndSixLettersOrDigits) {
    for (int i = 0; i < 50; ++i) {
        const std::string name = temporary_file_name();
        ASSERT_EQ(name.size(), 10u);
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        for (const char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    }
}

TEST_F(FileSaveTest, SaveWritesBesideTheDestinationAndReplaces) {
    const fs::path target = dir_ / "layout.svg";
    write(target, "old");
    auto temporary = save_file_atomically(target, bytes("<svg/>"), kUserFileLimit);
    ASSERT_TRUE(temporary.has_value()) << temporary.error();
    EXPECT_EQ(temporary->path().parent_path(), dir_);
    EXPECT_EQ(test::read_file(temporary->path()), "<svg/>");
    EXPECT_EQ(test::read_file(target), "old");  // nothing changes before the replace
    ASSERT_TRUE(replace_destination_file(std::move(*temporary), target).has_value());
    EXPECT_EQ(test::read_file(target), "<svg/>");
    EXPECT_TRUE(leftovers("layout.svg").empty());
}

TEST_F(FileSaveTest, NewFilesGetTheUmaskedDefaultMode) {
    const mode_t old_mask = ::umask(027);
    auto temporary = save_file_atomically(dir_ / "a.txt", bytes("x"), 10);
    ::umask(old_mask);
    ASSERT_TRUE(temporary.has_value());
    ASSERT_TRUE(replace_destination_file(std::move(*temporary), dir_ / "a.txt").has_value());
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "a.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FileSaveTest, EmptyBodyAndExactLimitPassOneMoreByteFails) {
    auto empty = save_file_atomically(dir_ / "e.csv", {}, 0);
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(replace_destination_file(std::move(*empty), dir_ / "e.csv").has_value());
    EXPECT_EQ(fs::file_size(dir_ / "e.csv"), 0u);

    const std::string five = "12345";
    EXPECT_TRUE(save_file_atomically(dir_ / "f.csv", bytes(five), 5).has_value());  // dropped: removed
    auto over = save_file_atomically(dir_ / "f.csv", bytes(five), 4);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "File exceeds 60 MB");  // the same text whatever the limit
    EXPECT_TRUE(leftovers("e.csv").empty());
}

TEST_F(FileSaveTest, LocationsWithoutAFolderOrWritableFolderFail) {
    EXPECT_EQ(save_file_atomically("/", bytes("x"), 10).error(), "Invalid file location");
    EXPECT_EQ(save_file_atomically("", bytes("x"), 10).error(), "Invalid file location");
    const auto missing = save_file_atomically(dir_ / "nowhere" / "a.svg", bytes("x"), 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Cannot save here: No such file or directory");
}

TEST_F(FileSaveTest, FailedReplaceKeepsTheDestinationAndRemovesTheTemporary) {
    // A folder where the file should go: the rename cannot replace it.
    fs::create_directory(dir_ / "out.svg");
    write(dir_ / "out.svg" / "inside", "kept");
    auto temporary = save_file_atomically(dir_ / "out.svg", bytes("<svg/>"), 100);
    ASSERT_TRUE(temporary.has_value());
    const auto replaced = replace_destination_file(std::move(*temporary), dir_ / "out.svg");
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), "Cannot replace destination: Is a directory");
    EXPECT_EQ(test::read_file(dir_ / "out.svg" / "inside"), "kept");
    EXPECT_TRUE(leftovers("out.svg").empty());
}

TEST_F(FileSaveTest, KeepModeNeverOverwritesAFileThatAppeared) {
    write(dir_ / "late.svg", "someone else's");
    auto temporary = save_file_atomically(dir_ / "late.svg", bytes("mine"), 100);
    ASSERT_TRUE(temporary.has_value());
    const auto replaced =
        replace_destination_file(std::move(*temporary), dir_ / "late.svg", ExistingDestination::keep);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), "Cannot replace destination: File exists");
    EXPECT_EQ(test::read_file(dir_ / "late.svg"), "someone else's");
    EXPECT_TRUE(leftovers("late.svg").empty());

    auto fresh = save_file_atomically(dir_ / "new.svg", bytes("mine"), 100);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(replace_destination_file(std::move(*fresh), dir_ / "new.svg", ExistingDestination::keep).has_value());
    EXPECT_EQ(test::read_file(dir_ / "new.svg"), "mine");
}

TEST_F(FileSaveTest, BoundedReadStopsOneBytePastTheLimit) {
    write(dir_ / "f.bin", std::string(10, 'a'));
    const auto open = [&] { return UniqueFd(::open((dir_ / "f.bin").c_str(), O_RDONLY | O_CLOEXEC)); };
    auto exact = read_selected_file_bounded(open(), 10);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, std::string(10, 'a'));
    EXPECT_EQ(read_selected_file_bounded(open(), 9).error(), "File exceeds 60 MB");

    // From the current position on.
    UniqueFd file = open();
    ASSERT_EQ(::lseek(file.get(), 4, SEEK_SET), 4);
    EXPECT_EQ(read_selected_file_bounded(std::move(file), 100).value(), std::string(6, 'a'));

    // A read error carries the system's text (a folder cannot be read).
    UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(read_selected_file_bounded(std::move(folder), 100).error(), "Is a directory");
}

}  // namespace
}  // namespace corv
