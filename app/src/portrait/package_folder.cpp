#include "portrait/package_folder.hpp"

#include "common/failure.hpp"
#include "common/file_access.hpp"
#include "common/local_data_folder.hpp"
#include "common/sha256.hpp"
#include "portrait/block_relay.hpp"
#include "portrait/runtime_prerequisites.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace corv {
namespace {

constexpr std::size_t kVerifyReadBlock = 65'536;
constexpr std::size_t kVerifyRelayBlock = 16 * kVerifyReadBlock;
constexpr std::size_t kVerifyRelaySlots = 4;

bool plain_kind(const struct stat& info, PlainEntryKind wanted) {
    return wanted == PlainEntryKind::folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

// Why a package folder did not verify. Who reads the answer decides what it means: the installer
// has just written the folder, so an entry gone or of an odd kind there is a write that failed;
// before a portrait run the folder is the user's installation, and the same finding means that the
// resources are gone or were tampered with, which no free disk space mends.
enum class FolderFault : std::uint8_t {
    absent,   // the folder, a pinned file or a folder on its path is not there
    odd,      // an entry is a link or of the wrong kind, or its attributes or the folder cannot be read
    altered,  // an entry that is not pinned, a size or digest other than the pin, a failed read
};

std::unexpected<FolderFault> fault(FolderFault kind) {
    return std::unexpected(kind);
}

// The attribute read that failed found nothing under the name (or a file where a folder lies on
// the way to it); any other failure leaves the entry unreadable.
FolderFault stat_fault() {
    return errno == ENOENT || errno == ENOTDIR ? FolderFault::absent : FolderFault::odd;
}

// check_plain_entry for a name inside an open folder.
std::expected<void, FolderFault> plain_entry_at(int folder, const char* name, PlainEntryKind wanted) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fault(stat_fault());
    if (!plain_kind(info, wanted)) return fault(FolderFault::odd);
    return {};
}

// Opens a folder that passed its check, never through a link.
UniqueFd open_folder_at(int folder, const char* name) {
    return UniqueFd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct PinnedSets {
    std::set<std::string> files;
    std::set<std::string> folders;  // every ancestor of a pinned file
};

PinnedSets pinned_sets(const Pins& pins) {
    PinnedSets sets;
    for (const Pin& pin : pins.files) {
        sets.files.insert(pin.path);
        for (std::size_t slash = pin.path.find('/'); slash != std::string::npos; slash = pin.path.find('/', slash + 1)) {
            sets.folders.insert(pin.path.substr(0, slash));
        }
    }
    return sets;
}

// Every entry under the folder, in listing order, must be a pinned file or a folder on a pinned
// path. `folder` is consumed.
std::expected<void, FolderFault> walk_package_tree(int folder, const std::string& prefix, const PinnedSets& sets,
                                                   unsigned depth) {
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return fault(FolderFault::altered);
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{listing};
    std::vector<std::string> subfolders;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return fault(FolderFault::altered);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat info {};
        if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fault(stat_fault());
        if (S_ISDIR(info.st_mode)) {
            if (!sets.folders.contains(relative)) return fault(FolderFault::altered);
            subfolders.push_back(name);
        } else if (S_ISREG(info.st_mode)) {
            if (!sets.files.contains(relative)) return fault(FolderFault::altered);
        } else {
            return fault(FolderFault::odd);
        }
    }
    // Pinned paths are at most 179 bytes, so no pinned folder lies deeper than this.
    if (depth > 90) return fault(FolderFault::altered);
    for (const std::string& name : subfolders) {
        UniqueFd child = open_folder_at(::dirfd(listing), name.c_str());
        if (child.get() < 0) return fault(stat_fault());
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        if (auto walked = walk_package_tree(child.release(), relative, sets, depth + 1); !walked) return walked;
    }
    return {};
}

// One pinned file: the folders on its path and the file itself plain, then its size and digest.
std::expected<void, FolderFault> verify_pinned_entry(int package, const Pin& pin) {
    std::vector<UniqueFd> folders;
    int at = package;
    std::size_t start = 0;
    for (std::size_t slash = pin.path.find('/'); slash != std::string::npos; slash = pin.path.find('/', start)) {
        const std::string name = pin.path.substr(start, slash - start);
        if (auto plain = plain_entry_at(at, name.c_str(), PlainEntryKind::folder); !plain) return plain;
        folders.push_back(open_folder_at(at, name.c_str()));
        if (folders.back().get() < 0) return fault(stat_fault());
        at = folders.back().get();
        start = slash + 1;
    }
    const std::string name = pin.path.substr(start);
    if (auto plain = plain_entry_at(at, name.c_str(), PlainEntryKind::file); !plain) return plain;
    const UniqueFd file(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return fault(FolderFault::altered);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != pin.bytes) {
        return fault(FolderFault::altered);
    }
    // A file of several relay blocks is hashed on the relay's thread while its next blocks are read:
    // the copy out of the page cache is then no longer added to the hash's time. A relay block is
    // filled by several reads, so that the two threads hand over once a megabyte, not once a read.
    Sha256Hasher hasher;
    std::uint64_t total = 0;
    BlockRelay relay(kVerifyRelayBlock, kVerifyRelaySlots, pin.bytes > 2 * kVerifyRelayBlock);
    auto read = relay.run(
        [&](std::uint8_t* into, std::size_t room) -> std::expected<std::size_t, std::string> {
            std::size_t filled = 0;
            while (filled < room) {
                const auto got = read_some(file.get(), reinterpret_cast<char*>(into + filled),
                                           std::min(kVerifyReadBlock, room - filled));
                if (!got) return fail(kPackageRefusedText);
                if (*got == 0) break;
                total += *got;
                // A file that grows while it is read is not the pinned file.
                if (total > pin.bytes) return fail(kPackageRefusedText);
                filled += *got;
            }
            return filled;
        },
        [&](const std::uint8_t* data, std::size_t length) {
            hasher.update(std::span<const std::uint8_t>(data, length));
            return true;
        });
    if (!read) return fault(FolderFault::altered);
    auto digest = hasher.finish_hex();
    if (total != pin.bytes || !digest || *digest != pin.sha256) return fault(FolderFault::altered);
    return {};
}

std::expected<void, FolderFault> check_package_folder(const std::filesystem::path& folder, const Pins& pins) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fault(stat_fault());
    if (!plain_kind(info, PlainEntryKind::folder)) return fault(FolderFault::odd);
    UniqueFd package(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (package.get() < 0) return fault(stat_fault());
    const PinnedSets sets = pinned_sets(pins);
    {
        // The walk consumes its own descriptor of the folder.
        const int walk = ::dup(package.get());
        if (walk < 0) return fault(FolderFault::odd);
        if (auto walked = walk_package_tree(walk, "", sets, 0); !walked) return walked;
    }
    for (const Pin& pin : pins.files) {
        if (auto verified = verify_pinned_entry(package.get(), pin); !verified) return verified;
    }
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_package_root(std::string_view identifier) {
    auto data = local_data_folder(identifier);
    if (!data) return fail(kResourceLocationUnavailableText);
    return *data / "PortraitPackages";
}

std::expected<void, std::string> check_plain_entry(const std::filesystem::path& path, PlainEntryKind wanted) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !plain_kind(info, wanted)) return fail(kPackageInstallFailedText);
    return {};
}

