/*
 * Pins down how command headers are read: as an unsigned number, as visible text and as
 * percent-encoded text. Tables of inputs drive the three readers, and the first two report a
 * HeaderFault that tells a missing header, unusable text and a non-number apart.
 */
#include "shell/header_values.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(HeaderValues, UnsignedDecimalRule) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;  // nullopt: refused as not a number
    };
    // One leading plus is allowed and zeros in front do not mean octal, so "007" is 7. The largest
    // 64-bit value passes, and one more is refused rather than wrapped or clamped. Spaces are not
    // trimmed.
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"0", 0},
        {"+0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\t1", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_header_unsigned(c.text);
        if (c.value) {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, *c.value) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error(), HeaderFault::not_unsigned) << c.text;
        }
    }
}

// Text is checked before the number is parsed: a tab counts as visible text, so "1\t2" fails only
// as a number, while a delete character, a newline or a non-ASCII byte already fails as text. For
// the repeated "x-a", neither 5 nor 6 is picked.
TEST(HeaderValues, LookupAndVisibleText) {
    const CommandHeaders headers{{"x-a", "+5"},        {"x-tab", "1\t2"},     {"x-del", "1\x7f"},
                                 {"x-nl", "1\n"},       {"x-utf8", "caf\xc3\xa9"}, {"x-a", "6"}};
    EXPECT_EQ(header_unsigned(headers, "x-a").error(), HeaderFault::invalid_text)
        << "a name given twice has no one value";
    EXPECT_EQ(header_text(headers, "x-a").error(), HeaderFault::invalid_text);
    EXPECT_EQ(header_unsigned(headers, "X-A").error(), HeaderFault::missing) << "names are matched exactly";
    EXPECT_EQ(header_unsigned(headers, "x-b").error(), HeaderFault::missing);
    EXPECT_EQ(header_text(headers, "x-tab").value(), "1\t2");
    EXPECT_EQ(header_unsigned(headers, "x-tab").error(), HeaderFault::not_unsigned);
    for (const char* name : {"x-del", "x-nl", "x-utf8"}) {
        EXPECT_EQ(header_text(headers, name).error(), HeaderFault::invalid_text) << name;
        EXPECT_EQ(header_unsigned(headers, name).error(), HeaderFault::invalid_text) << name;
    }
}

TEST(HeaderValues, PercentDecodedText) {
    const CommandHeaders headers{{"x-cafe", "Caf%C3%A9"}, {"x-plain", "Shop 2 + more"}, {"x-raw", "Caf\xc3\xa9"},
                                 {"x-ff", "%FF"},         {"x-g1", "%G1"},            {"x-short", "a%4"},
                                 {"x-lower", "%c3%a9"},   {"x-tab", "a\tb"},          {"x-percent", "100%25"}};
    // This reader gives nullopt for every refusal, without a reason. Raw non-ASCII bytes are
    // refused although the same bytes written as %C3%A9 are accepted, and %FF is refused because
    // the decoded byte is not UTF-8. Hex digits may be lower case, a plus stays a plus, and
    // "100%25" becomes "100%".
    const struct {
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {
        {"x-cafe", "Caf\xC3\xA9"}, {"x-plain", "Shop 2 + more"}, {"x-raw", std::nullopt},   {"x-ff", std::nullopt},
        {"x-g1", std::nullopt},     {"x-short", std::nullopt},    {"x-lower", "\xC3\xA9"}, {"x-tab", "a\tb"},
        {"x-percent", "100%"},      {"x-absent", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(header_percent_text(headers, c.name), c.expected) << c.name;
    // A repeated name is refused here too, even though each value alone would decode.
    const CommandHeaders twice{{"x-name", "A"}, {"x-name", "B"}};
    EXPECT_EQ(header_percent_text(twice, "x-name"), std::nullopt);
}

}  // namespace
}  // namespace corv
