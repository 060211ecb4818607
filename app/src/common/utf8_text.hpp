#pragma once
// UTF-8 checks with the decoder's own failure sentences, and the lossy conversion that turns bytes
// from outside (file paths) into text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corv {

struct Utf8Fault {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence that starts at valid_up_to (1 to 3); absent when the input
    // ends in the middle of a sequence.
    std::optional<std::size_t> error_length;
};

// The first fault of `bytes`, or nothing when they are valid UTF-8 (shortest forms only, no
// surrogates, nothing above U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string utf8_fault_text(const Utf8Fault& fault);

// Every invalid sequence becomes one U+FFFD; valid text passes unchanged.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 code units of UTF-8 text as the page counts them, from the lead bytes alone: a byte below
// 0x80 or a lead byte below 0xF0 counts 1, a lead byte from 0xF0 counts 2, a continuation byte 0.
std::size_t utf16_length(std::string_view text) noexcept;

// Unicode scalar values of UTF-8 text, from the lead bytes alone: every byte that does not
// continue a sequence counts one.
std::size_t utf8_scalar_count(std::string_view text) noexcept;

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

// Code points of text already checked as UTF-8, in order, each with the byte offset it starts at.
// A stray byte still counts as one code point.
template <class F>
void for_each_code_point_at(std::string_view text, F&& visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code = lead;
        std::size_t width = 1;
        if (lead >= 0xF0) {
            width = 4;
            code = lead & 0x07u;
        } else if (lead >= 0xE0) {
            width = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xC0) {
            width = 2;
            code = lead & 0x1Fu;
        }
        for (std::size_t k = 1; k < width && i + k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        visit(code, i);
        i += width;
    }
}

// Code points of text already checked as UTF-8, in order.
template <class F>
void for_each_code_point(std::string_view text, F&& visit) {
    for_each_code_point_at(text, [&visit](std::uint32_t code, std::size_t) { visit(code); });
}

// Whether the code point has the Unicode White_Space property.
constexpr bool is_unicode_white_space(std::uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace corv