std::expected<void, std::string> verify_package_folder(const std::filesystem::path& folder, const Pins& pins) {
    auto checked = check_package_folder(folder, pins);
    if (!checked) return fail(checked.error() == FolderFault::altered ? kPackageRefusedText : kPackageInstallFailedText);
    return {};
}

std::expected<Pins, std::string> select_installed_manifest(const std::filesystem::path& root,
                                                           const PortraitPins& pins) {
    struct stat info {};
    const bool current = ::lstat((root / std::string(kCurrentPackageId)).c_str(), &info) == 0;
    const Pins& chosen = current ? pins.current : pins.earlier;
    if (auto valid = validate_pins(chosen); !valid) return std::unexpected(valid.error());
    return chosen;
}

std::filesystem::path installed_package_folder(const std::filesystem::path& root, const Pins& pins) {
    return root / (pins.package_id == kCurrentPackageId ? std::string(kCurrentPackageId) : std::string(kEarlierPackageId));
}

std::expected<PackageStatus, std::string> query_package_status(const std::filesystem::path& root,
                                                               const PortraitPins& pins) {
    auto manifest = select_installed_manifest(root, pins);
    if (!manifest) return std::unexpected(manifest.error());
    PackageStatus status;
    status.package_id = manifest->package_id;
    for (const Pin& pin : manifest->files) status.bytes += pin.bytes;
    const std::filesystem::path target = installed_package_folder(root, *manifest);
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
        status.state = "missing";
    } else {
        status.state = verify_package_folder(target, *manifest) ? "installed" : "invalid";
    }
    return status;
}

std::expected<std::filesystem::path, std::string> resolve_portrait_assets(const std::filesystem::path& root,
                                                                          const PortraitPins& pins) {
    auto manifest = select_installed_manifest(root, pins);
    if (!manifest) return std::unexpected(manifest.error());
    const std::filesystem::path target = installed_package_folder(root, *manifest);
    if (auto checked = check_package_folder(target, *manifest); !checked) {
        // Nothing is written here: what is not there was never installed or has gone since, and
        // anything else wrong in the folder is damage that a fresh package mends.
        return fail(checked.error() == FolderFault::absent ? kPortraitResourcesMissingText : kPackageRefusedText);
    }
    return target / "MI02_Assets";
}

}  // namespace corv
