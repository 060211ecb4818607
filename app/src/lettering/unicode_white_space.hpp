#pragma once
// Trimming by Unicode's White_Space property (the program's one table: is_unicode_white_space in
// common/utf8_text.hpp; U+FEFF is not white space), for texts the user types into lettering.

#include <string_view>

#include "common/utf8_text.hpp"

namespace corv {

// The text without the white space at either end. Bytes that are not valid UTF-8 count as text.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace corv
