#pragma once
// The pixel frame a page renders a project's artwork into for an owned job: 1000 pixels on the
// longer side of the design, the shorter side in proportion; and the source request that declares
// the upload of that frame.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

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

}  // namespace corv
