#include "lettering/text_edit_intent.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

struct Case {
    const char* text;
    std::string failure;  // "" when the record reads
};

TEST(TextEditIntentReader, NamesPositionsAndArrays) {
    const Case cases[] = {
        {R"({"operation":"recolor","id":"t65-1","hex":"#112233"})", ""},
        {R"({"id":"t65-1","operation":"remove"})", ""},
        {R"({"operation":"recolor","id":"t65-1"})", "missing field `hex`"},
        {R"({"operation":"remove","id":"t65-1","hex":"#112233"})", "unknown field `hex`, expected `id`"},
        {R"(["recolor","t65-1","#112233"])", ""},
        {R"(["recolor","t65-1"])", "invalid length 1, expected struct variant Intent::Recolor with 2 elements"},
        {R"({"operation":1,"id":"t65-1"})", ""},
        {R"({"operation":2,"id":"t65-1"})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"operation":"rename","id":"t65-1"})", "unknown variant `rename`, expected `recolor` or `remove`"},
        {R"({"id":"t65-1"})", "missing field `operation`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reason(read_text_edit_intent(json::parse(c.text))), c.failure) << c.text;
    }
    auto array = read_text_edit_intent(json::parse(R"(["recolor","t65-1","#112233"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(std::get<text_intent::Recolor>(*array).hex, "#112233");
}

}  // namespace
}  // namespace corv
