/*
 * Checks how byte strings are judged and counted as UTF-8: the sentence for the first fault, the
 * replacement of broken sequences, and the lengths in UTF-16 units and in scalars. Fault finding
 * and replacement look at validity, while the scalar count only looks at which bytes are
 * continuations.
 */
#include "common/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corv {
namespace {

struct FaultCase {
    std::string bytes;
    std::string text;  // "" for valid UTF-8
};

TEST(Utf8Text, FaultsCarryTheDecodersSentence) {
    // The byte count covers the part that was still possible: after E0 the byte 80 already cannot
    // follow, so 1, while E2 82 is a good start broken by the A, so 2. Literals are split before
    // an A because a hex escape would swallow it as another digit.
    const FaultCase cases[] = {
        {"", ""},
        {"plain.svg", ""},
        {"caf\xC3\xA9.svg", ""},
        {"\xF0\x9F\x92\x8E", ""},
        {"\xFF.svg", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},         // overlong lead
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // past U+10FFFF
        {"x\xE2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x92" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xC3", "incomplete utf-8 byte sequence from index 0"},
        {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        const auto fault = find_utf8_fault(c.bytes);
        EXPECT_EQ(fault ? utf8_fault_text(*fault) : std::string(), c.text) << c.bytes;
    }
}

TEST(Utf8Text, LossyTextReplacesEachInvalidSequenceOnce) {
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // E2 82 is one truncated sequence and gives one U+FFFD. FF and FE below cannot start anything,
    // so each gives its own.
    EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("end\xF0\x9F\x92"), "end\xEF\xBF\xBD");
}

TEST(Utf8Text, Utf16LengthCountsFromTheLeadBytes) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);  // e-acute and the euro sign
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);      // one emoji, a surrogate pair in the page
}

TEST(Utf8Text, ScalarCountCountsEveryByteThatStartsASequence) {
    EXPECT_EQ(utf8_scalar_count(""), 0u);
    EXPECT_EQ(utf8_scalar_count("abc"), 3u);
    EXPECT_EQ(utf8_scalar_count("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);  // e-acute, euro, emoji
    EXPECT_EQ(utf8_scalar_count("\x80\xBF"), 0u);  // continuation bytes alone start nothing
    EXPECT_EQ(utf8_scalar_count("\xFF"), 1u);      // nothing is checked: any other byte counts
}

}  // namespace
}  // namespace corv
