#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/test_file_support.hpp"
#include "host/shared_page_storage.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

const std::string kKey(kSharedStorageKey);
const std::string kAside = kKey + ".unread";

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SharedStorageChange set(std::string key, std::string value) { return {std::move(key), std::move(value)}; }

class SharedPageStorage : public ::testing::Test {
protected:
    test::ScratchTestFolder scratch_{"corv-shared-storage"};
    const fs::path file_ = scratch_.path() / std::string(kSharedStorageFileName);
};

TEST(SharedStorageKeys, OnlyTheSavedMachineKeyAndTheItemsNamedAfterIt) {
    for (const std::string& key : {kKey, kAside, kKey + ".unread.2"}) EXPECT_TRUE(is_shared_storage_key(key)) << key;
    for (const std::string& key : {std::string(), std::string("corvenstead.cutters"), kKey + "x", kKey + "_old",
                                  std::string("corvenstead.leaving")}) {
        EXPECT_FALSE(is_shared_storage_key(key)) << key;
    }
}

// Two program instances are two calls here, each with its own view's copy as its seed: whatever
// one writes, the other reads, and neither copy overwrites the shared one once it exists.
TEST_F(SharedPageStorage, TwoInstancesReadAndWriteOneCopy) {
    const SharedStorageItems first_view{{kKey, "first view's record"}};
    const SharedStorageItems second_view{{kKey, "second view's record"}};

    auto first = update_shared_storage(file_, first_view, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, first_view) << "the first access starts from the view's own copy";
    ASSERT_TRUE(fs::exists(file_));

    auto second = update_shared_storage(file_, second_view, std::nullopt);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, first_view) << "later copies of other views are ignored";

    ASSERT_TRUE(update_shared_storage(file_, second_view, set(kKey, "saved in the second")).has_value());
    ASSERT_TRUE(update_shared_storage(file_, first_view, set(kAside, "set aside in the first")).has_value());
    auto seen = update_shared_storage(file_, first_view, std::nullopt);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (SharedStorageItems{{kKey, "saved in the second"}, {kAside, "set aside in the first"}}));

    auto removed = update_shared_storage(file_, {}, SharedStorageChange{kAside, std::nullopt});
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, (SharedStorageItems{{kKey, "saved in the second"}}));
    EXPECT_EQ(file_text(file_), R"({"items":{"corvenstead.cutters.ct01":"saved in the second"}})");
}

// Many processes changing their own items at once: each change is read, made and written under
// the lock, so none is lost to another's write.
TEST_F(SharedPageStorage, ConcurrentChangesOfManyProcessesAreAllKept) {
    constexpr int kProcesses = 6;
    constexpr int kChanges = 8;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = true;
            for (int c = 0; c < kChanges; ++c) {
                const std::string key = kKey + "." + std::to_string(p) + "." + std::to_string(c);
                ok = update_shared_storage(file_, {}, set(key, std::to_string(p * 100 + c))).has_value() && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto items = update_shared_storage(file_, {}, std::nullopt);
    ASSERT_TRUE(items.has_value()) << items.error();
    EXPECT_EQ(items->size(), static_cast<std::size_t>(kProcesses * kChanges));
}

// A change is made on what its caller read, in a request of its own: another process's change
// between the read and the write would be lost if the write did not carry what it was made on.
// Every process counts one item up many times; a refused count is read again and made again.
TEST_F(SharedPageStorage, ChangesMadeOnWhatWasReadAreNeverLostBetweenTheReadAndTheWrite) {
    constexpr int kProcesses = 6;
    constexpr int kCounts = 20;
    // Every process starts counting when the parent closes the pipe, so that they overlap.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(start[1]);
            char ignored = 0;
            if (::read(start[0], &ignored, 1) != 0) ::_exit(3);
            // A lock not had within its wait (six processes on a loaded machine) refuses and writes
            // nothing, which loses no count: the process asks again.
            const auto busy = [](const std::string& error) { return error == "The shared page storage is busy"; };
            for (int counted = 0; counted < kCounts;) {
                auto read = update_shared_storage(file_, {}, std::nullopt);
                if (!read && busy(read.error())) continue;
                if (!read) ::_exit(1);
                const auto found = read->find(kKey);
                const std::optional<std::string> read_as =
                    found == read->end() ? std::nullopt : std::optional<std::string>(found->second);
                const std::string next = std::to_string(read_as ? std::stoi(*read_as) + 1 : 1);
                // The page's own work between its read and its write, in which others take the lock.
                ::usleep(2000);
                auto written = update_shared_storage(file_, {}, SharedStorageChange{kKey, next, read_as});
                if (written) ++counted;
                else if (written.error() != kSharedStorageMovedText && !busy(written.error())) ::_exit(2);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "1: not read; 2: a write failed otherwise";
    }
    auto items = update_shared_storage(file_, {}, std::nullopt);
    ASSERT_TRUE(items.has_value()) << items.error();
    EXPECT_EQ(items->at(kKey), std::to_string(kProcesses * kCounts));
}

TEST_F(SharedPageStorage, AChangeMadeOnAnOlderValueIsRefusedAndWritesNothing) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> read_as;
        bool taken;
    };
    const std::vector<Case> cases{
        {"same", "same", true},
        {std::nullopt, std::nullopt, true},
        {"moved on", "read", false},
        {"added since", std::nullopt, false},
        {std::nullopt, "removed since", false},
        {"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SharedStorageItems stored{{kAside, "beside"}};
        if (c.stored) stored.emplace(kKey, *c.stored);
        std::filesystem::remove(file_);
        ASSERT_TRUE(update_shared_storage(file_, stored, std::nullopt).has_value());
        const std::string before = file_text(file_);
        auto changed = update_shared_storage(file_, {}, SharedStorageChange{kKey, "new", c.read_as});
        const std::string label = c.stored.value_or("(none)") + " read as " + c.read_as.value_or("(none)");
        EXPECT_EQ(changed.has_value(), c.taken) << label;
        if (c.taken) {
            EXPECT_EQ(changed->at(kKey), "new") << label;
        } else {
            EXPECT_EQ(changed.error(), kSharedStorageMovedText) << label;
            EXPECT_EQ(file_text(file_), before) << label;
        }
    }
}

