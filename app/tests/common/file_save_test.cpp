#include "common/file_save.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/file_access.hpp"
#include "common/test_file_support.hpp"
#include "support/refused_group_change.hpp"
#include "support/renameat2_stand_in.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

class FileSaveTest : public ::testing::Test {
protected:
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Names in the folder other than `keep`: a temporary file left behind shows up here.
    std::vector<std::string> leftovers(const std::string& keep = {}) const { return names_in(dir_, keep); }
    static std::vector<std::string> names_in(const fs::path& folder, const std::string& keep) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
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

// Saving over a file keeps who may read it: a private project stays private, a read-only one
// read-only, whatever the umask would give a new file.
TEST_F(FileSaveTest, AReplacedFileKeepsItsPermissions) {
    const mode_t old_mask = ::umask(022);
    for (const mode_t mode : {0600u, 0640u, 0444u, 0755u, 0604u}) {
        SCOPED_TRACE(mode);
        const fs::path target = dir_ / "design.qmsproject";
        write(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        auto temporary = save_file_atomically(target, bytes("new"), 10);
        ASSERT_TRUE(temporary.has_value());
        // Until the replace, the new bytes are this user's alone, whoever may read the old file.
        struct stat staged {};
        ASSERT_EQ(::fstat(temporary->fd(), &staged), 0);
        EXPECT_EQ(staged.st_mode & 077, 0u);
        ASSERT_TRUE(replace_destination_file(std::move(*temporary), target).has_value());
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(test::read_file(target), "new");
    }
    ::umask(old_mask);
    EXPECT_TRUE(leftovers("design.qmsproject").empty());
}

// A group other than the one this process gives its new files, which it may give a file of its own;
// nothing when it has none.
std::optional<gid_t> second_group() {
    if (::geteuid() == 0) return static_cast<gid_t>(4243);
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] != ::getegid()) return groups[i];
    }
    return std::nullopt;
}

// Saving over another user's file in a shared folder: its group cannot be handed on, and the new
// file keeps this user's group, whose members were mere others to the old file; they get no more
// than the others had. A group that is handed on keeps its bits.
TEST_F(FileSaveTest, AGroupThatCannotBeHandedOnGetsNoMoreThanEveryoneElse) {
    const auto group = second_group();
    if (!group) GTEST_SKIP() << "this user has no second group to give a file";
    const struct {
        mode_t replaced;
        mode_t without_its_group;
    } cases[] = {
        {0640, 0600}, {0660, 0600}, {0670, 0600}, {0644, 0644}, {0664, 0644},
        {0674, 0644}, {0646, 0646}, {0604, 0604}, {0600, 0600}, {0777, 0777},
    };
    const mode_t old_mask = ::umask(022);
    const fs::path target = dir_ / "shared.qmsproject";
    for (const auto& c : cases) {
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(::testing::Message() << std::oct << c.replaced << (refused ? " refused" : " handed on"));
            write(target, "old");
            ASSERT_EQ(::chown(target.c_str(), static_cast<uid_t>(-1), *group), 0);
            ASSERT_EQ(::chmod(target.c_str(), c.replaced), 0);
            auto temporary = save_file_atomically(target, bytes("new"), 10);
            ASSERT_TRUE(temporary.has_value());
            struct stat staged {};
            ASSERT_EQ(::fstat(temporary->fd(), &staged), 0);
            ASSERT_NE(staged.st_gid, *group);
            {
                std::optional<test::RefusedGroupChange> refusal;
                if (refused) refusal.emplace();
                ASSERT_TRUE(replace_destination_file(std::move(*temporary), target).has_value());
            }
            struct stat info {};
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_gid, refused ? staged.st_gid : *group);
            EXPECT_EQ(info.st_mode & 07777, refused ? c.without_its_group : c.replaced);
            EXPECT_EQ(test::read_file(target), "new");
        }
    }
    ::umask(old_mask);
    EXPECT_TRUE(leftovers("shared.qmsproject").empty());
}

