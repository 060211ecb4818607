#pragma once
// The package status query's own steps, apart from its command: the busy answer while a package
// operation or another status query holds the state, and the reply object built from the status of
// the installed package, the prerequisite check and the pinned download size.

#include "portrait/package_folder.hpp"
#include "portrait/package_settings.hpp"
#include "portrait/portrait_jobs.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace corv {

// The failing steps' codes of the status command's failure object {"code": ...}.
inline constexpr std::string_view kStatusRootCode = "MONO_STATUS_ROOT";
inline constexpr std::string_view kStatusQueryCode = "MONO_STATUS_QUERY";
inline constexpr std::string_view kStatusManifestCode = "MONO_STATUS_MANIFEST";
inline constexpr std::string_view kStatusSerializeCode = "MONO_STATUS_SERIALIZE";

// {"packageId":"p06-p12-mi02-v2","privateOnly":true,"state":"busy"}
std::string write_busy_status_reply();

// Busy (the busy reply's text) when the package flag is set or the status flag was already set
// (tested and set in one exchange, only while the package flag is clear); else the status flag,
// held until the hold is dropped.
std::variant<std::string, PortraitFlagHold> begin_status_query(PortraitJobs& jobs);

// The reply object: state, packageId, source, bytes, privateOnly; a valid earlier installation
// reads "upgrade-available" with upgradeFromPackageId; then installationAvailable, runtimeReady,
// downloadAvailable and downloadBytes (the pinned length of the current package file).
std::string write_package_status_reply(const PackageStatus& status, bool runtime_ready, std::uint64_t download_bytes);

// The failure object of a step's code.
std::string write_status_failure(std::string_view code);

// The status after the busy check, on a blocking worker: the package root of the application's data
// folder, the installed package's status and the reply object; a failure is the failing step's
// code. The settings give the pins and the root (the program's own unless a test hands its own).
std::expected<std::string, std::string> package_status_reply(std::string_view identifier,
                                                             const PortraitPackageSettings& settings);

}  // namespace corv
