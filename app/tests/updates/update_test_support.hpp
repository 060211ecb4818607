#pragma once
// What the update tests share: a key pair made for the run, a channel on the test hosts, an
// installed-program folder of the test's own, and a process control that records instead of
// starting programs and ending the process.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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
};

}  // namespace corv
