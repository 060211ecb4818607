#include "lettering/retained_text.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

json with_objects(json objects) { return {{"typography", {{"objects", std::move(objects)}}}}; }

TEST(RetainedText, PreparationOfTheTextObjects) {
    json twelve = json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back({{"id", "t65-" + std::to_string(i)}});
    json thirteen = twelve;
    thirteen.push_back({{"id", "t65-x"}});
    struct Case {
        const char* name;
        json document;
        const char* failure;  // nullptr: the empty list
    };
    const Case cases[] = {
        {"no text objects", with_objects(json::array()), nullptr},
        {"one text object", with_objects(json::array({{{"id", "t65-a"}}})),
         "Retained text preparation refused: native text preservation is not available"},
        {"twelve", with_objects(twelve), "Retained text preparation refused: native text preservation is not available"},
        {"thirteen", with_objects(thirteen), "Invalid saved text preparation objects"},
        {"objects not a list", with_objects(json::object()), "Invalid saved text preparation objects"},
        {"no typography", json::object(), "Invalid saved text preparation objects"},
        {"typography not an object", json{{"typography", json::array()}}, "Invalid saved text preparation objects"},
    };
    for (const Case& c : cases) {
        auto prepared = prepare_retained_text(c.document, make_cancel_flag());
        if (c.failure == nullptr) {
            ASSERT_TRUE(prepared) << c.name << ": " << reason(prepared);
            EXPECT_EQ(*prepared, json::array()) << c.name;
        } else {
            EXPECT_EQ(reason(prepared), c.failure) << c.name;
        }
    }
}

TEST(RetainedText, RaisedFlagComesFirst) {
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(prepare_retained_text(json::object(), cancel)), "Retained native text preparation cancelled");
}

TEST(RetainedText, TextStonesAreTheTruthyText65Objects) {
    const json stones = json::array({
        {{"id70a", "a"}, {"text65", "t65-a"}},
        {{"id70a", "b"}},
        {{"id70a", "c"}, {"text65", ""}},
        {{"id70a", "d"}, {"text65", 0}},
        {{"id70a", "e"}, {"text65", true}},
        {{"id70a", "f"}, {"text65", nullptr}},
        "t65-a",
        {{"id70a", "g"}, {"text65", "t65-b"}},
    });
    const json expected = json::array({stones[0], stones[4], stones[7]});
    EXPECT_EQ(list_retained_owner_points(stones), expected);
    EXPECT_EQ(list_retained_owner_points(json::object()), json::array());
}

}  // namespace
}  // namespace corv
