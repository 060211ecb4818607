#include "updates/update_install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/file_access.hpp"
#include "common/file_digest.hpp"
#include "common/file_save.hpp"
#include "common/sha256.hpp"
#include "updates/update_signature.hpp"

extern char** environ;

namespace corv {
namespace {

std::expected<std::string, std::string> digest_through(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(system_error_text(errno));
    std::vector<char> buffer(1 << 20);
    auto read = digest_open_file(fd, buffer);
    if (!read && read.error().kind == OpenFileDigestFault::Kind::read)
        return std::unexpected(system_error_text(read.error().error));
    if (!read) return std::unexpected(std::string(kSha256Unavailable));
    return sha256_digest_hex(read->digest);
}

// Copies `from` into a new temporary file of the folder (the link fallback).
std::expected<TemporaryFile, std::string> copy_beside(const std::filesystem::path& from,
                                                      const std::filesystem::path& folder,
                                                      const std::string& prefix, mode_t mode) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return std::unexpected(system_error_text(errno));
    auto target = create_temporary_file(folder, 0600, prefix);
    if (!target) return std::unexpected(system_error_text(target.error()));
    std::vector<char> buffer(1 << 20);
    while (true) {
        const auto n = read_some(source.get(), buffer.data(), buffer.size());
        if (!n) return std::unexpected(system_error_text(n.error()));
        if (*n == 0) break;
        if (int error = write_fully(target->fd(), std::string_view(buffer.data(), *n)); error != 0) {
            return std::unexpected(system_error_text(error));
        }
    }
    if (::fchmod(target->fd(), mode) != 0 || ::fsync(target->fd()) != 0) {
        return std::unexpected(system_error_text(errno));
    }
    return std::move(*target);
}

std::string replaced_program_prefix(const std::filesystem::path& installed) {
    return "." + installed.filename().string() + ".previous-";
}

// Keeps the installed program under a temporary name beside it: a hard link, or a copy where the
// file system refuses links. It becomes `<name>.previous` only once the new program has started, so
// an update whose program cannot start leaves the earlier `<name>.previous` as it was. The name is
// marked as this process's own until then, so that an install that ends on the way (between the
// swap and the start) leaves no hidden copy of a program for good: the next one removes it.
std::expected<TemporaryFile, std::string> keep_replaced_program(const std::filesystem::path& installed, mode_t mode) {
    const std::filesystem::path folder = installed.parent_path();
    const std::string prefix = replaced_program_prefix(installed);
    remove_leftover_temporary_files(folder, prefix);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::filesystem::path candidate = folder / temporary_file_name(prefix);
        if (::link(installed.c_str(), candidate.c_str()) == 0) {
            auto adopted = adopt_temporary_file(candidate);
            if (adopted) return std::move(*adopted);
            ::unlink(candidate.c_str());
            return std::unexpected(system_error_text(adopted.error()));
        }
        if (errno == EEXIST) continue;
        if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP) {
            return std::unexpected(system_error_text(errno));
        }
        return copy_beside(installed, folder, prefix, mode);
    }
    return std::unexpected(system_error_text(EEXIST));
}

}  // namespace

uid_t SystemProcessControl::effective_user() const { return ::geteuid(); }

std::expected<void, std::string> SystemProcessControl::start_detached(const std::filesystem::path& program) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attributes) != 0) return std::unexpected(std::string("Cannot start the program"));
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string name = program.string();
    char* argv[] = {name.data(), nullptr};
    pid_t child = 0;
    const int error = ::posix_spawn(&child, name.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::unexpected(system_error_text(error));
    return {};
}

void SystemProcessControl::end_process() {
    if (end_ && end_()) ending_.store(true, std::memory_order_release);
}

std::string staged_program_prefix(const std::filesystem::path& installed_program) {
    return "." + installed_program.filename().string() + ".update-";
}

void remove_leftover_staged_programs(const std::filesystem::path& installed_program) noexcept {
    if (installed_program.empty() || !installed_program.has_filename()) return;
    try {
        remove_leftover_temporary_files(installed_program.parent_path(), staged_program_prefix(installed_program));
        remove_leftover_temporary_files(installed_program.parent_path(), replaced_program_prefix(installed_program));
    } catch (...) {
        // Without memory for the name the leftovers wait for the next preparation.
    }
}

