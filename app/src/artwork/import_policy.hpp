#pragma once
// The import advisory: whether an uploaded image's own transparency already separates the artwork
// from its backdrop. When it does, white areas of the artwork must not be removed as background, so
// the advice is a corrected copy of the page's import options (white removal off, threshold 255,
// automatic colour mode); otherwise the options come back unchanged with the reason. It decides
// only; nothing is changed by it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::size_t kImportOptionsTextLimit = 65'536;
inline constexpr std::uint8_t kImportOpaqueAlpha = 49;  // alpha 48 or less is transparent
inline constexpr double kImportMinBorderFraction = 0.95;
inline constexpr double kImportMinTransparentFraction = 0.05;

inline constexpr std::string_view kImportReasonDisabled = "Disabled or outside automatic image import";
inline constexpr std::string_view kImportReasonNotConfident = "No confident transparent backdrop";
inline constexpr std::string_view kImportReasonApplied =
    "Alpha already defines the backdrop; preserve opaque white and source neutral colors";

// Consumes a source upload already taken out of its registry (its declaration a source request) and
// answers the reply text {schema, jobId, width, height, decision {options, applied, reason[,
// transparentFraction, transparentBorderFraction]}}. Failures: "Native upload expired; prepare
// again", "Incomplete native upload", "Import dimensions overflow", "Invalid native import advisory
// contract", "Native import advisory cancelled" (before the scan, before every row, after it).
std::expected<std::string, std::string> import_policy_r38(PendingUpload&& upload, const nlohmann::json& options,
                                                          bool enabled, std::uint64_t job_id,
                                                          const CancelFlag& cancel, MonotonicInstant now);

}  // namespace corv
