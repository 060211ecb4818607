#pragma once
// Downloading the current portrait package from the update host: nothing is fetched while the
// current package is installed and valid; otherwise the pinned file is streamed into a transfer
// file of the package root, counted and hashed chunk by chunk (the package is never held in
// memory), with a progress event per chunk, and then installed. Nothing is retried. The transfer
// has no limit on its whole length, so a slow link finishes the package: it ends when nothing has
// arrived for a minute, or when the user cancels it (the partial file goes either way).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/host_events.hpp"
#include "portrait/package_pins.hpp"
#include "portrait/portrait_jobs.hpp"

namespace corv {

inline constexpr std::string_view kPortraitDownloadProgressEvent = "corvenstead-portrait-download-progress";
inline constexpr std::string_view kPackageDownloadFailedText =
    "The optional Divererara download failed or could not be verified. Partial data was discarded. Retry Download "
    "when the connection is available; existing resources and other design tools are unchanged.";
inline constexpr std::string_view kPortraitResourceCheckFailedText = "Portrait resource check failed";
inline constexpr std::string_view kPortraitResourceInstallUnfinishedText = "Portrait resource installation failed";
inline constexpr std::string_view kPortraitResourceResultUnavailableText = "Portrait resource result unavailable";
inline constexpr std::string_view kPackageDownloadCancelledText =
    "The Divererara download was cancelled. Partial data was discarded; existing resources and other design tools "
    "are unchanged.";
inline constexpr std::chrono::milliseconds kPackageDownloadConnectTimeout{30'000};
inline constexpr std::chrono::seconds kPackageDownloadStallTimeout{60};

// "/generator/optional-resources/p06-p12-mi02-v3-notices/divererara-" with the first eight digits
// of the pinned package digest and ".kvmp".
std::string package_download_path(const PortraitPins& pins);

// The progress event's payload: {"receivedBytes":n,"totalBytes":t}.
std::string write_download_progress(std::uint64_t received, std::uint64_t total);

// The download command's work, on a blocking worker: the package flag for the whole run, the
// prerequisites, the root, the status of the installed package, the transfer and the
// installation. The reply object ({"alreadyInstalled":true,"installed":true} when nothing was
// needed, else the installation's outcome) or the failing step's sentence. `events` may be null.
std::expected<std::string, std::string> download_portrait_package(PortraitJobs& jobs, HostEventSink* events,
                                                                  std::string_view identifier);

// Stops the running download's transfer: true when one was receiving (the download then fails
// with kPackageDownloadCancelledText, its transfer file removed and the installed package
// untouched), false when none was (no download, or it is already installing what it received).
// "Portrait operation unavailable" when the state's lock is poisoned.
std::expected<bool, std::string> cancel_portrait_package_download(PortraitJobs& jobs);

}  // namespace corv