// The file a save was staged over is gone by the replace: nothing is left to keep the mode of, and
// the saved file gets the mode a new file gets, not the staging's private one.
TEST_F(FileSaveTest, AFileGoneBeforeTheReplaceLeavesTheModeOfANewFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> meanwhile;
        ExistingDestination existing;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& target) { fs::remove(target); }, ExistingDestination::replace},
        {"removed from under a name the program made", [](const fs::path& target) { fs::remove(target); },
         ExistingDestination::keep},
        {"replaced by a link",
         [](const fs::path& target) {
             fs::remove(target);
             fs::create_symlink("elsewhere", target);
         },
         ExistingDestination::replace},
    };
    const mode_t old_mask = ::umask(027);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "design.svg";
        write(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        auto temporary = save_file_atomically(target, bytes("new"), 10);
        ASSERT_TRUE(temporary.has_value());
        c.meanwhile(target);
        ASSERT_TRUE(replace_destination_file(std::move(*temporary), target, c.existing).has_value());
        struct stat info {};
        ASSERT_EQ(::lstat(target.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(test::read_file(target), "new");
        fs::remove(target);
    }
    ::umask(old_mask);
    EXPECT_TRUE(leftovers().empty());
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

// A move that must not replace a file keeps that promise where the system lacks the no-replace
// rename: a file system without the flag (EINVAL) or a kernel or sandbox without the call (ENOSYS).
TEST_F(FileSaveTest, MovesThatKeepAnExistingFileWithOrWithoutTheNoReplaceRename) {
    for (const int missing : {0, EINVAL, ENOSYS}) {
        SCOPED_TRACE(missing);
        const fs::path folder = dir_ / ("answer-" + std::to_string(missing));
        fs::create_directories(folder);
        write(folder / "from", "moved");
        write(folder / "taken", "someone else's");
        const test::MissingNoReplaceRename system(missing);
        EXPECT_EQ(rename_keeping_existing(folder / "from", folder / "taken"), EEXIST);
        EXPECT_EQ(rename_keeping_existing(folder / "from", folder / "free"), 0);
        EXPECT_EQ(rename_keeping_existing(folder / "gone", folder / "other"), ENOENT);
        EXPECT_EQ(test::read_file(folder / "taken"), "someone else's");
        EXPECT_EQ(test::read_file(folder / "free"), "moved");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"free", "taken"}));
    }
}

// What a process that dies mid-save leaves: the save in a child, killed once its temporary file is
// written and flushed. Answers the leftover's name.
class LeftoverTemporaryTest : public FileSaveTest {
protected:
    void SetUp() override {
        const fs::path probe = dir_ / "probe";
        write(probe, "");
        const bool marks = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
        fs::remove(probe);
        if (!marks) GTEST_SKIP() << "the test folder's file system keeps no extended attributes";
    }

    std::string killed_mid_save(const fs::path& target) {
        const auto before = names_in(target.parent_path(), target.filename().string());
        const pid_t child = ::fork();
        if (child == 0) {
            auto temporary = save_file_atomically(target, bytes("half of the new bytes"), 100);
            if (!temporary) ::_exit(1);
            ::raise(SIGKILL);
            ::_exit(2);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        for (const std::string& name : names_in(target.parent_path(), target.filename().string())) {
            if (std::ranges::find(before, name) == before.end()) return name;
        }
        ADD_FAILURE() << "the killed save left no temporary file";
        return {};
    }

    void save(const fs::path& target, const std::string& content) {
        auto temporary = save_file_atomically(target, bytes(content), 100);
        ASSERT_TRUE(temporary.has_value()) << temporary.error();
        ASSERT_TRUE(replace_destination_file(std::move(*temporary), target).has_value());
    }

    // `from` copied to `to` with the temporary file's mark.
    static void copy_with_mark(const fs::path& from, const fs::path& to) {
        write(to, test::read_file(from));
        char mark[256];
        const ssize_t got = ::getxattr(from.c_str(), kMark, mark, sizeof mark);
        ASSERT_GT(got, 0);
        ASSERT_EQ(::setxattr(to.c_str(), kMark, mark, static_cast<std::size_t>(got), 0), 0);
    }
    static constexpr const char* kMark = "user.corvenstead.temporary";

    static ino_t inode_of(const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }
    // The boot id and the process-id namespace of the running system, as the kernel names them.
    static std::string system_boot() {
        std::string boot = test::read_file("/proc/sys/kernel/random/boot_id");
        if (!boot.empty() && boot.back() == '\n') boot.pop_back();
        return boot;
    }
    static std::string process_id_namespace() {
        std::error_code ec;
        return fs::read_symlink("/proc/self/ns/pid", ec).string();
    }
    static std::string machine_id() {
        for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            std::error_code ec;
            if (!fs::exists(path, ec)) continue;
            std::string id = test::read_file(path);
            if (!id.empty() && id.back() == '\n') id.pop_back();
            if (!id.empty()) return id;
        }
        return {};
    }

