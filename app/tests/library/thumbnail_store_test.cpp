#include "library/thumbnail_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_fixture.hpp"

namespace corv::library_test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class ThumbnailStore : public LibraryFolder {
public:
    fs::path thumbs() const { return root_ / "thumbs"; }

    // A store as every caller makes it: inside a library operation.
    std::expected<void, std::string> store(std::string_view digest, std::string_view png) {
        auto locks = lock_library(library_);
        if (!locks) return std::unexpected(locks.error());
        return write_thumbnail(library_, digest, png);
    }

    // `count` sparse files of 1 MiB, last written at the given second (or at their index).
    void fill(int count, bool same_time) {
        fs::create_directories(thumbs());
        for (int i = 0; i < count; ++i) {
            const fs::path path = thumbs() / ("old-" + std::to_string(i) + ".png");
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, kMiB), 0);
            const timespec when[2] = {{1'600'000'000 + (same_time ? 0 : i), 0}, {1'600'000'000 + (same_time ? 0 : i), 0}};
            ASSERT_EQ(::futimens(fd, when), 0);
            ::close(fd);
        }
    }

    std::vector<std::string> listing_order() const {
        std::vector<std::string> names;
        DIR* dir = ::opendir(thumbs().c_str());
        while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
            const std::string name = entry->d_name;
            if (name.starts_with("old-")) names.push_back(name);
        }
        if (dir != nullptr) ::closedir(dir);
        return names;
    }
};

const std::string kDigest(64, 'a');

