#pragma once
// The rule a project's name keeps. The rename edit refuses a name that breaks it; names other
// areas hand a project (a library entry's, which the project opened from it takes) are made to
// keep it.

#include <cstddef>
#include <string_view>

#include "common/control_text.hpp"

namespace corv {

inline constexpr std::size_t kMaxProjectNameBytes = 160;

// At most 160 bytes and no control character (U+0000..U+001F, U+007F..U+009F).
inline bool acceptable_project_name(std::string_view name) {
    return name.size() <= kMaxProjectNameBytes && !has_control_character(name);
}

}  // namespace corv
