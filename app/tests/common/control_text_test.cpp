// Control characters in typed names: the C0 and C1 ranges and DEL, by their edges.

#include "common/control_text.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(ControlText, ControlRangesByTheirEdges) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        bool control;
    } cases[] = {
        {""sv, false},
        {"Sheet A-4 (vinyl)"sv, false},
        {"\x1F"sv, true},
        {"a\tb"sv, true},
        {"\0"sv, true},
        {" ~"sv, false},
        {"\x7F"sv, true},
        {"\xC2\x80"sv, true},
        {"end \xC2\x9F"sv, true},
        {"\xC2\xA0"sv, false},   // no-break space
        {"\xC3\x89t\xC3\xA9"sv, false},
        {"\xC2"sv, false},       // a lead byte alone is not a control character
        {"\xE2\x80\x8B"sv, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_control_character(c.text), c.control) << c.text;
}

}  // namespace
}  // namespace corv
