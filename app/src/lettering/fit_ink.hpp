#pragma once
// The first step of every fit assessment: where the rotated ink of the requested lines lies, whether
// it fits the available rectangle, and whether the lines are tall enough for the stone pitch. The
// two gates only add issues; the page asks for a verdict directly when there are any.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lettering/fit_records.hpp"

namespace corv {

inline constexpr std::string_view kNoMeasurableTextInk = "No measurable text ink";

// True when every character is one the page's trimming removes (the empty text included).
bool is_blank_text(std::string_view utf8) noexcept;

// {ink {x, y, width, height}, issues, lines [{advanceMM, inkHeightMM, text}], pitchMM}; a number
// that is not finite is written as null. Fails only when no line has visible text.
std::expected<nlohmann::json, std::string> measure_text_ink(const FitRequest& request);

}  // namespace corv