std::filesystem::path running_program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::expected<void, UpdaterFailure> check_install_target(const std::filesystem::path& installed_program,
                                                         const ProcessControl& process) {
    auto refused = [](std::string detail) { return std::unexpected(updater_other_failure(std::move(detail))); };
    const uid_t user = process.effective_user();
    if (user == 0) return refused("the program runs as root");
    if (installed_program.empty() || !installed_program.is_absolute()) return refused("the installed program is unknown");
    struct stat program {};
    if (::lstat(installed_program.c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
        return refused("the installed program is not a regular file");
    }
    if (program.st_uid != user) return refused("the installed program belongs to another user");
    struct stat folder {};
    const std::filesystem::path parent = installed_program.parent_path();
    if (::lstat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return refused("the installed program's folder is not a folder");
    }
    if (folder.st_uid != user) return refused("the installed program's folder belongs to another user");
    if ((folder.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0) {
        return refused("the installed program's folder is shared");
    }
    return {};
}

bool program_passes_self_check(const std::filesystem::path& program, std::chrono::milliseconds limit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string name = program.string();
    std::string flag(kSelfCheckSwitch);
    char* argv[] = {name.data(), flag.data(), nullptr};
    pid_t child = 0;
    int error = 0;
    // A descriptor open for writing in a child that another thread forked just now makes the file
    // busy for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        error = ::posix_spawn(&child, name.c_str(), &actions, nullptr, argv, environ);
        if (error != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(2);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::expected<void, UpdaterFailure> install_verified_bytes(const UpdateChannel& channel, const UpdateRecord& record,
                                                           std::string_view bytes,
                                                           const std::filesystem::path& installed_program,
                                                           ProcessControl& process) {
    const InstallerExpectation expectation{channel.public_key_text, channel.platform_key, record.version,
                                           record.signature};
    if (auto verified = verify_installer_bytes(expectation, bytes); !verified) return std::unexpected(verified.error());
    if (auto target = check_install_target(installed_program, process); !target) return std::unexpected(target.error());
    auto refused = [](std::string detail) { return std::unexpected(updater_other_failure(std::move(detail))); };

    struct stat installed {};
    if (::lstat(installed_program.c_str(), &installed) != 0) return refused(system_error_text(errno));
    const mode_t mode = installed.st_mode & 07777;
    const std::filesystem::path folder = installed_program.parent_path();
    const std::string name = installed_program.filename().string();

    // Stage the new program beside the installed one and prove the bytes on disk are the signed ones.
    // It is marked as this process's own until it is in place, so that a later preparation or
    // install removes it should this process end on the way (killed during the self-check, say).
    // Its owner may write it until then: taking the mark off needs that.
    const mode_t staged_mode = mode | S_IWUSR;
    auto created = create_temporary_file(folder, 0600, staged_program_prefix(installed_program));
    if (!created) return refused("cannot stage the new program: " + system_error_text(created.error()));
    TemporaryFile staged = std::move(*created);
    if (int error = write_fully(staged.fd(), bytes); error != 0) return refused(system_error_text(error));
    if (::fsync(staged.fd()) != 0) return refused(system_error_text(errno));
    auto digest = digest_through(staged.fd());
    if (!digest) return refused(digest.error());
    if (auto same = verify_installer_digest(expectation, *digest, bytes.size()); !same) {
        return refused("the staged program differs from the signed bytes");
    }
    if (::fchmod(staged.fd(), staged_mode) != 0) return refused(system_error_text(errno));
    // A file open for writing cannot be run.
    if (int error = staged.keep_open_read_only(); error != 0) return refused(system_error_text(error));
    if (!program_passes_self_check(staged.path())) return refused("the new program failed its self-check");

    const std::filesystem::path previous = folder / (name + std::string(kPreviousProgramSuffix));
    auto kept = keep_replaced_program(installed_program, mode);
    if (!kept) return refused("cannot keep the previous program: " + kept.error());
    if (::rename(staged.path().c_str(), installed_program.c_str()) != 0) return refused(system_error_text(errno));
    staged.committed();
    if (staged_mode != mode) ::chmod(installed_program.c_str(), mode);
    sync_folder(folder);

    if (auto started = process.start_detached(installed_program); !started) {
        // The new program cannot run from here: the old one goes back in its place.
        const std::string kept_name = kept->path().filename().string();
        const bool restored = ::rename(kept->path().c_str(), installed_program.c_str()) == 0;
        // Put back, or told by its name: either way it is no leftover to remove.
        kept->committed();
        sync_folder(folder);
        std::string detail = "cannot start the new program: " + started.error();
        if (!restored) detail += "; the replaced program is kept as " + kept_name;
        return refused(std::move(detail));
    }
    // The update has happened; an older `.previous` that cannot be replaced stays.
    if (::rename(kept->path().c_str(), previous.c_str()) == 0) kept->committed();
    else kept->discard();
    sync_folder(folder);
    process.end_process();
    return {};
}

}  // namespace corv
