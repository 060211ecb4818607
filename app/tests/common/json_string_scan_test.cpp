#include "common/json_string_scan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// The pass stops at the first byte a string reader must look at, wherever it falls against the
// pass's blocks: first, last or inside a 16-byte block, in the tail after the last whole block, or
// nowhere (the pass ends at the end it was given, never past it).
TEST(JsonStringScan, StopsAtTheFirstByteThatNeedsAttentionAtEveryOffset) {
    struct Case {
        const char* what;
        unsigned char byte;
    };
    const Case stops[] = {
        {"quote", '"'},           {"backslash", '\\'},     {"NUL", 0x00},
        {"last control", 0x1f},   {"UTF-8 lead", 0xc3},    {"UTF-8 continuation", 0x80},
        {"0xff", 0xff},           {"line feed", '\n'},
    };
    // Printable bytes on either side of the classes above, which the pass goes over.
    const unsigned char plain[] = {' ', '!', '#', '[', ']', '~', 0x7f};
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const Case& stop : stops) {
                std::vector<char> text(length);
                for (std::size_t k = 0; k < length; ++k) text[k] = static_cast<char>(plain[k % std::size(plain)]);
                text[at] = static_cast<char>(stop.byte);
                // A second stopping byte later changes nothing: the first one is where the pass ends.
                if (at + 1 < length) text[length - 1] = '"';
                const char* begin = text.data();
                EXPECT_EQ(corv::skip_plain_string_bytes(begin, begin + length) - begin, static_cast<std::ptrdiff_t>(at))
                    << stop.what << " at " << at << " of " << length;
            }
        }
        std::vector<char> clean(length);
        for (std::size_t k = 0; k < length; ++k) clean[k] = static_cast<char>(plain[k % std::size(plain)]);
        const char* begin = clean.data();
        EXPECT_EQ(corv::skip_plain_string_bytes(begin, begin + length), begin + length) << "plain, " << length;
        // A stopping byte just past the given end is not looked at.
        std::vector<char> longer = clean;
        longer.push_back('"');
        EXPECT_EQ(corv::skip_plain_string_bytes(longer.data(), longer.data() + length), longer.data() + length)
            << "quote past the end, " << length;
    }
    const char* empty = "";
    EXPECT_EQ(corv::skip_plain_string_bytes(empty, empty), empty);
}

}  // namespace
