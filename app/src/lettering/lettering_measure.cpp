/*
 * Decodes UTF-8 one character at a time to find a non-blank one, and derives stone spacing from
 * density.
 */
#include "lettering/lettering_measure.hpp"

#include <cmath>
#include <cstddef>

namespace corv {

bool is_js_blank(char32_t c) noexcept {
    switch (c) {
        case 0x20:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
    }
}

std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& i) noexcept {
    // This byte is read unconditionally, so the caller keeps i below the text's size, as the loop
    // in has_visible_character does.
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 1;
    char32_t c = lead;
    if (lead >= 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else if (lead >= 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xC0) {
        length = 2;
        c = lead & 0x1F;
    }
    // Tested before the continuation bytes are read and before i moves, so a cut character causes
    // no read past the end.
    if (i + length > utf8.size()) return std::nullopt;
    // Each continuation byte adds its low six bits: E2 80 83 gives 2, then 128, then 8195, which
    // is U+2003.
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    return c;
}

bool has_visible_character(std::string_view utf8) noexcept {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = next_code_point(utf8, i);
        if (!c || !is_js_blank(*c)) return true;  // a cut sequence is not blank
    }
    return false;
}

double stone_pitch(double diameter, double hole_extra, double gap, double density) noexcept {
    // Density 100 leaves the sum unchanged; 25 divides it by 0.5, so a sum of 3.5 gives 7.
    return (diameter + hole_extra + gap) / std::sqrt(density / 100);
}

}  // namespace corv