    // A save of another process, held open until end_running_save. `drop_lock` gives up the
    // file's lock, as it goes on a file system that keeps locks per process once any other
    // descriptor of the file is closed. Its name is empty when the save did not begin.
    struct RunningSave {
        pid_t child = -1;
        int ready = -1;
        int finish = -1;
        std::string name;
    };
    RunningSave running_save(const fs::path& target, bool drop_lock) {
        int ready[2];
        int finish[2];
        RunningSave running;
        if (::pipe(ready) != 0 || ::pipe(finish) != 0) {
            ADD_FAILURE() << "no pipe";
            return running;
        }
        const auto names_before = leftovers();
        running.child = ::fork();
        if (running.child == 0) {
            ::close(ready[0]);
            ::close(finish[1]);
            auto temporary = save_file_atomically(target, bytes("running"), 100);
            const bool begun = temporary && (!drop_lock || ::flock(temporary->fd(), LOCK_UN) == 0);
            const char byte = begun ? 'y' : 'n';
            (void)::write(ready[1], &byte, 1);
            char done = 0;
            (void)::read(finish[0], &done, 1);
            ::_exit(0);  // no destructor runs: the file stays, as after a crash
        }
        ::close(ready[1]);
        ::close(finish[0]);
        running.ready = ready[0];
        running.finish = finish[1];
        char byte = 0;
        if (::read(running.ready, &byte, 1) != 1 || byte != 'y') {
            ADD_FAILURE() << "the other process's save did not begin";
            return running;
        }
        for (const std::string& name : leftovers())
            if (std::ranges::find(names_before, name) == names_before.end()) running.name = name;
        return running;
    }
    void end_running_save(RunningSave& running) {
        ::close(running.finish);
        EXPECT_EQ(::waitpid(running.child, nullptr, 0), running.child);
        ::close(running.ready);
    }
};

TEST_F(LeftoverTemporaryTest, TheNextSaveInTheFolderRemovesWhatAKilledSaveLeft) {
    const fs::path target = dir_ / "layout.svg";
    write(target, "old");
    const std::string leftover = killed_mid_save(target);
    ASSERT_FALSE(leftover.empty());
    EXPECT_EQ(test::read_file(target), "old");

    save(dir_ / "other.svg", "another file of the folder");
    EXPECT_FALSE(fs::exists(dir_ / leftover));
    EXPECT_EQ(test::read_file(target), "old");
    save(target, "new");
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(leftovers("layout.svg"), std::vector<std::string>{"other.svg"});
    // A saved file does not carry the temporary file's mark.
    EXPECT_EQ(::getxattr(target.c_str(), "user.corvenstead.temporary", nullptr, 0), -1);
}

TEST_F(LeftoverTemporaryTest, FilesNotProvedLeftoversOfThisProgramStay) {
    const fs::path target = dir_ / "layout.svg";
    // Leftovers moved elsewhere in the folder or linked to no longer are temporary files.
    const std::string renamed = killed_mid_save(target);
    fs::rename(dir_ / renamed, dir_ / ".tmpRENAME");
    const std::string longer = killed_mid_save(target);
    fs::rename(dir_ / longer, dir_ / ".tmpabcdefg");
    const std::string linked = killed_mid_save(target);
    fs::rename(dir_ / linked, dir_ / "kept");
    fs::create_symlink(dir_ / "kept", dir_ / ".tmpLINK00");
    const std::string hard_linked = killed_mid_save(target);
    fs::create_hard_link(dir_ / hard_linked, dir_ / "hard-link");
    // A copy put back under the leftover's name, mark and all, as a backup restores it: the user's
    // own file now, which may be the only one holding those bytes.
    const std::string copied = killed_mid_save(target);
    copy_with_mark(dir_ / copied, dir_ / "copy");
    fs::rename(dir_ / "copy", dir_ / copied);
    write(dir_ / ".tmpabcdef", "another program's temporary file");

    // A save of another process that is still running.
    RunningSave running = running_save(target, false);
    ASSERT_FALSE(running.name.empty());

    // A save of this process that is still running.
    auto own = save_file_atomically(target, bytes("own"), 100);
    ASSERT_TRUE(own.has_value());

    save(dir_ / "other.svg", "saved beside them");
    const struct {
        const char* what;
        std::string name;
    } kept[] = {
        {"a renamed leftover", ".tmpRENAME"},
        {"a leftover under a longer name", ".tmpabcdefg"},
        {"a link to a leftover", ".tmpLINK00"},
        {"a leftover with a second name", hard_linked},
        {"a copy of a leftover under its name", copied},
        {"another program's file", ".tmpabcdef"},
        {"another process's running save", running.name},
        {"this process's running save", own->path().filename().string()},
    };
    for (const auto& file : kept) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / file.name))) << file.what;
    }
    EXPECT_EQ(test::read_file(dir_ / "kept"), "half of the new bytes");

    // Once the other process has ended, its file is a leftover like any other.
    end_running_save(running);
    save(dir_ / "other.svg", "saved again");
    EXPECT_FALSE(fs::exists(dir_ / running.name));
    EXPECT_TRUE(fs::exists(own->path()));
}

