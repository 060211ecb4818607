// The canonical unsigned decimal: digits only, no sign, no leading zero, within 64 bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/unsigned_decimal_text.hpp"

namespace corv {
namespace {

TEST(CanonicalUnsignedDecimal, DigitsWithoutSignOrLeadingZero) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"10", 10},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // one past 64 bits
        {"", std::nullopt},
        {"00", std::nullopt},
        {"01", std::nullopt},
        {"+1", std::nullopt},  // the lenient reader takes this one
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_canonical_unsigned_decimal(c.text), c.value) << c.text;
    EXPECT_EQ(read_unsigned_decimal("+1"), 1u);
}

}  // namespace
}  // namespace corv
