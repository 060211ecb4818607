#include "updates/update_install.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "common/test_file_support.hpp"
#include "update_signing.hpp"
#include "update_test_support.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// The shipped process control is ending only when its end function says the process ends: a
// window that cannot close, or a stand-in that stays open, keeps it running.
TEST(SystemProcessControl, IsEndingOnlyWhenItsEndSaysSo) {
    struct Case {
        const char* name;
        std::function<bool()> end;
        bool ending;
    };
    int asked = 0;
    const Case cases[] = {
        {"ends", [&] { return ++asked > 0; }, true},
        {"stays", [&] { return ++asked < 0; }, false},
        {"no end function", nullptr, false},
    };
    for (const Case& c : cases) {
        SystemProcessControl control(c.end);
        EXPECT_FALSE(control.ending()) << c.name;
        control.end_process();
        EXPECT_EQ(control.ending(), c.ending) << c.name;
    }
    EXPECT_EQ(asked, 2);
}

TEST_F(InstallFolder, VerifiedProgramReplacesTheInstalledOneAndStarts) {
    const std::string old_bytes = test::read_file(program);
    const std::string new_bytes = test::read_file(CORV_INSTALLER_PASSES);
    auto installed = install_verified_bytes(channel, signed_record(new_bytes), new_bytes, program, process);
    ASSERT_TRUE(installed) << installed.error().detail;
    EXPECT_EQ(test::read_file(program), new_bytes);
    EXPECT_EQ(test::read_file(previous()), old_bytes);
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
    EXPECT_EQ(process.started, std::vector<fs::path>{program});
    EXPECT_EQ(process.ends, 1);
    EXPECT_EQ(folder_names(), (std::set<std::string>{"corvenstead70u", "corvenstead70u.previous"}));

    // The next update keeps the program it replaces, not the older one.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(program.c_str(), test_program_owner(), 0), 0);
    }
    const std::string newest = new_bytes + "trailing";
    ASSERT_TRUE(install_verified_bytes(channel, signed_record(newest, "1.0.19"), newest, program, process));
    EXPECT_EQ(test::read_file(previous()), new_bytes);
    EXPECT_EQ(folder_names(), (std::set<std::string>{"corvenstead70u", "corvenstead70u.previous"}));
}

TEST_F(InstallFolder, SharedOrForeignPlacesAreNeverWritten) {
    const std::string old_bytes = test::read_file(program);
    const std::string new_bytes = test::read_file(CORV_INSTALLER_PASSES);
    struct Case {
        const char* name;
        std::function<void(InstallFolder&)> arrange;
    };
    const Case cases[] = {
        {"folder writable by the group", [](InstallFolder& f) { fs::permissions(f.folder, fs::perms(0775)); }},
        {"folder writable by others", [](InstallFolder& f) { fs::permissions(f.folder, fs::perms(0757)); }},
        {"sticky folder", [](InstallFolder& f) { fs::permissions(f.folder, fs::perms(01755)); }},
        {"program of another user", [](InstallFolder& f) { f.give_program_to_another_user(); }},
        {"running as root", [](InstallFolder& f) { f.process.user = 0; }},
        {"program is a link", [](InstallFolder& f) { f.program = f.link_to_program(); }},
    };
    for (const Case& c : cases) {
        reset_folder();
        c.arrange(*this);
        auto refused = install_verified_bytes(channel, signed_record(new_bytes), new_bytes, program, process);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind, UpdaterFailureClass::other) << c.name;
        EXPECT_EQ(test::read_file(folder / "corvenstead70u"), old_bytes) << c.name;
        EXPECT_FALSE(fs::exists(previous())) << c.name;
        EXPECT_EQ(staged_names(), 0u) << c.name;
        EXPECT_TRUE(process.started.empty()) << c.name;
        EXPECT_EQ(process.ends, 0) << c.name;
    }
}

TEST_F(InstallFolder, FailuresBeforeTheSwapLeaveTheProgramAndNoStagedFile) {
    const std::string old_bytes = test::read_file(program);
    const std::string failing = test::read_file(CORV_INSTALLER_FAILS);
    auto refused = install_verified_bytes(channel, signed_record(failing), failing, program, process);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdaterFailureClass::other);
    EXPECT_EQ(test::read_file(program), old_bytes);
    EXPECT_EQ(folder_names(), std::set<std::string>{"corvenstead70u"});
    EXPECT_TRUE(process.started.empty());

    // Bytes that no longer verify under the channel key: the signature class, nothing written.
    const std::string passing = test::read_file(CORV_INSTALLER_PASSES);
    const UpdateRecord record = signed_record(passing);
    channel.public_key_text = write_update_key_text(make_update_key_pair().public_key);
    auto rejected = install_verified_bytes(channel, record, passing, program, process);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind, UpdaterFailureClass::signature);
    EXPECT_EQ(folder_names(), std::set<std::string>{"corvenstead70u"});
}

// A program that cannot start is taken out again, and the program kept from the update before
// stays `.previous`: only an update that has happened replaces it.
TEST_F(InstallFolder, ANewProgramThatCannotStartIsRolledBack) {
    const std::string old_bytes = test::read_file(program);
    const std::string new_bytes = test::read_file(CORV_INSTALLER_PASSES);
    process.start_fails = true;
    auto refused = install_verified_bytes(channel, signed_record(new_bytes), new_bytes, program, process);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdaterFailureClass::other);
    EXPECT_EQ(test::read_file(program), old_bytes);
    EXPECT_EQ(folder_names(), std::set<std::string>{"corvenstead70u"});
    EXPECT_EQ(process.ends, 0);

    process.start_fails = false;
    ASSERT_TRUE(install_verified_bytes(channel, signed_record(new_bytes), new_bytes, program, process));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(program.c_str(), test_program_owner(), 0), 0);
    }
    process.start_fails = true;
    const std::string newest = new_bytes + "trailing";
    auto again = install_verified_bytes(channel, signed_record(newest, "1.0.19"), newest, program, process);
    ASSERT_FALSE(again);
    EXPECT_EQ(test::read_file(program), new_bytes);
    EXPECT_EQ(test::read_file(previous()), old_bytes);
    EXPECT_EQ(folder_names(), (std::set<std::string>{"corvenstead70u", "corvenstead70u.previous"}));
    EXPECT_EQ(process.ends, 1);
}