TEST_F(LeftoverTemporaryTest, AFileStaysUnlessItsMakerIsProvedGone) {
    const fs::path target = dir_ / "layout.svg";
    // A save still running whose lock went.
    RunningSave running = running_save(target, true);
    ASSERT_FALSE(running.name.empty());

    // Marks as a process that has ended left them: in this running system, and in others whose
    // process ids say nothing here (another machine sharing the folder, whatever its host name, the
    // system before a restart, a sandbox counting ids of its own).
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string boot = system_boot();
    const std::string pids = process_id_namespace();
    ASSERT_FALSE(boot.empty());
    ASSERT_FALSE(pids.empty());
    const std::string pid = std::to_string(ended);
    const struct {
        const char* what;
        std::string name;
        std::string mark_after_inode;  // what the mark holds after the file's name and inode number
        bool removed;
    } cases[] = {
        {"a leftover of an ended process here", ".tmpENDED0", pid + " " + boot + " " + pids, true},
        {"a file of another boot", ".tmpOTHER0", pid + " 00000000-0000-4000-8000-000000000000 " + pids, false},
        {"a file of another process-id namespace", ".tmpOTHERN", pid + " " + boot + " pid:[1]", false},
        {"a mark naming no running system", ".tmpNOHOST", pid, false},
        {"a mark with more than it should hold", ".tmpLONGER", pid + " " + boot + " " + pids + " more", false},
    };
    for (const auto& file : cases) {
        write(dir_ / file.name, file.what);
        const std::string mark = file.name + " " + std::to_string(inode_of(dir_ / file.name)) + " " + file.mark_after_inode;
        ASSERT_EQ(::setxattr((dir_ / file.name).c_str(), "user.corvenstead.temporary", mark.data(), mark.size(), 0), 0);
    }

    save(dir_ / "other.svg", "saved beside them");
    EXPECT_TRUE(fs::exists(dir_ / running.name)) << "a running save without its lock";
    for (const auto& file : cases) EXPECT_EQ(fs::exists(dir_ / file.name), !file.removed) << file.what;

    end_running_save(running);
    save(dir_ / "other.svg", "saved again");
    EXPECT_FALSE(fs::exists(dir_ / running.name));
}

// A save cut off by a power cut or a crash of the whole system: every process of that boot has
// ended, so its leftover goes, when the mark names this machine and the file was not written since
// the system started again. What another machine sharing the folder is writing stays.
TEST_F(LeftoverTemporaryTest, ALeftoverFromBeforeTheSystemStartedAgainGoes) {
    const std::string machine = machine_id();
    if (machine.empty()) GTEST_SKIP() << "this system has no machine id";
    const std::string pids = process_id_namespace();
    const std::string earlier_boot = "00000000-0000-4000-8000-000000000000";
    const std::string other_machine(machine.size(), machine.front() == '0' ? '1' : '0');
    const timespec long_ago{1'000'000, 0};
    // An ended process's id, the boot and the process-id namespace, up to the machine's id.
    const std::string earlier = "4242 " + earlier_boot + " " + pids + " ";
    const std::string now = "4242 " + system_boot() + " " + pids + " ";
    const struct {
        const char* what;
        std::string name;
        std::string mark_after_inode;  // what the mark holds after the file's name and inode number
        bool written_long_ago;
        bool removed;
    } cases[] = {
        {"this machine before it started again", ".tmpBOOTED", earlier + machine, true, true},
        {"this machine before it started again, written since", ".tmpWRITTN", earlier + machine, false, false},
        {"another machine's running save", ".tmpOTHERM", earlier + other_machine, true, false},
        {"another machine's id in this boot", ".tmpOTHERB", now + other_machine, true, false},
        {"an earlier boot of a machine without an id", ".tmpNOMACH", "4242 " + earlier_boot + " " + pids, true, false},
    };
    for (const auto& file : cases) {
        write(dir_ / file.name, file.what);
        const std::string mark = file.name + " " + std::to_string(inode_of(dir_ / file.name)) + " " + file.mark_after_inode;
        ASSERT_EQ(::setxattr((dir_ / file.name).c_str(), kMark, mark.data(), mark.size(), 0), 0);
        if (file.written_long_ago) {
            const timespec times[2] = {long_ago, long_ago};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / file.name).c_str(), times, 0), 0);
        }
    }
    save(dir_ / "layout.svg", "saved after the restart");
    for (const auto& file : cases) EXPECT_EQ(fs::exists(dir_ / file.name), !file.removed) << file.what;
}