// In a mount namespace of its own (with a user namespace where this is no administrator), a tmpfs
// at `folder`; false where the system allows neither.
bool mount_scratch_tmpfs(const fs::path& folder) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Nothing mounted here reaches the namespace the test runs in.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
}

// A data folder the system holds read-only (a disk remounted read-only after an error, say): the
// saved machines are still read, and a change fails and leaves them as they are. Before anything
// was shared there (no file, with or without a lock file: the first copy's write may be the one
// that failed), a read answers the view's own copy and writes nothing.
TEST_F(SharedPageStorage, AReadOnlyDataFolderIsStillRead) {
    struct Case {
        const char* label;
        bool shared_before;
        bool locked_before;
        SharedStorageItems read;
        std::string_view refusal;  // how a change's sentence begins, when it is the lock's
    };
    const SharedStorageItems own_copy{{kKey, "the view's own"}};
    const Case cases[] = {
        {"shared before", true, true, {{kKey, "kept"}}, ""},
        {"locked before, nothing stored", false, true, own_copy, ""},
        {"nothing shared yet", false, false, own_copy, "Cannot lock the shared page storage: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = scratch_.path() / c.label;
        fs::create_directory(folder);
        const fs::path file = folder / std::string(kSharedStorageFileName);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!mount_scratch_tmpfs(folder)) ::_exit(77);
            if (c.shared_before && !update_shared_storage(file, {}, set(kKey, "kept")).has_value()) ::_exit(2);
            if (c.locked_before && !c.shared_before) std::ofstream(fs::path(file) += ".lock");
            if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(77);
            const std::vector<fs::directory_entry> before{fs::directory_iterator(folder), {}};
            auto read = update_shared_storage(file, own_copy, std::nullopt);
            if (!read.has_value() || *read != c.read) ::_exit(3);
            const HttpAnswer answer = answer_shared_storage_request(file, R"({"seed":{"corvenstead.cutters.ct01":"x"}})");
            if (answer.status != 200) ::_exit(3);
            auto changed = update_shared_storage(file, own_copy, set(kKey, "changed"));
            if (changed.has_value() || !changed.error().starts_with(c.refusal)) ::_exit(4);
            if (std::vector<fs::directory_entry>{fs::directory_iterator(folder), {}} != before) ::_exit(5);
            if (c.shared_before && file_text(file) != R"({"items":{"corvenstead.cutters.ct01":"kept"}})") ::_exit(5);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not written; 3: not read read-only; 4: a change taken; 5: folder changed";
    }
}

