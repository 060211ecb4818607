// Trimming by Unicode's White_Space property.

#include <gtest/gtest.h>

#include "common/unicode_white_space.hpp"

namespace corv {
namespace {

TEST(UnicodeWhiteSpace, TrimsBothEndsOnly) {
    struct Case {
        std::string_view text, trimmed;
    };
    const Case cases[] = {
        {"  Love \n", "Love"},
        {"\t\v\f\r\nA B\x0D", "A B"},
        {"\xC2\x85" "A" "\xC2\xA0", "A"},                        // U+0085, U+00A0
        {"\xE3\x80\x80" "A" "\xE2\x80\x8A\xE2\x80\xA8", "A"},    // U+3000; U+200A, U+2028
        {"\xE1\x9A\x80\xE2\x80\xAF\xE2\x81\x9F" "A", "A"},        // U+1680, U+202F, U+205F
        {"\xEF\xBB\xBF" "A", "\xEF\xBB\xBF" "A"},                  // U+FEFF is not white space
        {"\xE2\x80\x8B" "A", "\xE2\x80\x8B" "A"},                  // nor is U+200B
        {"   ", ""},
        {"", ""},
        {" \xC3 ", "\xC3"},                                       // a broken sequence is text
        {"\xC0\xA0" "A" "\xE0\x80\xA0", "\xC0\xA0" "A" "\xE0\x80\xA0"},  // so are overlong spaces
        {"A\xF0\x9F\x98\x80 ", "A\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace corv
