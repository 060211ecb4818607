#pragma once
// The rule a history step's label keeps. A label is the page's own short name for a step it made
// ("delete 3 stones"), kept with the step so that every window on the session, and the page after
// a reload, can say which step an undo or redo takes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/control_text.hpp"

namespace corv {

inline constexpr std::size_t kMaxStepLabelBytes = 120;
inline constexpr std::string_view kUnsupportedStepLabel = "Unsupported native step label";

// At most 120 bytes and no control character (U+0000..U+001F, U+007F..U+009F). The empty label
// stands for none.
inline bool acceptable_step_label(std::string_view label) {
    return label.size() <= kMaxStepLabelBytes && !has_control_character(label);
}

// The label a command was given for the step it commits: missing, null and empty are none; a label
// that breaks the rule is refused before any work starts.
inline std::expected<std::string, std::string> read_step_label(const std::optional<std::string>& given) {
    if (!given) return std::string();
    if (!acceptable_step_label(*given)) return std::unexpected(std::string(kUnsupportedStepLabel));
    return *given;
}

}  // namespace corv
