#pragma once
// Installing the portrait package from a .kvmp file the user already has: the open dialog over the
// main window, the extension check (before anything is read), then staging and the commit. The
// chosen file is read in place; it is never moved, changed or removed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_dialog_service.hpp"
#include "portrait/portrait_jobs.hpp"

namespace corv {

inline constexpr std::string_view kPackageDialogTitle = "Install downloaded Divererara package";
inline constexpr std::string_view kPackageDialogFilterName = "Corvenstead Divererara package";
inline constexpr std::string_view kApplicationWindowUnavailableText = "Application window unavailable";
inline constexpr std::string_view kPackageLocationUnavailableText = "Package location unavailable";
inline constexpr std::string_view kPackageChooserUnavailableText = "Package chooser unavailable";
inline constexpr std::string_view kSelectPackageFileText = "Select the downloaded .kvmp Divererara package.";
inline constexpr std::string_view kResourceInstallUnfinishedText = "Resource installation did not finish";
inline constexpr std::string_view kResourceResultUnavailableText = "Resource result unavailable";

// The open dialog: one existing file, the one filter of the single extension "kvmp".
FileDialogRequest package_dialog_request();

// Whether the file name's extension (after its last ".") is "kvmp" in any ASCII case.
bool has_package_extension(const std::filesystem::path& path);

// The import command's work, on a blocking worker (the dialog blocks it, never the command host):
// the package flag for the whole run, the prerequisites, the root, the dialog, the extension and
// the installation. The reply object ({"cancelled":true} for a cancelled dialog, else the
// installation's outcome) or the failing step's sentence.
std::expected<std::string, std::string> import_portrait_package(PortraitJobs& jobs, FileDialogFacility* dialogs,
                                                                std::string_view identifier);

}  // namespace corv
