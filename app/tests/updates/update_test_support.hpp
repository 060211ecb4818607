#pragma once
// What the update tests share: a key pair made for the run, a channel on the test hosts, an
// installed-program folder of the test's own, and a process control that records instead of
// starting programs and ending the process.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/test_file_support.hpp"
#include "update_signing.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_install.hpp"
#include "updates/update_manifest.hpp"

namespace corv {

// Files the tests make belong to this user: when the tests run as root, to a made-up one, since
// the install step never replaces a program that root owns.
inline uid_t test_program_owner() { return ::geteuid() == 0 ? 4242 : ::geteuid(); }

struct RecordingProcess final : ProcessControl {
    uid_t user = test_program_owner();
    bool start_fails = false;
    std::vector<std::filesystem::path> started;
    std::atomic<int> ends{0};  // the command tests read it while the blocking pool writes
    bool stays = false;        // the process keeps running once asked to end

    uid_t effective_user() const override { return user; }
    std::expected<void, std::string> start_detached(const std::filesystem::path& program) override {
        if (start_fails) return std::unexpected(std::string("cannot start"));
        started.push_back(program);
        return {};
    }
    void end_process() override { ++ends; }
    bool ending() const override { return ends > 0 && !stays; }
};

inline const UpdateKeyPair& run_key_pair() {
    static const UpdateKeyPair pair = make_update_key_pair();
    return pair;
}

inline UpdateChannel test_update_channel() {
    return make_update_channel("updates.test", "releases.test", write_update_key_text(run_key_pair().public_key));
}

inline UpdateRecord signed_record(std::string_view installer, std::string version = "1.0.18") {
    UpdateRecord record;
    record.version = version;
    record.url = "https://updates.test/generator/corvenstead70u-" + version + ".bin";
    record.signature = sign_update_installer(run_key_pair(), native_platform_key(), version, installer);
    return record;
}

class InstallFolder : public ::testing::Test {
public:
    test::ScratchTestFolder scratch{"corv-update-install"};
    std::filesystem::path root = scratch.path() / "install";
    std::filesystem::path folder = root / "bin";
    std::filesystem::path program = folder / "corvenstead70u";
    UpdateChannel channel = test_update_channel();
    RecordingProcess process;

    void SetUp() override { reset_folder(); }

    // A fresh per-user installation: the folder 0755 and the program 0755, both the owner's.
    void reset_folder() {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(folder);
        program = folder / "corvenstead70u";
        std::ofstream(program, std::ios::binary) << "#!/bin/sh\n# the installed program, version 1.0.17\n";
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(folder.c_str(), test_program_owner(), 0), 0);
            EXPECT_EQ(::chown(program.c_str(), test_program_owner(), 0), 0);
        }
        process.user = test_program_owner();
        process.start_fails = false;
        process.started.clear();
        process.ends = 0;
    }
    void give_program_to_another_user() {
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(program.c_str(), test_program_owner() + 1, 0), 0);
        } else {
            process.user = test_program_owner() + 1;  // then the folder is foreign as well
        }
    }
    std::filesystem::path link_to_program() {
        const std::filesystem::path link = folder / "corvenstead-link";
        std::filesystem::create_symlink(program, link);
        return link;
    }
    std::filesystem::path previous() const { return folder / "corvenstead70u.previous"; }
    std::set<std::string> folder_names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
        return names;
    }
    std::size_t staged_names() const {
        std::size_t count = 0;
        for (const std::string& name : folder_names()) count += name.starts_with(".") ? 1 : 0;
        return count;
    }

    // Whether the folder's file system keeps the extended attributes a staged file is marked with.
    bool folder_keeps_marks() const {
        const std::filesystem::path probe = folder / "probe";
        std::ofstream(probe) << "";
        const bool marks = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
        std::filesystem::remove(probe);
        return marks;
    }

    // An install of `target` in another process, stopped in the new program's self-check: a shell
    // script that reports its process id and then waits. `check` is that waiting self-check,
    // `staged` the name of the staged file; both empty when the install never got there.
    struct StoppedInstall {
        pid_t install = -1;
        pid_t check = -1;
        std::string staged;
    };
    StoppedInstall install_stopped_in_self_check(const std::filesystem::path& target) {
        StoppedInstall stopped;
        const std::filesystem::path reported = scratch.path() / ("self-check-" + std::to_string(++installs_started));
        const std::string waiting = std::string("#!/bin/sh\nif [ \"$1\" = ") + std::string(kSelfCheckSwitch) +
                                    " ]; then echo $$ > '" + reported.string() + ".part' && mv '" +
                                    reported.string() + ".part' '" + reported.string() +
                                    "'; exec sleep 20; fi\nexit 0\n";
        stopped.install = ::fork();
        if (stopped.install == 0) {
            (void)install_verified_bytes(channel, signed_record(waiting), waiting, target, process);
            ::_exit(0);
        }
        for (int wait = 0; wait < 1000 && !std::filesystem::exists(reported); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string pid = test::read_file(reported);
        if (pid.empty()) {
            ADD_FAILURE() << "the install never reached the self-check";
            return stopped;
        }
        stopped.check = static_cast<pid_t>(std::stol(pid));
        // Known by its bytes: each stopped install's script reports to a file of its own. (A forked
        // process draws the same random names as the one before it, so a name may come again.)
        for (const std::string& name : folder_names()) {
            if (name.starts_with("." + target.filename().string() + ".update-") &&
                test::read_file(folder / name) == waiting) {
                stopped.staged = name;
            }
        }
        return stopped;
    }
    // Ends the stopped install as a user ending the program would, and its self-check after it.
    static void kill_install(StoppedInstall& stopped) {
        if (stopped.install > 0) {
            ::kill(stopped.install, SIGKILL);
            ::waitpid(stopped.install, nullptr, 0);
            stopped.install = -1;
        }
        if (stopped.check > 0) {
            ::kill(stopped.check, SIGKILL);
            stopped.check = -1;
        }
    }

private:
    int installs_started = 0;
};

}  // namespace corv
