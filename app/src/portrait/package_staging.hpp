#pragma once
// Staging a portrait package file: the file is recognised as the current package (its pinned length
// and digest) or else checked against the earlier package's manifest, read through its size limit
// as exactly one gzip member holding a tar stream, and every entry is extracted into a fresh
// staging folder of the package root while it is counted and hashed against its pin. Nothing but
// the pinned files may be in it, nothing but zeros after the last entry, nothing after the member.

#include "portrait/package_pins.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace corv {

inline constexpr std::uint64_t kMaxPackageFileBytes = 260'000'000;
inline constexpr std::size_t kMaxTrailingZeroBytes = 16'384;

// A verified staging folder; dropping it removes the folder and everything in it (after a commit
// has moved the folder away there is nothing left to remove).
class StagedPackage {
public:
    StagedPackage(std::filesystem::path root, std::filesystem::path folder, Pins pins)
        : root_(std::move(root)), folder_(std::move(folder)), pins_(std::move(pins)) {}
    ~StagedPackage();
    StagedPackage(StagedPackage&& other) noexcept;
    StagedPackage& operator=(StagedPackage&&) = delete;
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }
    const std::filesystem::path& folder() const noexcept { return folder_; }
    const Pins& pins() const noexcept { return pins_; }
    // The folder has been moved away: nothing is removed on drop.
    void release_folder() noexcept { folder_.clear(); }

private:
    std::filesystem::path root_;
    std::filesystem::path folder_;
    Pins pins_;
};

// Fails with the package sentence for anything in the file that is not exactly the pinned files,
// and with the install sentence when the file cannot be read or the staging folder written. No
// staging folder is left behind on failure.
std::expected<StagedPackage, std::string> stage_portrait_package(const std::filesystem::path& root,
                                                                 const std::filesystem::path& package_file,
                                                                 const PortraitPins& pins);

}  // namespace corv
