#include "common/file_save.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "common/json.hpp"
#include "common/utf8_text.hpp"

namespace corv {

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)) {
    other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void TemporaryFile::discard() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    file_.reset();
}

void TemporaryFile::committed() noexcept {
    path_.clear();
    file_.reset();
}

std::string temporary_file_name() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(engine)]);
    return name;
}

std::expected<TemporaryFile, int> create_temporary_file(const std::filesystem::path& folder, mode_t mode) {
    // A clash with an existing name draws a new one; the bound only guards against a folder that
    // answers EEXIST for everything.
    constexpr int kAttempts = 256;
    int error = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::filesystem::path path = folder / temporary_file_name();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return TemporaryFile(UniqueFd(fd), std::move(path));
        error = errno;
        if (error != EEXIST && error != EINTR) break;
    }
    return std::unexpected(error);
}

namespace {

// The folder the temporary file goes into; nothing for a root or an empty path.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& destination) {
    if (destination.empty() || !destination.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = destination.parent_path();
    if (parent.empty()) parent = ".";
    return parent;
}

int rename_keeping_existing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return error;
    // File systems without the flag: a hard link fails as well when the name exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::expected<TemporaryFile, std::string> save_file_atomically(const std::filesystem::path& destination,
                                                               std::span<const char> bytes, std::uint64_t limit) {
    if (bytes.size() > limit) return std::unexpected(std::string(kFileTooLargeText));
    const auto folder = parent_folder(destination);
    if (!folder) return std::unexpected(std::string("Invalid file location"));
    auto temporary = create_temporary_file(*folder, 0666);
    if (!temporary) return std::unexpected("Cannot save here: " + system_error_text(temporary.error()));

    if (const int error = write_fully(temporary->fd(), std::string_view(bytes.data(), bytes.size())); error != 0) {
        std::string text = system_error_text(error) + " at path " + temporary->path().string();
        temporary->discard();
        return std::unexpected(std::move(text));
    }
    if (::fsync(temporary->fd()) != 0) {
        std::string text = system_error_text(errno);
        temporary->discard();
        return std::unexpected(std::move(text));
    }
    return std::move(*temporary);
}

std::expected<void, std::string> replace_destination_file(TemporaryFile temporary,
                                                          const std::filesystem::path& destination,
                                                          ExistingDestination existing) {
    // Taken before the rename: once the file is replaced, nothing here may fail for want of memory,
    // so that every file this replaces is answered as replaced.
    const auto folder = parent_folder(destination);
    int error = 0;
    if (existing == ExistingDestination::keep) {
        error = rename_keeping_existing(temporary.path(), destination);
    } else if (::rename(temporary.path().c_str(), destination.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        temporary.discard();
        return std::unexpected("Cannot replace destination: " + system_error_text(error));
    }
    temporary.committed();
    // Makes the rename itself durable.
    if (folder) sync_folder(*folder);
    return {};
}

nlohmann::json saved_path_answer(const std::filesystem::path& destination) {
    return nlohmann::json(utf8_lossy(destination.native()));
}

}  // namespace corv
