#pragma once
// Installed portrait packages: which manifest applies to a package root, whether a package folder
// holds exactly its pinned files (checked before every portrait run), the package's state for the
// status query, and the engine's asset folder of a verified installation.

#include "portrait/package_pins.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corv {

inline constexpr std::string_view kResourceLocationUnavailableText = "Resource location unavailable";

// PortraitPackages in the application's local data folder (not created here); "Resource location
// unavailable" when no data folder can be determined.
std::expected<std::filesystem::path, std::string> resolve_package_root(std::string_view identifier);

enum class PlainEntryKind : std::uint8_t { folder, file };

// The path's own attributes, links not followed: a link, or an object of the other kind (a FIFO,
// socket or device is never a file), gives the install sentence, as does a path that cannot be read.
std::expected<void, std::string> check_plain_entry(const std::filesystem::path& path, PlainEntryKind wanted);

// The folder holds exactly the pinned files and the folders on their paths, each file of its pinned
// size and digest. A link, an unreadable or wrong-kind entry, or a missing pinned file gives the
// install sentence; anything unpinned, or a size or digest other than the pin, the package sentence.
std::expected<void, std::string> verify_package_folder(const std::filesystem::path& folder, const Pins& pins);

// The current manifest when the root holds an object named after the current package (of any
// kind), else the earlier one; either is validated first.
std::expected<Pins, std::string> select_installed_manifest(const std::filesystem::path& root, const PortraitPins& pins);

// The folder of the root that a package of `pins` is installed in.
std::filesystem::path installed_package_folder(const std::filesystem::path& root, const Pins& pins);

struct PackageStatus {
    std::string state;  // "installed", "missing" or "invalid"
    std::string package_id;
    std::string source = "optional-package";
    std::uint64_t bytes = 0;  // the manifest's file sizes summed
    bool private_only = true;
};

// Only a manifest failure fails; a missing or damaged installation is a state.
std::expected<PackageStatus, std::string> query_package_status(const std::filesystem::path& root,
                                                               const PortraitPins& pins);

// The MI02_Assets folder of the verified installation, or the failing step's sentence. The check is
// of what the user has installed, not of a write: an installation or a pinned file that is not there
// gives the resources sentence, and an installation damaged in any other way the package sentence.
std::expected<std::filesystem::path, std::string> resolve_portrait_assets(const std::filesystem::path& root,
                                                                          const PortraitPins& pins);

}  // namespace corv
