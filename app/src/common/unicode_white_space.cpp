/*
 * Strips Unicode white space from both ends of a text and returns a view into the same bytes. The
 * front scan takes a sequence's length from its lead byte, the back scan from stepping over
 * continuation bytes. Both decode strictly, and a malformed or non-space sequence ends the scan.
 */
#include "common/unicode_white_space.hpp"

#include <cstdint>
#include <optional>

namespace corv {
namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// The code point of the well-formed sequence of `length` bytes at `start`, or none.
std::optional<char32_t> decode_at(std::string_view text, std::size_t start, std::size_t length) {
    if (start + length > text.size()) return std::nullopt;
    const std::uint8_t lead = byte_at(text, start);
    char32_t cp = 0;
    std::size_t expected = 0;
    if (lead < 0x80) {
        cp = lead;
        expected = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        cp = lead & 0x1Fu;
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        cp = lead & 0x0Fu;
        expected = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        cp = lead & 0x07u;
        expected = 4;
    } else {
        return std::nullopt;
    }
    if (expected != length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t b = byte_at(text, start + i);
        if ((b & 0xC0u) != 0x80u) return std::nullopt;
        // E2 80 83 goes from 0x2 to 0x80 to 0x2003.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 A0 decodes to U+0020 but is below 0x800, so this overlong space is refused.
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

// A stray continuation byte also gets 2 here; decode_at then refuses it as a lead.
std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = sequence_length(byte_at(text, begin));
        const auto cp = decode_at(text, begin, length);
        if (!cp || !is_unicode_white_space(*cp)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last sequence (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (byte_at(text, start) & 0xC0u) == 0x80u) --start;
        // For 20 85 at the end, start reaches the space, but its lead calls for one byte, not two,
        // so both bytes stay.
        const auto cp = decode_at(text, start, end - start);
        if (!cp || !is_unicode_white_space(*cp)) break;
        end = start;
    }
    // For a text of white space only, begin equals end and the view is empty.
    return text.substr(begin, end - begin);
}

}  // namespace corv
