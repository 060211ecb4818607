#pragma once
// Unicode's White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000; U+FEFF is not white space) and trimming by it, for texts
// the user types into lettering.

#include <string_view>

namespace corv {

bool is_unicode_white_space(char32_t code_point) noexcept;

// The text without the white space at either end. Bytes that are not valid UTF-8 count as text.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace corv
