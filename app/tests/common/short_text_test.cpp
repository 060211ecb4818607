#include "common/short_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corv {
namespace {

// Texts of every length from 0 to 20, so that each read pattern (bytes, two 4-byte words, two
// 8-byte words, the call) is taken, with a difference at the first, a middle and the last byte.
TEST(ShortText, SameShortTextAgreesWithEqualityAtEveryLength) {
    for (std::size_t n = 0; n <= 20; ++n) {
        std::string a;
        for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
        const std::string b = a;
        EXPECT_TRUE(same_short_text(a, b)) << n;
        EXPECT_FALSE(same_short_text(a, a + "z")) << n;
        for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            if (n == 0) break;
            std::string c = a;
            c[at] = static_cast<char>(c[at] ^ 0x20);
            EXPECT_FALSE(same_short_text(a, c)) << n << " at " << at;
        }
    }
}

// A text is plain when the writer copies it between quotes as it is; one byte that needs escaping
// (or is not ASCII) anywhere makes it not plain, whatever the length.
TEST(ShortText, PlainJsonTextFindsEveryByteThatNeedsEscaping) {
    EXPECT_TRUE(is_plain_json_text(""));
    EXPECT_TRUE(is_plain_json_text(" ~"));
    EXPECT_TRUE(is_plain_json_text("s70a-12345"));
    for (const char bad : {'\0', '\x01', '\x1f', '"', '\\', '\x80', '\xff'}) {
        for (std::size_t n = 1; n <= 20; ++n) {
            for (std::size_t at = 0; at < n; ++at) {
                std::string text(n, 'k');
                text[at] = bad;
                EXPECT_FALSE(is_plain_json_text(text)) << int(static_cast<unsigned char>(bad)) << " " << n << " " << at;
            }
        }
    }
    // The neighbours of the refused bytes are plain: space, '!', '#', '[', ']' and DEL's neighbour '~'.
    EXPECT_TRUE(is_plain_json_text(std::string_view(" !#[]~ !#[]~ !#[]~")));
    EXPECT_TRUE(is_plain_json_text("\x7f"));
}

}  // namespace
}  // namespace corv
