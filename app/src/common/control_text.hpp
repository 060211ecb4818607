#pragma once
// Whether a name or label a person typed holds a control character.

#include <cstddef>
#include <string_view>

namespace corv {

// A C0 control (below U+0020), DEL, or a C1 control (U+0080..U+009F, the two-byte sequences
// C2 80..C2 9F in UTF-8).
inline bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace corv
