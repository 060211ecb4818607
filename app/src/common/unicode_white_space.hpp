#pragma once
// Trimming by Unicode's White_Space property (the program's one table: is_unicode_white_space in
// common/utf8_text.hpp; U+FEFF is not white space): the lettering texts the user types, the update
// channel's public key and the bundled release notes.

#include <string_view>

#include "common/utf8_text.hpp"

namespace corv {

// The text without the white space at either end. Bytes that are not valid UTF-8 (a cut sequence, an
// overlong form of a space) count as text.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace corv
