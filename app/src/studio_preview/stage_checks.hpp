#pragma once
// The small checks every studio stage shares: a colour the user typed, the preview's cancel flag,
// and the colours of an effect preset as one palette.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kEnterSixDigitColor = "Enter a six-digit color.";
inline constexpr std::string_view kPreviewCanceled = "Preview canceled.";

// lo <= v <= hi; a value that is not a number is never within.
inline bool within_range(double v, double lo, double hi) { return v >= lo && v <= hi; }

// "#" and six ASCII hexadecimal digits, answered with the letters in lower case; anything else
// kEnterSixDigitColor.
std::expected<std::string, std::string> normalize_studio_color(std::string_view text);

// kPreviewCanceled once the flag is raised (a missing flag is never raised).
std::expected<void, std::string> check_preview_cancel(const CancelFlag& cancel);

// The first and second colour, then the third when there is one.
std::vector<std::string> collect_preset_palette(std::string_view first, std::string_view second,
                                                const std::optional<std::string>& third);

}  // namespace corv
