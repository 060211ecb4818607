#pragma once
// The one failure value of the update commands, {"code", "message"}, with every code of the
// updater and its fixed messages, and the sorting of the updater's own failures into the
// signature class and everything else. The updater's own detail never reaches the page.

#include <string>
#include <string_view>

namespace corv {

struct UpdateFailure {
    std::string code;
    std::string message;
};

namespace update_codes {
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kUnavailable = "update-unavailable";
inline constexpr std::string_view kUnconfigured = "customer-update-unconfigured";
inline constexpr std::string_view kSignatureInvalid = "signature-invalid";
inline constexpr std::string_view kUnapprovedArtifact = "unapproved-artifact";
inline constexpr std::string_view kCheckRequired = "check-required";
inline constexpr std::string_view kStaleSelection = "stale-selection";
inline constexpr std::string_view kDownloadFailed = "download-failed";
inline constexpr std::string_view kPackageTooLarge = "package-too-large";
inline constexpr std::string_view kDownloadCancelled = "download-cancelled";
inline constexpr std::string_view kVerifiedUpdateRequired = "verified-update-required";
inline constexpr std::string_view kRetryCheckUnavailable = "retry-check-unavailable";
inline constexpr std::string_view kInstallerFailure = "installer_failure";
inline constexpr std::string_view kSettingsUnavailable = "settings-unavailable";
}  // namespace update_codes

UpdateFailure update_busy();
UpdateFailure update_unavailable();
UpdateFailure channel_unconfigured();    // the channel is not approved or configured
UpdateFailure trust_key_unconfigured();  // the second configuration test, before the key is set
UpdateFailure signature_invalid();
UpdateFailure unapproved_artifact();
UpdateFailure check_required();
UpdateFailure stale_selection();         // preparing: the selection changed
UpdateFailure stale_retained_update();   // retrying: the approved release changed
UpdateFailure download_failed();
UpdateFailure package_too_large();
// The user stopped the installer's download; the selection stays, so it can be prepared again.
UpdateFailure download_cancelled();
UpdateFailure verified_update_required();
UpdateFailure retry_check_unavailable();
UpdateFailure installer_failure();
// Preparing for a program this user may not replace (root, another owner, a shared folder): the
// general code, so the page shows an error rather than an interrupted installation, with a message
// that says what to do instead.
UpdateFailure install_target_refused();
UpdateFailure settings_unavailable();

// {"code":…,"message":…} as compact JSON text, the command's failure value.
std::string write_update_failure(const UpdateFailure& failure);

// A failure of the updater's own steps (manifest, verification, installation). `detail` is for
// diagnostics only.
enum class UpdaterFailureClass { signature, other };
struct UpdaterFailure {
    UpdaterFailureClass kind = UpdaterFailureClass::other;
    std::string detail;
};

inline UpdaterFailure updater_signature_failure(std::string detail) {
    return {UpdaterFailureClass::signature, std::move(detail)};
}
inline UpdaterFailure updater_other_failure(std::string detail) {
    return {UpdaterFailureClass::other, std::move(detail)};
}

// "signature-invalid" for the signature class, "update-unavailable" for every other failure.
UpdateFailure map_updater_failure(const UpdaterFailure& failure);
// The install step's sorting: "signature-invalid", or "installer_failure" for every other failure.
UpdateFailure map_install_failure(const UpdaterFailure& failure);

}  // namespace corv