// An install killed while the new program checks itself leaves the staged program behind: the next
// install removes it, and only it.
TEST_F(InstallFolder, TheNextInstallRemovesWhatAnInstallKilledInTheSelfCheckLeft) {
    if (!folder_keeps_marks()) GTEST_SKIP() << "the test folder's file system keeps no extended attributes";
    StoppedInstall killed = install_stopped_in_self_check(program);
    kill_install(killed);
    ASSERT_FALSE(killed.staged.empty());
    EXPECT_EQ(fs::status(folder / killed.staged).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // What stays: the staged program of an install still checking it, a leftover of another
    // program in the same folder, and a file of the user's that merely looks like one.
    const fs::path other_program = folder / "corvenstead-beta";
    fs::copy_file(program, other_program);
    fs::permissions(other_program, fs::perms(0755));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(other_program.c_str(), test_program_owner(), 0), 0);
    }
    StoppedInstall other = install_stopped_in_self_check(other_program);
    kill_install(other);
    StoppedInstall running = install_stopped_in_self_check(program);
    std::ofstream(folder / ".corvenstead70u.update-MyCopy") << "the user's own";
    const std::set<std::string> staying = {other.staged, running.staged, ".corvenstead70u.update-MyCopy"};
    ASSERT_FALSE(other.staged.empty());
    ASSERT_FALSE(running.staged.empty());

    const std::string new_bytes = test::read_file(CORV_INSTALLER_PASSES);
    auto installed = install_verified_bytes(channel, signed_record(new_bytes), new_bytes, program, process);
    kill_install(running);
    ASSERT_TRUE(installed) << installed.error().detail;
    EXPECT_EQ(test::read_file(program), new_bytes);
    std::set<std::string> expected = staying;
    expected.insert({"corvenstead70u", "corvenstead70u.previous", "corvenstead-beta"});
    EXPECT_EQ(folder_names(), expected);
    EXPECT_EQ(test::read_file(folder / ".corvenstead70u.update-MyCopy"), "the user's own");
    // The program in place is no longer marked as staged.
    EXPECT_EQ(::getxattr(program.c_str(), "user.corvenstead.temporary", nullptr, 0), -1);
}

// An install that ends between putting the new program in place and starting it (killed, the
// machine off) leaves the program it replaced under its hidden name; the next install removes
// that, and an install still under way never loses its own.
TEST_F(InstallFolder, TheNextInstallRemovesTheReplacedProgramAnEndedInstallKept) {
    if (!folder_keeps_marks()) GTEST_SKIP() << "the test folder's file system keeps no extended attributes";
    // Each install runs in a process of the programs' owner, as a real one does: a leftover is only
    // ever this user's own.
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::permissions(root, fs::perms(0755));
    const auto as_owner = [&](const std::function<bool()>& step) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::geteuid() == 0 && ::setresuid(test_program_owner(), test_program_owner(), test_program_owner()) != 0)
                ::_exit(3);
            ::_exit(step() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    struct EndsOnStart final : ProcessControl {
        uid_t effective_user() const override { return test_program_owner(); }
        std::expected<void, std::string> start_detached(const std::filesystem::path&) override { ::_exit(0); }
        void end_process() override {}
    };
    const std::string old_bytes = test::read_file(program);
    const std::string new_bytes = test::read_file(CORV_INSTALLER_PASSES);
    const std::string newest = new_bytes + "trailing";

    ASSERT_EQ(as_owner([&] {
        EndsOnStart ends;
        (void)install_verified_bytes(channel, signed_record(new_bytes), new_bytes, program, ends);
        return false;
    }),
              0);
    EXPECT_EQ(test::read_file(program), new_bytes);
    std::vector<std::string> hidden;
    for (const std::string& name : folder_names()) {
        if (name.starts_with(".corvenstead70u.previous-")) hidden.push_back(name);
    }
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(test::read_file(folder / hidden.front()), old_bytes);

    ASSERT_EQ(as_owner([&] {
        return install_verified_bytes(channel, signed_record(newest, "1.0.19"), newest, program, process).has_value();
    }),
              0);
    EXPECT_EQ(test::read_file(program), newest);
    EXPECT_EQ(test::read_file(previous()), new_bytes);
    EXPECT_EQ(folder_names(), (std::set<std::string>{"corvenstead70u", "corvenstead70u.previous"}));
    // The program kept as .previous is no temporary file any more.
    EXPECT_EQ(::getxattr(previous().c_str(), "user.corvenstead.temporary", nullptr, 0), -1);
}

TEST(SelfCheck, ExitStatusAndTimeLimit) {
    EXPECT_TRUE(program_passes_self_check(CORV_INSTALLER_PASSES));
    EXPECT_FALSE(program_passes_self_check(CORV_INSTALLER_FAILS));
    EXPECT_FALSE(program_passes_self_check("/nonexistent/program"));
    // A program that never ends is stopped at the limit.
    const test::ScratchTestFolder scratch("corv-self-check");
    const fs::path script = scratch.path() / "never-ends";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(script, fs::perms(0700));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(program_passes_self_check(script, std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace corv
