/*
 * Turns the user's choice of a file into an installation and a reply text. import_portrait_package
 * first opens the package operation, then runs the dialog through pick_package_file_task, checks
 * the name's extension, and only then reads the pins and runs the install task. A step that fails
 * ends the run with its own sentence, while a cancelled dialog ends it as a success with its own
 * reply.
 */
#include "portrait/package_import.hpp"

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/file_dialogs.hpp"
#include "portrait/package_commit.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// The chosen path, none for a cancelled dialog, or the chooser's sentence.
std::expected<std::optional<fs::path>, std::string> pick_package_file_task(FileDialogFacility* dialogs) {
    // Checked before anything else, so a null facility is never called and a missing window gets
    // the window's sentence, not the chooser's.
    if (dialogs == nullptr || !dialogs->main_window_available()) return fail(kApplicationWindowUnavailableText);
    FileDialogPicks picked = fail(kPackageChooserUnavailableText);
    try {
        picked = dialogs->pick(package_dialog_request());
    } catch (...) {
        return fail(kPackageChooserUnavailableText);
    }
    if (!picked) {
        // The window went while the dialog was being set up; any other failure delivered nothing.
        if (picked.error() == kMainWindowUnavailableText) return fail(kApplicationWindowUnavailableText);
        return fail(kPackageChooserUnavailableText);
    }
    // An empty optional keeps cancelling apart from failing: the caller answers it with a reply
    // object, not an error.
    if (std::holds_alternative<FileDialogCancelled>(*picked)) return std::optional<fs::path>();
    // The facility leaves out a choice that is no local file.
    const auto& paths = std::get<std::vector<fs::path>>(*picked);
    if (paths.empty() || paths.front().empty()) return fail(kPackageLocationUnavailableText);
    return std::optional<fs::path>(paths.front());
}

}  // namespace

FileDialogRequest package_dialog_request() {
    FileDialogRequest request;
    request.save = false;
    request.selection = FileDialogSelection::one_file;
    request.title = std::string(kPackageDialogTitle);
    request.filter_name = std::string(kPackageDialogFilterName);
    request.extensions = {"kvmp"};
    return request;
}

bool has_package_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    // The 5 counts the dot and four letters: "set.KVMP" has size 8 and its last dot at 3, so 8 - 3
    // = 5 passes, while "set.kvmp.gz" leaves 3 and is refused.
    if (dot == std::string::npos || name.size() - dot != 5) return false;
    return equal_ignoring_ascii_case(std::string_view(name).substr(dot + 1), "kvmp");
}

std::expected<std::string, std::string> import_portrait_package(PortraitJobs& jobs, FileDialogFacility* dialogs,
                                                                std::string_view identifier) {
    auto operation = open_package_operation(jobs, identifier);
    if (!operation) return std::unexpected(std::move(operation.error()));
    const PortraitPackageSettings& settings = *operation->settings;
    const std::filesystem::path& root = operation->root;

    auto chosen = pick_package_file_task(dialogs);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!*chosen) return std::string("{\"cancelled\":true}");
    if (!has_package_extension(**chosen)) return fail(kSelectPackageFileText);

    std::expected<InstallOutcome, std::string> outcome = fail(kResourceInstallUnfinishedText);
    // Reading the pins is inside the block too, so an exception from either step becomes the
    // unfinished sentence and does not leave this function.
    try {
        auto pins = package_settings_pins(settings);
        if (!pins) return std::unexpected(std::move(pins.error()));
        outcome = run_package_install_task(root, **chosen, *pins);
    } catch (...) {
        outcome = fail(kResourceInstallUnfinishedText);
    }
    return install_outcome_reply(outcome, kResourceResultUnavailableText);
}

}  // namespace corv
