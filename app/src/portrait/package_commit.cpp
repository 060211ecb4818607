/*
 * Opens a package operation, turns a staged package into the installed one by renaming folders,
 * and writes the result as JSON. A caller first takes the operation from open_package_operation
 * and keeps it while it works, then passes its root to run_package_install_task, and gives what
 * comes back to install_outcome_reply. Failures travel as sentences in std::expected, so an
 * InstallOutcome exists only for a run that ended with a valid package in place.
 */
#include "portrait/package_commit.hpp"

#include "common/failure.hpp"
#include "common/folder_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "portrait/package_folder.hpp"
#include "portrait/runtime_prerequisites.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>

namespace corv {
namespace {

// Returns 0 on success, as rename does. A rename does not copy between filesystems, so both paths
// must lie on the same one.
int move_folder(int (*move)(const char*, const char*), const std::filesystem::path& from,
                const std::filesystem::path& to) {
    return move != nullptr ? move(from.c_str(), to.c_str()) : std::rename(from.c_str(), to.c_str());
}

}  // namespace

std::string write_install_outcome(const InstallOutcome& outcome) {
    // Members in ascending byte order of their names, as every object the host builds.
    std::string out = std::string("{\"alreadyInstalled\":") + (outcome.already_installed ? "true" : "false");
    out += std::string(",\"installed\":") + (outcome.installed ? "true" : "false");
    out += ",\"packageId\":";
    // The id is the only free text here, so it alone goes through the JSON string writer; the
    // other members are literal true or false.
    append_json_string(out, outcome.package_id);
    out += std::string(",\"previousInvalidCopyPreserved\":") + (outcome.previous_invalid_copy_preserved ? "true" : "false");
    return out + "}";
}

std::expected<std::string, std::string> install_outcome_reply(const std::expected<InstallOutcome, std::string>& outcome,
                                                              std::string_view unavailable) {
    if (!outcome) return std::unexpected(outcome.error());
    try {
        return write_install_outcome(*outcome);
    } catch (...) {
        return fail(unavailable);
    }
}

std::expected<PackageOperation, std::string> open_package_operation(PortraitJobs& jobs, std::string_view identifier) {
    // The flag is taken before any other step, and as a local it is destroyed on each early return
    // below.
    auto hold = begin_package_operation(jobs);
    if (!hold) return std::unexpected(std::move(hold.error()));
    if (auto runtime = check_visual_cpp_runtime(); !runtime) return std::unexpected(std::move(runtime.error()));
    // Sharing ownership keeps this settings object alive for the whole operation, even if jobs is
    // given another one meanwhile.
    std::shared_ptr<const PortraitPackageSettings> settings = jobs.package_settings;
    auto root = package_settings_root(*settings, identifier);
    if (!root) return std::unexpected(std::move(root.error()));
    return PackageOperation{std::move(*hold), std::move(settings), std::move(*root)};
}

std::expected<InstallOutcome, std::string> commit_staged_package(StagedPackage staged, const PackageMoves& moves) {
    // The staged folder is removed on every return that did not move it into place.
    if (auto root = check_plain_entry(staged.root(), PlainEntryKind::folder); !root) return std::unexpected(root.error());
    // The staged files are checked against their pins before the installed copy is touched, so a
    // bad staging leaves that copy as it was.
    if (auto verified = verify_package_folder(staged.folder(), staged.pins()); !verified) {
        return std::unexpected(verified.error());
    }
    const std::filesystem::path target = installed_package_folder(staged.root(), staged.pins());
    InstallOutcome outcome{staged.pins().package_id, true, false, false};

    struct stat info {};
    // lstat does not follow links, so a dangling link under the target name counts as present and
    // is refused by the kind check below.
    if (::lstat(target.c_str(), &info) != 0) {
        if (move_folder(moves.staged_into_place, staged.folder(), target) != 0) return fail(kPackageInstallFailedText);
        // From here the folder belongs to the installation, and the staged object must no longer
        // remove it.
        staged.release_folder();
        return outcome;
    }
    if (auto plain = check_plain_entry(target, PlainEntryKind::folder); !plain) return std::unexpected(plain.error());
    if (verify_package_folder(target, staged.pins())) {
        outcome.already_installed = true;
        return outcome;
    }

    // Set the invalid copy aside. POSIX renames a folder onto an empty one in one step, so the
    // set-aside name is never free between making it and moving the copy onto it. Until then the
    // folder is empty and goes on every failure: left behind, it would stand in the root as a
    // preserved copy.
    std::string aside = (staged.root() / "portrait-previous-invalid-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so aside names the real folder afterwards.
    if (::mkdtemp(aside.data()) == nullptr) return fail(kPackageInstallFailedText);
    const std::optional<std::filesystem::path> kept_aside =
        keep_new_folder(aside.c_str(), [&]() -> std::optional<std::filesystem::path> {
            std::filesystem::path path = aside;
            if (path.parent_path() != staged.root()) return std::nullopt;
            return path;
        });
    if (!kept_aside) {
        remove_empty_folder(aside.c_str());
        return fail(kPackageInstallFailedText);
    }
    const std::filesystem::path& aside_path = *kept_aside;
    if (std::rename(target.c_str(), aside.c_str()) != 0) {
        remove_empty_folder(aside.c_str());
        return fail(kPackageInstallFailedText);
    }
    if (move_folder(moves.staged_into_place, staged.folder(), target) != 0) {
        // If the old copy returns to its name, nothing has changed and the ordinary failure is
        // reported. Otherwise it stays under the set-aside name, and the other sentence says so.
        if (move_folder(moves.set_aside_back, aside_path, target) == 0) return fail(kPackageInstallFailedText);
        return fail(kPreviousCopyPreservedText);
    }
    staged.release_folder();
    outcome.previous_invalid_copy_preserved = true;
    return outcome;
}

std::expected<InstallOutcome, std::string> run_package_install_task(const std::filesystem::path& root,
                                                                    const std::filesystem::path& package_file,
                                                                    const PortraitPins& pins) {
    auto staged = stage_portrait_package(root, package_file, pins);
    if (!staged) return std::unexpected(std::move(staged.error()));
    // Ownership moves into the commit, which therefore also handles the staged folder's removal.
    return commit_staged_package(std::move(*staged));
}

}  // namespace corv
