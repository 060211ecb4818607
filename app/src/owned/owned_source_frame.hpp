#pragma once
// The pixel frame a page renders a project's artwork into for an owned job: 1000 pixels on the
// longer side of the design, the shorter side in proportion.

#include <cstdint>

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

}  // namespace corv
