#pragma once
// The pixel frame a page renders a project's artwork into for an owned job: 1000 pixels on the
// longer side of the design, the shorter side in proportion; the source request that declares
// the upload of that frame, and that upload begun and finished.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "artwork/source_request.hpp"
#include "common/upload_registry.hpp"

namespace corv {

inline constexpr std::uint64_t kOwnedFrameLongSide = 1000;

struct OwnedSourceFrame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    friend bool operator==(const OwnedSourceFrame&, const OwnedSourceFrame&) = default;
};

// For a design of width x height millimetres: the longer side 1000 pixels (width when width >=
// height); the shorter side round(1000 x shorter / longer), half away from zero, at least 1 (a zero,
// negative or NaN quotient gives 1), saturating at the largest unsigned 64-bit value.
OwnedSourceFrame owned_source_frame(double width_mm, double height_mm) noexcept;

// The source request of an owned job's frame, read by the source preparation as an upload
// declaration: the project's physical and source settings copied from `options` (null where
// absent); `trace` asks for the traced outline as well as the mask.
nlohmann::json frame_source_request(std::uint64_t job, const OwnedSourceFrame& frame, const nlohmann::json& options,
                                    bool trace);

// The upload of the frame, declared by its source request, which it keeps: `unsupported` when the
// request does not read, the contract's sentences when it does not hold. The upload itself never
// traces, whatever the preparation is asked.
std::expected<PendingUpload, std::string> begin_frame_upload(std::uint64_t job, const OwnedSourceFrame& frame,
                                                             const nlohmann::json& options, bool trace,
                                                             std::string_view unsupported, MonotonicInstant now);

// The source request a job's frame upload declared, its pixels the received bytes. The upload leaves
// the job even when finishing it fails; `missing` when the job holds none, or it declared no source.
std::expected<SourcePreparationRequest, std::string> finish_frame_upload(std::optional<PendingUpload>& upload,
                                                                         std::string_view missing,
                                                                         MonotonicInstant now);

}  // namespace corv
