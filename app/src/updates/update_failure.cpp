/*
 * Builds the fixed failure values of the update commands, writes them as JSON, and sorts the
 * updater's own failures into them. The named functions each pair a code from update_codes with
 * one text for the user, by way of make. Some of them share a code and differ only in the text, so
 * a caller that compares codes cannot tell those apart. The two map functions look at the
 * failure's kind alone and drop its detail. No state is held here, so the calls may come in any
 * order.
 */
#include "updates/update_failure.hpp"

#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

// Copies both views into strings the result owns, so the failure does not depend on how long the
// arguments live.
UpdateFailure make(std::string_view code, std::string_view message) {
    return {std::string(code), std::string(message)};
}

}  // namespace

UpdateFailure update_busy() { return make(update_codes::kBusy, "An update operation is already running."); }
UpdateFailure update_unavailable() {
    return make(update_codes::kUnavailable,
                "The Corvenstead update operation could not be completed. Your installed application remains "
                "available.");
}
UpdateFailure channel_unconfigured() {
    return make(update_codes::kUnconfigured,
                "The customer update channel has not been approved or configured for this build.");
}
// Has the same code as channel_unconfigured; only the message tells which of the two settings is
// missing.
UpdateFailure trust_key_unconfigured() {
    return make(update_codes::kUnconfigured, "The customer updater trust key has not been configured.");
}
UpdateFailure signature_invalid() {
    return make(update_codes::kSignatureInvalid,
                "The update signature or signed version could not be verified. Installation is blocked.");
}
UpdateFailure unapproved_artifact() {
    return make(update_codes::kUnapprovedArtifact, "The installer is outside the approved Corvenstead update channel.");
}
UpdateFailure check_required() { return make(update_codes::kCheckRequired, "Check for an approved update first."); }
UpdateFailure stale_selection() {
    return make(update_codes::kStaleSelection, "The selected update changed. Check again before preparing it.");
}
// Shares its code with stale_selection, but the text also says the cached package was discarded,
// so it is true only where the caller has dropped that package.
UpdateFailure stale_retained_update() {
    return make(update_codes::kStaleSelection,
                "The approved update changed. The cached package was discarded; check for updates again.");
}
UpdateFailure download_failed() {
    return make(update_codes::kDownloadFailed,
                "The download did not finish. Your installed application has not been changed. Check your "
                "connection and retry the download.");
}
UpdateFailure package_too_large() {
    return make(update_codes::kPackageTooLarge, "The installer exceeds the allowed download size.");
}
UpdateFailure download_cancelled() {
    return make(update_codes::kDownloadCancelled,
                "The download was cancelled. Your installed application has not been changed.");
}
UpdateFailure verified_update_required() {
    return make(update_codes::kVerifiedUpdateRequired, "Prepare and verify an update before requesting installation.");
}
UpdateFailure retry_check_unavailable() {
    return make(update_codes::kRetryCheckUnavailable,
                "Could not recheck the approved update manifest. The signed download is retained; reconnect "
                "before retrying.");
}
UpdateFailure installer_failure() {
    return make(update_codes::kInstallerFailure,
                "The installation did not complete normally. Check the installed version, follow the recovery "
                "guidance and keep your projects and data before trying again.");
}
UpdateFailure install_target_refused() {
    return make(update_codes::kUnavailable,
                "This installation cannot be updated by the current user: updates go only into a program folder "
                "that is yours alone, and never as root. Update it the way it was installed, or start Corvenstead "
                "as the user who owns it. Your installed application remains available.");
}
UpdateFailure settings_unavailable() {
    return make(update_codes::kSettingsUnavailable,
                "Local update preferences could not be read or saved. Update preferences remain unchanged.");
}

// The literals put no quotes around the values, so append_json_string has to supply them. For
// update_busy() the result is {"code":"busy","message":"An update operation is already running."}.
std::string write_update_failure(const UpdateFailure& failure) {
    std::string out = "{\"code\":";
    append_json_string(out, failure.code);
    out += ",\"message\":";
    append_json_string(out, failure.message);
    out += '}';
    return out;
}

// UpdaterFailure starts out as the other class, so a failure whose kind was not set ends as
// update-unavailable and does not claim a bad signature.
UpdateFailure map_updater_failure(const UpdaterFailure& failure) {
    return failure.kind == UpdaterFailureClass::signature ? signature_invalid() : update_unavailable();
}

// The fallback asks the user to check the installed version, because an install step can fail
// after the swap. Other-class failures from before the swap, such as a failed self-check, get the
// same text.
UpdateFailure map_install_failure(const UpdaterFailure& failure) {
    return failure.kind == UpdaterFailureClass::signature ? signature_invalid() : installer_failure();
}

}  // namespace corv
