#pragma once
// What the lettering checks measure with: the page's notion of a blank character, the stone pitch
// of a physical setting (the ranges every lettering engine accepts are frame_physical_in_range's).

#include <cstddef>
#include <optional>
#include <string_view>

namespace corv {

// The blank characters of the page's string trimming: U+0009..U+000D, U+0020, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF. U+0085 is not blank.
bool is_js_blank(char32_t c) noexcept;

// The character of UTF-8 text that starts at byte `i`, moving `i` past it; none (and `i` left
// where it was) when the text ends inside the character.
std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& i) noexcept;

// True when valid UTF-8 text holds a character that is not blank.
bool has_visible_character(std::string_view utf8) noexcept;

// The centre spacing of stones at a density, mm: (diameter + holeExtra + gap) / √(density / 100).
double stone_pitch(double diameter, double hole_extra, double gap, double density) noexcept;

}  // namespace corv
