#pragma once
// Committing a staged portrait package into its installed folder: a verified installation is kept
// as it is, an invalid one is set aside (never removed) before the staged folder takes its name,
// and a failed move puts the set-aside copy back.

#include "portrait/package_staging.hpp"
#include "portrait/portrait_jobs.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corv {

inline constexpr std::string_view kPreviousCopyPreservedText =
    "Resource installation failed; the previous copy is preserved for recovery.";

struct InstallOutcome {
    std::string package_id;
    bool installed = false;
    bool already_installed = false;
    bool previous_invalid_copy_preserved = false;
};

// The page's object: exactly alreadyInstalled, installed, packageId, previousInvalidCopyPreserved (in
// ascending order of the names).
std::string write_install_outcome(const InstallOutcome& outcome);

// The page's answer to an installation that has ended: its failure, or its outcome's object; a fault
// while the object is written answers `unavailable`.
std::expected<std::string, std::string> install_outcome_reply(const std::expected<InstallOutcome, std::string>& outcome,
                                                              std::string_view unavailable);

// How folders are moved (rename(2) unless a test injects a fault).
struct PackageMoves {
    int (*staged_into_place)(const char* from, const char* to) = nullptr;  // null: rename
    int (*set_aside_back)(const char* from, const char* to) = nullptr;      // null: rename
};

std::expected<InstallOutcome, std::string> commit_staged_package(StagedPackage staged, const PackageMoves& moves = {});

// An import or a download from its start: the package flag, held for the whole run, the runtime
// prerequisites, then the settings in force and their package root.
struct PackageOperation {
    PortraitFlagHold hold;
    std::shared_ptr<const PortraitPackageSettings> settings;
    std::filesystem::path root;
};

std::expected<PackageOperation, std::string> open_package_operation(PortraitJobs& jobs, std::string_view identifier);

// An installation from a package file, as the import and the download run it on a blocking worker:
// staging, then the commit. The package file is only read.
std::expected<InstallOutcome, std::string> run_package_install_task(const std::filesystem::path& root,
                                                                    const std::filesystem::path& package_file,
                                                                    const PortraitPins& pins);

}  // namespace corv