TEST_F(ThumbnailStore, PathAndSizeBound) {
    EXPECT_EQ(thumbnail_path(root_, kDigest).value(), root_ / "thumbs" / (kDigest + ".png"));
    for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), std::string("../") + std::string(61, 'a')}) {
        EXPECT_EQ(thumbnail_path(root_, bad).error(), "Invalid thumbnail hash") << bad;
    }

    EXPECT_TRUE(store(kDigest, std::string(524'288, 'p')).has_value());
    EXPECT_EQ(fs::file_size(thumbs() / (kDigest + ".png")), 524'288u);
    // The bound comes before the path: a bad digest with too many bytes gets the size sentence.
    EXPECT_EQ(store("bad", std::string(524'289, 'p')).error(), kThumbnailTooLargeText);
    EXPECT_EQ(store(kDigest, "").error(), kThumbnailTooLargeText);
    EXPECT_EQ(store("bad", "png").error(), "Invalid thumbnail hash");
}

TEST_F(ThumbnailStore, PrunesTheOldestDownTo48MiB) {
    fill(70, false);
    ASSERT_TRUE(store(kDigest, "new thumbnail").has_value());
    // 70 MiB and the new file: the 23 oldest go, leaving 47 MiB and the new file.
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(fs::exists(thumbs() / ("old-" + std::to_string(i) + ".png")), i >= 23) << i;
    }
    EXPECT_TRUE(fs::exists(thumbs() / (kDigest + ".png")));
}

TEST_F(ThumbnailStore, EqualTimesGoInListingOrder) {
    fill(70, true);
    const std::vector<std::string> order = listing_order();
    ASSERT_EQ(order.size(), 70u);
    ASSERT_TRUE(store(kDigest, "new thumbnail").has_value());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(fs::exists(thumbs() / order[i]), i >= 23) << order[i];
}

TEST_F(ThumbnailStore, FoldersAndLinksAreNeitherCountedNorDeleted) {
    fill(60, false);
    fs::create_directories(thumbs() / "folder");
    fs::create_symlink(thumbs() / "old-0.png", thumbs() / "link.png");
    ASSERT_TRUE(store(kDigest, "new thumbnail").has_value());
    // 60 MiB is not above 64 MiB: nothing goes.
    EXPECT_EQ(names_in(thumbs()).size(), 63u);
}

TEST_F(ThumbnailStore, StoringTheBytesAlreadyThereMarksThemAsWrittenNow) {
    const fs::path path = thumbs() / (kDigest + ".png");
    // The same bytes again, then others of the same length: each store counts as the newest write,
    // which the pruning goes by, and leaves exactly its own bytes.
    for (const std::string& png : {std::string("same thumbnail"), std::string("same thumbnail"), std::string("other thumbnai")}) {
        SCOPED_TRACE(png);
        if (fs::exists(path)) {
            const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        }
        ASSERT_TRUE(store(kDigest, png).has_value());
        EXPECT_EQ(read_file(path), png);
        struct stat own {};
        ASSERT_EQ(::stat(path.c_str(), &own), 0);
        EXPECT_GT(own.st_mtim.tv_sec, 1'600'000'000);
        EXPECT_FALSE(has_temporary_file(thumbs()));
    }
}

TEST_F(ThumbnailStore, AFileWrittenBeforehandTakesItsPlaceAsWrittenNow) {
    // Drawn and flushed long before it is stored, it still counts as the newest write.
    const fs::path staged = root_ / "staged.png";
    write_file(staged, "drawn thumbnail");
    const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), old_times, 0), 0);
    auto locks = lock_library(library_);
    ASSERT_TRUE(locks.has_value());
    TemporaryFile written(UniqueFd(), staged);
    ASSERT_TRUE(write_thumbnail(library_, kDigest, "drawn thumbnail", nullptr, &written));
    const fs::path path = thumbs() / (kDigest + ".png");
    EXPECT_EQ(read_file(path), "drawn thumbnail");
    EXPECT_FALSE(fs::exists(staged));
    struct stat own {};
    ASSERT_EQ(::stat(path.c_str(), &own), 0);
    EXPECT_GT(own.st_mtim.tv_sec, 1'600'000'000);
}

TEST_F(ThumbnailStore, ManyStoresSharingATallyPruneWhatEachStoreAloneWould) {
    // Stores of half a MiB into a folder of 60 MiB: new files, one rewritten larger and some smaller,
    // a link and a folder beside them; pruned when the folder passes 64 MiB, twice.
    const auto digest = [](int i) { return std::string(62, 'a') + static_cast<char>('a' + i / 16) + "0123456789abcdef"[i % 16]; };
    std::vector<std::pair<std::string, std::string>> stores;
    for (int i = 0; i < 30; ++i) stores.emplace_back(digest(i), std::string(i == 5 ? 300'000 : 1 << 19, 'p'));
    stores.emplace_back(digest(3), std::string(524'288, 'q'));
    for (int i = 10; i < 18; ++i) stores.emplace_back(digest(i), std::string(10, 'q'));
    for (int i = 30; i < 45; ++i) stores.emplace_back(digest(i), std::string(524'288, 'r'));

    std::vector<std::vector<std::string>> left;
    for (const bool tallied : {false, true}) {
        SCOPED_TRACE(tallied ? "one tally" : "each store counting");
        fs::remove_all(thumbs());
        fill(60, false);
        fs::create_directories(thumbs() / "folder");
        fs::create_symlink(thumbs() / "old-0.png", thumbs() / "link.png");
        auto locks = lock_library(library_);
        ASSERT_TRUE(locks.has_value());
        ThumbnailFolderTally tally;
        for (const auto& [name, png] : stores) ASSERT_TRUE(write_thumbnail(library_, name, png, tallied ? &tally : nullptr));
        left.push_back(names_in(thumbs()));
        if (tallied) {
            const std::uint64_t bytes = library_directory_bytes(thumbs());
            EXPECT_EQ(tally.total, bytes);
        }
    }
    EXPECT_EQ(left[1], left[0]);
    EXPECT_LT(left[0].size(), 60u + 2u + 45u);  // something was pruned
}

TEST(ThumbnailStoreOwner, StoringWithoutTheLibraryMutexIsCaughtInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the owner record exists in debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LibraryHandle library;
    library.root = fs::temp_directory_path() / ("corv-thumb-owner-" + std::to_string(::getpid()));
    EXPECT_DEATH((void)write_thumbnail(library, kDigest, "png"), "library mutex");
    // Held by another thread is no better than not held at all.
    auto guard = library.lock.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(library.lock.held_by_this_thread());
    std::thread([&] { EXPECT_FALSE(library.lock.held_by_this_thread()); }).join();
    guard->unlock();
    EXPECT_FALSE(library.lock.held_by_this_thread());
    fs::remove_all(library.root);
#endif
}

}  // namespace
}  // namespace corv::library_test