TEST_F(SharedPageStorage, AFileItCannotReadIsNeverReplaced) {
    const std::vector<std::string> unreadable{
        "{not json",
        R"({"items":{"corvenstead.cutters.ct01":7}})",
        R"({"items":{"someone.else":"x"}})",
        R"({"other":{}})",
        R"(["items"])",
    };
    for (const std::string& text : unreadable) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
        auto read = update_shared_storage(file_, {{kKey, "seed"}}, std::nullopt);
        EXPECT_FALSE(read.has_value()) << text;
        auto written = update_shared_storage(file_, {}, set(kKey, "new"));
        EXPECT_FALSE(written.has_value()) << text;
        EXPECT_EQ(file_text(file_), text);
    }
}

TEST_F(SharedPageStorage, ALinkInPlaceOfTheFileOrItsLockIsNotFollowed) {
    const fs::path elsewhere = scratch_.path() / "elsewhere.json";
    std::ofstream(elsewhere) << R"({"items":{}})";
    fs::create_symlink(elsewhere, file_);
    EXPECT_FALSE(update_shared_storage(file_, {}, set(kKey, "x")).has_value());
    EXPECT_EQ(file_text(elsewhere), R"({"items":{}})");

    fs::remove(file_);
    fs::path lock = file_;
    lock += ".lock";
    fs::remove(lock);
    fs::create_symlink(scratch_.path() / "made-through-a-link", lock);
    EXPECT_FALSE(update_shared_storage(file_, {}, set(kKey, "x")).has_value());
    EXPECT_FALSE(fs::exists(scratch_.path() / "made-through-a-link"));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SharedPageStorage, AHeldLockIsWaitedFor) {
    ASSERT_TRUE(update_shared_storage(file_, {}, set(kKey, "before")).has_value());
    fs::path lock = file_;
    lock += ".lock";
    const int held = ::open(lock.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lock belongs to the parent's open file, which the child's copy would keep held.
        ::close(held);
        ::_exit(update_shared_storage(file_, {}, set(kKey, "after")).has_value() ? 0 : 1);
    }
    ::usleep(200'000);
    EXPECT_EQ(file_text(file_), R"({"items":{"corvenstead.cutters.ct01":"before"}})") << "nothing is written under another's lock";
    ::close(held);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file_text(file_), R"({"items":{"corvenstead.cutters.ct01":"after"}})");
}

TEST_F(SharedPageStorage, RequestsOfThePage) {
    struct Case {
        std::string body;
        int status;
        std::string reply;  // for 200
    };
    const std::vector<Case> cases{
        {R"({"seed":{"corvenstead.cutters.ct01":"old"}})", 200, R"({"items":{"corvenstead.cutters.ct01":"old"}})"},
        {R"({"seed":{},"key":"corvenstead.cutters.ct01.unread","value":"aside"})", 200,
         R"({"items":{"corvenstead.cutters.ct01":"old","corvenstead.cutters.ct01.unread":"aside"}})"},
        {R"({"key":"corvenstead.cutters.ct01.unread","value":null})", 200, R"({"items":{"corvenstead.cutters.ct01":"old"}})"},
        {R"({"key":"corvenstead.leaving","value":"x"})", 400, ""},
        {R"({"seed":{"corvenstead.leaving":"x"}})", 400, ""},
        {R"({"seed":{"corvenstead.cutters.ct01":1}})", 400, ""},
        {R"({"key":"corvenstead.cutters.ct01"})", 400, ""},
        {R"({"key":"corvenstead.cutters.ct01","value":5})", 400, ""},
        {R"({"key":7,"value":"x"})", 400, ""},
        {R"({"key":"corvenstead.cutters.ct01","value":"x","readAs":"not what is stored"})", 409, ""},
        {R"({"key":"corvenstead.cutters.ct01","value":"x","readAs":null})", 409, ""},
        {R"({"key":"corvenstead.cutters.ct01.unread","value":"x","readAs":7})", 400, ""},
        {R"({"key":"corvenstead.cutters.ct01.unread","value":"aside","readAs":null})", 200,
         R"({"items":{"corvenstead.cutters.ct01":"old","corvenstead.cutters.ct01.unread":"aside"}})"},
        {R"({"key":"corvenstead.cutters.ct01.unread","value":null,"readAs":"aside"})", 200,
         R"({"items":{"corvenstead.cutters.ct01":"old"}})"},
        {"[]", 400, ""},
        {"", 400, ""},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = answer_shared_storage_request(file_, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body << " -> " << answer.body;
        if (c.status == 200) {
            EXPECT_EQ(answer.body, c.reply) << c.body;
        }
    }
    EXPECT_EQ(file_text(file_), R"({"items":{"corvenstead.cutters.ct01":"old"}})") << "refused requests change nothing";
}

}  // namespace
}  // namespace corv