TEST_F(LeftoverTemporaryTest, NothingButARegularFileIsOpened) {
    // A pipe opened for reading lets a writer waiting on it go on, to a reader that is gone at once.
    ASSERT_EQ(::mkfifo((dir_ / ".tmpFIFO00").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir_ / ".tmpFOLDER").c_str(), 0700), 0);
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_OPEN), 0);

    save(dir_ / "other.svg", "saved beside them");
    std::vector<std::string> opened;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch.get(), events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0) opened.emplace_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    EXPECT_EQ(std::ranges::count(opened, ".tmpFIFO00"), 0);
    EXPECT_EQ(std::ranges::count(opened, ".tmpFOLDER"), 0);
    EXPECT_TRUE(fs::is_fifo(dir_ / ".tmpFIFO00"));
}

TEST_F(LeftoverTemporaryTest, AFolderOfManyFilesIsLookedThroughOnceInAWhile) {
    // Saving again and again into a big folder does not read its whole listing every time.
    for (int i = 0; i < 1000; ++i) write(dir_ / ("file" + std::to_string(i) + ".png"), "");
    const fs::path target = dir_ / "layout.svg";
    const std::string first = killed_mid_save(target);
    save(dir_ / "other.svg", "saved into the big folder");
    EXPECT_FALSE(fs::exists(dir_ / first));
    const std::string second = killed_mid_save(target);
    save(dir_ / "other.svg", "saved again soon after");
    EXPECT_TRUE(fs::exists(dir_ / second));

    // A small folder is looked through at every save.
    const fs::path small = dir_ / "small";
    fs::create_directory(small);
    for (int round = 0; round < 2; ++round) {
        const std::string left = killed_mid_save(small / "layout.svg");
        ASSERT_FALSE(left.empty());
        save(small / "other.svg", "saved into the small folder");
        EXPECT_FALSE(fs::exists(small / left)) << "round " << round;
    }
}

// Temporary files of another kind (a staged program) carry a prefix of their own: a sweep takes
// only its own kind's leftovers, and a big folder just looked through for one kind is still looked
// through for the other.
TEST_F(LeftoverTemporaryTest, EachPrefixIsSweptOnItsOwn) {
    for (int i = 0; i < 1000; ++i) write(dir_ / ("file" + std::to_string(i) + ".png"), "");
    const auto killed_with_prefix = [&](std::string_view prefix) {
        const auto before = leftovers();
        const pid_t child = ::fork();
        if (child == 0) {
            auto file = create_temporary_file(dir_, 0600, prefix);
            if (!file) ::_exit(1);
            ::raise(SIGKILL);
            ::_exit(2);
        }
        EXPECT_EQ(::waitpid(child, nullptr, 0), child);
        for (const std::string& name : leftovers())
            if (std::ranges::find(before, name) == before.end()) return name;
        ADD_FAILURE() << "the killed process left no file";
        return std::string();
    };
    const std::string staged = killed_with_prefix(".staged-");
    ASSERT_TRUE(staged.starts_with(".staged-") && staged.size() == 14) << staged;
    const std::string saved = killed_mid_save(dir_ / "layout.svg");
    save(dir_ / "other.svg", "swept for the save's own kind");
    EXPECT_FALSE(fs::exists(dir_ / saved));
    EXPECT_TRUE(fs::exists(dir_ / staged));

    const std::string saved_again = killed_mid_save(dir_ / "layout.svg");
    auto next = create_temporary_file(dir_, 0600, ".staged-");
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(fs::exists(dir_ / staged));
    EXPECT_TRUE(fs::exists(dir_ / saved_again));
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
