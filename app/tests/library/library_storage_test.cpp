/*
 * Checks the file-level foundations of a library against real files in a scratch folder: the lock
 * file, size-limited reads, atomic writes, size counting and removal of folder trees, the clock,
 * and the mutex taken together with the lock. The test groups are aliases of one fixture, so they
 * share `root_`, the scratch folder, and `library_`, the library under test. Many tests walk a
 * table: they lay out files, make one call, then compare the exact error text and look at the disk
 * for what was left behind. Where a result depends on another process, that part runs in a child
 * whose exit status carries the verdict.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/folder_tree.hpp"
#include "library/blob_store.hpp"
#include "library/library_storage.hpp"
#include "library_fixture.hpp"

namespace corv::library_test {
namespace {

using StorageLock = LibraryFolder;
using BoundedRead = LibraryFolder;
using AtomicWrite = LibraryFolder;
using DirectoryBytes = LibraryFolder;
using LibraryMutex = LibraryFolder;

TEST_F(StorageLock, AnotherProcessHoldingTheLockMakesTheOperationWaitAboutOneSecondThenRefuse) {
    LockHoldingChild child(root_);
    // A child that failed to get the lock would let the next call succeed at once, so the setup is
    // checked before anything is timed.
    ASSERT_TRUE(child.held());
    // The steady clock is not moved by changes to the system time, which could otherwise shorten
    // or stretch the measured wait.
    const auto start = std::chrono::steady_clock::now();
    auto lock = lock_library_storage(root_);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), kLibraryLockBusyText);
    EXPECT_GE(seconds, 0.9);
    // Only that it gives up rather than waits on: a loaded machine wakes the waiter late.
    EXPECT_LE(seconds, 5.0);
    // The holder has to let go before the second attempt, which would otherwise wait and be
    // refused like the first. Its success also shows that the refused attempt left nothing behind
    // that blocks a later one.
    child.release();
    auto again = lock_library_storage(root_);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->held());
}

TEST_F(StorageLock, WhatStandsAtTheLockPath) {
    struct Case {
        const char* what;
        // Receives the full path of the lock file, so the cases that need a link target put it
        // beside the lock through `p.parent_path()`.
        std::function<void(const fs::path&)> make;
        const char* failure;  // nullptr: the lock is taken
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, nullptr},
        {"an empty file", [](const fs::path& p) { write_file(p, ""); }, nullptr},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Invalid library lock file"},
        {"a link to a file",
         [](const fs::path& p) {
             // The link leads to an empty file, which the case above accepts when it stands at the
             // path itself. The refusal can therefore only come from the link.
             write_file(p.parent_path() / "elsewhere", "");
             fs::create_symlink(p.parent_path() / "elsewhere", p);
         },
         "Invalid library lock file"},
        {"a link to a folder",
         [](const fs::path& p) {
             fs::create_directory(p.parent_path() / "dir");
             fs::create_symlink(p.parent_path() / "dir", p);
         },
         "Invalid library lock file"},
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "Invalid library lock file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whatever the previous case left, such as a folder, a link or its target, would make the
        // next `make` fail or test the wrong thing. Links are removed here without touching what
        // they lead to.
        fs::remove_all(root_);
        fs::create_directories(root_);
        c.make(root_ / "catalog.lock");
        // Declared inside the loop body, so a lock that was taken is given up at the end of its
        // round, before the next round wipes the folder.
        auto lock = lock_library_storage(root_);
        if (c.failure == nullptr) {
            ASSERT_TRUE(lock.has_value()) << lock.error();
            // For the case that starts with nothing at the path, this shows that taking the lock
            // creates the file. The size check shows that nothing is written into it.
            EXPECT_TRUE(fs::is_regular_file(root_ / "catalog.lock"));
            EXPECT_EQ(fs::file_size(root_ / "catalog.lock"), 0u);
        } else {
            ASSERT_FALSE(lock.has_value());
            EXPECT_EQ(lock.error(), c.failure);
        }
    }
}

TEST_F(StorageLock, TheLockFileIsPrivateAndNeverTruncated) {
    {
        // The inner block ends the lock's life, so the checks below look at a file that stays on
        // disk after release, and the second attempt is not blocked by the first.
        auto lock = lock_library_storage(root_);
        ASSERT_TRUE(lock.has_value());
    }
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "catalog.lock").c_str(), &info), 0);
    // The mask 0077 keeps the group and other bits: mode 0600 gives 0, while 0644 would give 0044
    // and fail.
    EXPECT_EQ(info.st_mode & 0077, 0u);
    write_file(root_ / "catalog.lock", "someone wrote here");
    // The second lock lives only until the end of this statement. Opening the file with truncation
    // would have emptied it, and the next line would then read no text.
    ASSERT_TRUE(lock_library_storage(root_).has_value());
    EXPECT_EQ(read_file(root_ / "catalog.lock"), "someone wrote here");
}

TEST_F(BoundedRead, LimitsAndKinds) {
    write_file(root_ / "ten", "0123456789");
    fs::create_directory(root_ / "folder");
    // The link leads to the ten-byte file, which is readable under the same limit of 10, so being
    // a link is the sole ground for refusing it.
    fs::create_symlink(root_ / "ten", root_ / "link");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
    struct Case {
        const char* name;
        std::uint64_t limit;
        const char* bytes;    // expected bytes, or nullptr
        const char* failure;  // expected failure otherwise
    };
    // The limit is inclusive: ten bytes pass with limits 10 and 11 and fail with 9. A missing file
    // gets the same text as a wrong kind, so callers cannot tell the two apart. The FIFO has no
    // writer, and a plain blocking open for reading would hang on it instead of returning an
    // error.
    const Case cases[] = {
        {"ten", 10, "0123456789", nullptr},
        {"ten", 11, "0123456789", nullptr},
        {"ten", 9, nullptr, "Library recovery data exceeds its size limit"},
        {"ten", 0, nullptr, "Library recovery data exceeds its size limit"},
        {"missing", 10, nullptr, "Library recovery data is not a regular file"},
        {"folder", 10, nullptr, "Library recovery data is not a regular file"},
        {"link", 10, nullptr, "Library recovery data is not a regular file"},
        {"fifo", 10, nullptr, "Library recovery data is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        auto read = read_library_file_bounded(root_ / c.name, c.limit);
        if (c.bytes != nullptr) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, c.bytes);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.failure);
        }
    }
}

TEST_F(AtomicWrite, LimitFolderChainAndMode) {
    // Neither `a` nor `b` exists yet, so a successful write has to make both folders.
    const fs::path target = root_ / "a" / "b" / "c.bin";
    // Five bytes against a limit of 4. The size must be checked before any folder is made, or the
    // refused call would leave `a` behind. The next write has exactly four bytes and passes.
    auto over = write_library_file_atomically(root_, target, "12345", 4);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "File exceeds maximum library size limit");
    EXPECT_FALSE(fs::exists(root_ / "a")) << "nothing is created for refused data";

    auto written = write_library_file_atomically(root_, target, "1234", 4);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_file(target), "1234");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // Clears the owner's read and write bits and expects nothing else to be set: 0600 leaves 0,
    // 0640 leaves 0040, and 0700 leaves 0100.
    EXPECT_EQ(info.st_mode & 0777 & ~0600u, 0u) << "library files are private";
    EXPECT_FALSE(has_temporary_file(target.parent_path()));

    // The same call replaces a file that already exists, with content of another length, so no
    // bytes of the old one may remain.
    ASSERT_TRUE(write_library_file_atomically(root_, target, "replaced", 100).has_value());
    EXPECT_EQ(read_file(target), "replaced");
}

TEST_F(AtomicWrite, TargetsWithoutAName) {
    struct Case {
        fs::path target;
        const char* failure;
    };
    // The first two have no usable folder part or name to split off. The last two do have a last
    // component, but it is `..` or `.`, which names a folder rather than a file, hence the
    // different text.
    const Case cases[] = {
        {"/", "Invalid target path"},
        {"relative-without-folder", "Invalid target path"},
        {root_ / "x" / "..", "Invalid target filename"},
        {root_ / ".", "Invalid target filename"},
    };
    for (const Case& c : cases) {
        auto written = write_library_file_atomically(root_, c.target, "x", 10);
        ASSERT_FALSE(written.has_value()) << c.target;
        EXPECT_EQ(written.error(), c.failure) << c.target;
    }
}

TEST_F(AtomicWrite, FailedCommitsKeepTheOldDestinationAndLeaveNoTemporaryFile) {
    // A non-empty folder in the target's place cannot be renamed over.
    const fs::path folder_target = root_ / "occupied";
    write_file(folder_target / "inside", "old");
    auto onto_folder = write_library_file_atomically(root_, folder_target, "new", 10);
    ASSERT_FALSE(onto_folder.has_value());
    EXPECT_TRUE(onto_folder.error().starts_with("Cannot commit library file: ")) << onto_folder.error();
    EXPECT_EQ(read_file(folder_target / "inside"), "old");
    EXPECT_FALSE(has_temporary_file(root_));

    // A write past the process's file size limit fails part-way through.
    const fs::path target = root_ / "big.bin";
    write_file(target, "old bytes");
    // The 100,000 bytes are within the library limit of 1,000,000, so the call gets as far as
    // writing and is stopped by the system at 4096. The lowered limit applies to a whole process,
    // which is why this runs in a child.
    const int status = in_child_with_file_size_limit(4096, [&] {
        auto written = write_library_file_atomically(root_, target, std::string(100'000, 'x'), 1'000'000);
        // The exit status tells the failures apart: 1 means the write unexpectedly succeeded, 2
        // that it failed with another text or that the text did not name a temporary file directly
        // in the target's folder.
        if (written.has_value()) return 1;
        return written.error().starts_with("Cannot write library file: ") &&
                       written.error().find(" at path " + root_.string() + "/.tmp") != std::string::npos
                   ? 0
                   : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(target), "old bytes");
    EXPECT_FALSE(has_temporary_file(root_));
}

// A file written and flushed ahead (in another folder of the same file system) takes the target's
// place; when it cannot, the ordinary write gives the outcome and no temporary file is left.
TEST_F(AtomicWrite, AFileWrittenAheadIsRenamedIntoPlaceOrWrittenAfresh) {
    // Each step has its own text, so the start of an error shows which step failed.
    static constexpr AtomicWriteTexts kTexts{.too_large = "too large", .invalid_path = "path", .create_folder = "create: ",
                                             .resolve_folder = "resolve: ", .invalid_name = "name", .stage = "stage: ",
                                             .write = "write: ", .sync = "sync: ", .commit = "commit: "};
    const fs::path ahead = root_ / "ahead";
    fs::create_directories(ahead);
    const auto written_ahead = [&](bool keep_name) {
        auto file = create_temporary_file(ahead, 0600);
        EXPECT_TRUE(file.has_value());
        EXPECT_EQ(write_fully(file->fd(), "new bytes"), 0);
        // Removing the name leaves the open descriptor working, so the bytes are still there but
        // nothing can be renamed into place. This is what forces the ordinary write.
        if (!keep_name) ::unlink(file->path().c_str());
        // `*file` is a value inside the `expected`, which a return statement does not move by
        // itself, so ownership of the temporary file is handed over explicitly.
        return std::move(*file);
    };
    struct Case {
        const char* name;
        bool keep_name;
        bool onto_folder;
        bool renamed;         // the target is the file written ahead
        const char* failure;  // null: the target holds the bytes
    };
    const Case cases[] = {
        {"renamed", true, false, true, nullptr},
        {"its name gone: written afresh", false, false, false, nullptr},
        {"a folder in the target's place", true, true, false, "commit: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root_ / "target" / c.name;
        if (c.onto_folder) write_file(target / "inside", "old");
        TemporaryFile file = written_ahead(c.keep_name);
        struct stat before {};
        // Taken through the descriptor, because in the second case the path no longer exists, and
        // before the write, which empties the object's path.
        ASSERT_EQ(::fstat(file.fd(), &before), 0);
        auto written = write_file_atomically_with(root_, target, "new bytes", 100, kTexts, &file);
        EXPECT_TRUE(file.path().empty()) << "the file written ahead is committed or removed";
        EXPECT_FALSE(has_temporary_file(ahead));
        EXPECT_FALSE(has_temporary_file(target.parent_path()));
        if (c.failure) {
            ASSERT_FALSE(written.has_value());
            EXPECT_TRUE(written.error().starts_with(c.failure)) << written.error();
            EXPECT_EQ(read_file(target / "inside"), "old");
            continue;
        }
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(read_file(target), "new bytes");
        if (c.renamed) {
            struct stat after {};
            ASSERT_EQ(::stat(target.c_str(), &after), 0);
            // A rename keeps the inode number, so equal numbers show that the bytes were not
            // written a second time.
            EXPECT_EQ(after.st_ino, before.st_ino) << "the file written ahead, not a new one";
        }
    }
}

// A folder below the library swapped for a link after it was checked (to another folder, one that
// does not exist yet, or one that leads back into the library) is never written through: the
// write refuses it and nothing appears where the link points.
TEST_F(AtomicWrite, ALinkOnTheWayBelowTheRootIsNeverFollowed) {
    // This folder also lies under `root_`, so the refusals below depend on meeting a link and not
    // on where it leads.
    const fs::path outside = root_ / "elsewhere";
    fs::create_directories(outside);
    struct Case {
        const char* what;
        fs::path link;    // made a link to `to`
        fs::path to;
        fs::path target;  // written
        fs::path lands;   // where the bytes would land through the link
    };
    const Case cases[] = {
        {"the first folder", root_ / "blobs", outside, root_ / "blobs" / "ab" / "x.bin", outside / "ab" / "x.bin"},
        {"the last folder", root_ / "thumbs" / "ab", outside, root_ / "thumbs" / "ab" / "x.png", outside / "x.png"},
        {"a folder not made yet", root_ / "quarantine", outside / "later", root_ / "quarantine" / "x.json",
         outside / "later" / "x.json"},
        {"a folder of the library itself", root_ / "catalog-commits", root_ / "real", root_ / "catalog-commits" / "c.json",
         root_ / "real" / "c.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.link.parent_path());
        // The `later` folder stays missing, so its link leads nowhere. Code that created missing
        // folders through the link would make it appear, and the check of `lands` would catch the
        // file.
        if (c.to.filename() != "later") fs::create_directories(c.to);
        fs::create_directory_symlink(c.to, c.link);
        auto written = write_library_file_atomically(root_, c.target, "x", 10);
        ASSERT_FALSE(written.has_value());
        // The text is the same for all four cases. Even the link to a missing folder is reported
        // as a link and not as a missing folder.
        EXPECT_EQ(written.error(), "Cannot resolve library directory: " + system_error_text(ELOOP));
        EXPECT_FALSE(fs::exists(c.lands));
        EXPECT_TRUE(fs::is_symlink(c.link)) << "the link stays as it was";
    }
    EXPECT_FALSE(has_temporary_file(outside));

    // The root itself is the place the program was given, and is taken through a link.
    const fs::path linked_root = root_ / "linked-root";
    fs::create_directories(root_ / "real-root");
    fs::create_directory_symlink(root_ / "real-root", linked_root);
    // The root and the target are both spelled through the link, so the target still lies below
    // the root as given. Reading through `real-root` proves where the bytes went.
    ASSERT_TRUE(write_library_file_atomically(linked_root, linked_root / "blobs" / "y.bin", "y", 10));
    EXPECT_EQ(read_file(root_ / "real-root" / "blobs" / "y.bin"), "y");

    // A target outside the root is no library file.
    auto elsewhere = write_library_file_atomically(root_ / "real-root", root_ / "z.bin", "z", 10);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error(), "Invalid target path");
    EXPECT_FALSE(fs::exists(root_ / "z.bin"));
}

TEST_F(AtomicWrite, FolderThatCannotBeCreated) {
    // A regular file stands where a folder is needed, so `sub` cannot be made below it. The
    // failure is reported as one of creating, unlike the links above, which fail when resolving.
    write_file(root_ / "file", "x");
    auto written = write_library_file_atomically(root_, root_ / "file" / "sub" / "t.bin", "x", 10);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("Cannot create library directory: ")) << written.error();
}

TEST_F(DirectoryBytes, CountsFilesBelowAndSkipsLinks) {
    write_file(root_ / "blobs" / "ab" / "one.bin", std::string(100, 'a'));
    write_file(root_ / "blobs" / "cd" / "two.bin", std::string(23, 'b'));
    write_file(root_ / "large" / "huge.bin", std::string(100'000, 'c'));
    fs::create_directory_symlink(root_ / "large", root_ / "blobs" / "linked-folder");
    fs::create_symlink(root_ / "large" / "huge.bin", root_ / "blobs" / "linked-file");
    // 100 + 23 = 123. Following the linked folder as well would give 100,123, and following both
    // links 200,123.
    EXPECT_EQ(library_directory_bytes(root_ / "blobs"), 123u);
    // A missing folder counts as 0 and is no error, so a caller cannot tell it from an empty one.
    EXPECT_EQ(library_directory_bytes(root_ / "missing"), 0u);
    EXPECT_EQ(library_directory_bytes(root_ / "blobs" / "linked-folder"), 0u) << "a linked root is not followed";
}

TEST_F(DirectoryBytes, AFolderTreeIsRemovedWithoutFollowingItsLinks) {
    write_file(root_ / "staging" / "one.bin", "one");
    write_file(root_ / "staging" / "sub" / "deeper" / "two.bin", "two");
    write_file(root_ / "outside" / "kept.bin", "kept");
    fs::create_directory_symlink(root_ / "outside", root_ / "staging" / "linked-folder");
    fs::create_symlink(root_ / "outside" / "kept.bin", root_ / "staging" / "linked-file");
    remove_folder_tree(root_ / "staging");
    // `symlink_status` looks at the entry itself. Plain `exists` on the path follows links and
    // would also say no for a link that was left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "staging")));
    EXPECT_EQ(read_file(root_ / "outside" / "kept.bin"), "kept") << "a link is removed, never followed";
    remove_folder_tree(root_ / "missing");  // nothing there: nothing happens

    // A linked folder given itself is only the link.
    fs::create_directory_symlink(root_ / "outside", root_ / "link");
    remove_folder_tree(root_ / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
    EXPECT_EQ(read_file(root_ / "outside" / "kept.bin"), "kept");
}

TEST(LibraryClock, MillisecondsSince1970AndZeroBefore) {
    struct Case {
        timespec time;
        std::int64_t ms;
    };
    // Nanoseconds are cut down to whole milliseconds: 1 s and 1,999,999 ns give 1000 + 1 = 1001.
    // The pair {-1, 999'999'999} is one nanosecond before 1970 and gives 0, like a time a whole
    // day earlier.
    const Case cases[] = {
        {{0, 0}, 0},
        {{0, 999'999}, 0},
        {{1, 1'999'999}, 1001},
        {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
        {{-1, 999'999'999}, 0},
        {{-86'400, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(library_ms_of(c.time), c.ms) << c.time.tv_sec;
    const std::int64_t now = library_now_ms();
    // A bound already in the past. A clock that returned seconds would give a number about a
    // thousand times too small and fail here.
    EXPECT_GT(now, 1'700'000'000'000);
}

TEST_F(LibraryMutex, AFailedOperationPoisonsTheLibraryButReleasesTheStorageLock) {
    auto failing_operation = [&] {
        auto locks = lock_library(library_);
        // `logic_error` is not a `runtime_error`, so failing to get the locks cannot pass for the
        // fault that the test expects.
        if (!locks) throw std::logic_error(locks.error());
        // Thrown while `locks` is alive, so the guards are destroyed during unwinding. That is
        // what poisons the mutex, while the file lock is simply released.
        throw std::runtime_error("fault inside a library operation");
    };
    EXPECT_THROW(failing_operation(), std::runtime_error);

    auto later = lock_library(library_);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), "Library mutex poisoned");
    auto read = read_library_item_verified(library_, "prj-0123456789abcdef");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Library mutex poisoned");

    // This call is given only the folder and not `library_`, so the poisoned mutex plays no part
    // in it.
    const int child = in_child([&] { return lock_library_storage(root_).has_value() ? 0 : 1; });
    EXPECT_EQ(child, 0) << "another process can take the storage lock";
}

TEST_F(LibraryMutex, OperationsTakeTheStorageLockAndReleaseIt) {
    {
        auto locks = lock_library(library_);
        ASSERT_TRUE(locks.has_value()) << locks.error();
        EXPECT_EQ(in_child([&] {
                      // The child opens the file itself because `flock` belongs to the open file:
                      // a descriptor inherited from the parent would share its lock and see no
                      // conflict.
                      const int fd = ::open((root_ / "catalog.lock").c_str(), O_RDWR);
                      // 0 means that the file opened and the lock was refused. A file that could
                      // not be opened gives 1, so it is not mistaken for a held lock. `LOCK_NB`
                      // makes the attempt return at once.
                      return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? 0 : 1;
                  }),
                  0)
            << "held while the operation runs";
    }
    EXPECT_EQ(in_child([&] { return lock_library_storage(root_).has_value() ? 0 : 1; }), 0);
    // Taking both again in this process shows that a normal end releases the mutex without
    // poisoning it.
    EXPECT_TRUE(lock_library(library_).has_value());
}

}  // namespace
}  // namespace corv::library_test
