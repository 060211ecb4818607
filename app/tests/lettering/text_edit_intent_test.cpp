/*
 * Feeds JSON texts to the reader of edit intents and compares each outcome with the expected
 * failure text. An intent may come as an object, with its members in either order, or as a list
 * led by the operation. One accepted list is then read again to check the value itself.
 */
#include "lettering/text_edit_intent.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_read_cases.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

TEST(TextEditIntentReader, NamesPositionsAndArrays) {
    // The operation may also be a number: 1 stands for "remove", so no hex is needed. The list
    // length in the failure leaves out the operation.
    const test::JsonReadCase cases[] = {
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
    test::expect_read_failures(cases, read_text_edit_intent);
    auto array = read_text_edit_intent(json::parse(R"(["recolor","t65-1","#112233"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(std::get<text_intent::Recolor>(*array).hex, "#112233");
}

}  // namespace
}  // namespace corv
