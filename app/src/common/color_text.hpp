#pragma once
// The colour text of stones, layers and colour settings: "#" and six hexadecimal digits.

#include <string>
#include <string_view>

namespace corv {

// Exactly seven bytes: "#" and six ASCII hexadecimal digits of either case.
bool is_hex_color(std::string_view text);

// ASCII letters to lower case, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Same length and the same bytes once A-Z are folded to a-z; nothing beyond ASCII is folded, so
// texts of different byte length never match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The value of one ASCII hexadecimal digit of either case, -1 for any other byte. Inline: the JSON
// reader asks it for every digit of a \u escape.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace corv
